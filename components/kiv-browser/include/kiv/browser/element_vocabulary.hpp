// The fixed words page perception describes elements with, so that a language model sees the
// same vocabulary on every site: `ElementRole` (what an element is, mapped from the browser's
// accessibility role) and `IconKind` (the icon a control's name depicts).
//
// Lower-casing is the full Unicode default mapping and white space the Unicode White_Space
// property (kiv/base/utf8.hpp); words of a name are runs of Unicode letters and decimal digits.
// Pure functions and plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::browser {

// The kind of an element; `Other` carries the lower-cased role that matched nothing else.
struct ElementRole {
  enum class Kind : std::uint8_t {
    Button,
    Link,
    TextInput,
    Checkbox,
    Radio,
    Dropdown,
    Menu,
    MenuItem,
    Tab,
    Dialog,
    Image,
    Text,
    Container,
    List,
    ListItem,
    Table,
    TableRow,
    TableCell,
    Toolbar,
    Other,
  };
  Kind kind = Kind::Other;
  std::string other;  // Other only

  // Button, link, text input, checkbox, radio, dropdown, menu item and tab: what a user acts on.
  bool is_interactive() const noexcept;
  bool operator==(const ElementRole&) const = default;
};

// The role of an accessibility role text: lower-cased, then compared whole (no trimming, no
// partial match); anything unknown, the empty text included, is Other with the lower-cased text.
ElementRole map_role(std::string_view role);

// "button", "text_input", "menu_item", ...; "other:{}" with the carried text.
std::string role_label(const ElementRole& role);

enum class IconKind : std::uint8_t {
  Close,
  Menu,
  Search,
  Back,
  Forward,
  Refresh,
  Settings,
  Share,
  Download,
  Upload,
  Edit,
  Delete,
  Add,
  Remove,
  Expand,
  Collapse,
  Play,
  Pause,
  Stop,
  Mute,
  Unmute,
  Fullscreen,
  ExitFullscreen,
  Info,
  Help,
  Warning,
  Error,
  Success,
  Unknown,
};

// "close", "menu", ..., "exit_fullscreen", ..., "unknown".
std::string_view icon_name(IconKind icon) noexcept;

// The icon a control's name depicts: the trimmed name compared byte for byte with the glyph
// table ("☰", "×", "⚙️", ...), else the first word rule whose words all occur whole among the
// lower-cased name's words ("Unmute" before "Mute", "exit"+"fullscreen" before "fullscreen").
// Never Stop, Error, Success or Unknown.
std::optional<IconKind> icon_name_for(const std::optional<std::string>& name);

}  // namespace kiv::browser
