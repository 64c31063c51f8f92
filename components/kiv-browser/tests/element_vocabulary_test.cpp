/*
 * Checks the fixed vocabulary for page elements through tables of inputs and expected text. A role
 * string goes through map_role, and the resulting ElementRole must give both the label and the
 * interactive flag. An element name goes through icon_name_for, which may find no icon, and
 * icon_name then spells the kind that was found. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/browser/element_vocabulary.hpp"

namespace kiv::browser {
namespace element_vocabulary_test {

TEST(ElementVocabulary, RolesMapAndLabel) {
  struct Case {
    std::string role;
    std::string label;
    bool interactive;
  };
  const Case cases[] = {
      {"PushButton", "button", true},  // lower-cased first
      {"button", "button", true},
      {"WebLink", "link", true},
      {"searchfield", "text_input", true},
      {"ComboBox", "text_input", true},
      {"checkbox", "checkbox", true},
      {"radiobutton", "radio", true},
      {"popupbutton", "dropdown", true},
      {"menuitemcheckbox", "menu_item", true},
      {"tabitem", "tab", true},
      {"menubar", "menu", false},
      {"alertdialog", "dialog", false},
      {"img", "image", false},
      {"heading", "text", false},
      {"StaticText", "text", false},
      {"webarea", "container", false},
      {"listitem", "list_item", false},
      {"grid", "table", false},
      {"tablerow", "table_row", false},
      {"gridcell", "table_cell", false},
      {"toolbar", "toolbar", false},
      {"Button ", "other:button ", false},  // no trimming
      {"toggle button", "other:toggle button", false},
      {"TreeItem", "other:treeitem", false},
      {"unknown", "other:unknown", false},
      {"", "other:", false},
      {"\u00C4hnlich", "other:\u00E4hnlich", false},  // full Unicode lower-casing
  };
  // "PushButton" is lower-cased to "pushbutton" and labelled "button". A role outside the
  // vocabulary keeps its lower-cased text behind "other:", so "TreeItem" gives "other:treeitem"
  // and counts as not interactive.
  for (const Case& c : cases) {
    const ElementRole role = map_role(c.role);
    EXPECT_EQ(role_label(role), c.label) << c.role;
    EXPECT_EQ(role.is_interactive(), c.interactive) << c.role;
  }
}

TEST(ElementVocabulary, IconsOfNames) {
  struct Case {
    std::optional<std::string> name;
    // An empty optional means that no icon was found. That differs from IconKind::Unknown, which
    // is a kind with a name of its own.
    std::optional<std::string> icon;
  };
  // Where a name fits several word rules, the first rule wins, so their order is part of the
  // contract: "Help & info" holds two icon words and must give "help".
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      // Glyphs: the whole trimmed name, exact bytes, with and without U+FE0F where listed.
      {"  \u2630  ", "menu"},
      {"\u00D7", "close"},
      {"x", std::nullopt},
      {"\u2699", "settings"},
      {"\u2699\uFE0F", "settings"},
      {"\U0001F5D1\uFE0F", "delete"},
      {"\u26A0\uFE0F", "warning"},
      {"\u2139", "info"},
      {"\uFF0B", "add"},
      {"+", "add"},
      {"-", "remove"},
      {"\u2013", "remove"},
      {"?", "help"},
      {"\u25B6", "forward"},
      {"\U0001F50D", "search"},
      {"\u2715\u2715", std::nullopt},  // two glyphs are no glyph and no word
      {"\u2630 Menu", "menu"},          // not a glyph, but the word rule
      // Word rules, in order.
      {"Exit full screen", "exit_fullscreen"},
      {"Exit Fullscreen", "exit_fullscreen"},
      {"Full-screen", "fullscreen"},
      {"Close dialog", "close"},
      {"Dismiss", "close"},
      {"Open hamburger", "menu"},
      {"Unmute", "unmute"},
      {"Mute audio", "mute"},
      {"Settings \u2699\uFE0F", "settings"},
      {"Next", "forward"},
      {"Previous page", "back"},
      {"Add to cart", std::nullopt},
      {"Searching", std::nullopt},  // whole words only
      {"RELOAD_page", "refresh"},   // the underscore splits
      {"Move to trash", "delete"},
      {"Play / pause", "pause"},    // pause comes before play
      {"Help & info", "help"},
      {"More info", "info"},
      {"\u00C9dit", std::nullopt},  // "édit" is one word, not "edit"
  };
  for (const Case& c : cases) {
    const std::optional<IconKind> icon = icon_name_for(c.name);
    // The explicit optional gives both branches one type, and icon is dereferenced only when it
    // holds a value.
    const std::optional<std::string> got = icon ? std::optional<std::string>(icon_name(*icon)) : std::nullopt;
    EXPECT_EQ(got, c.icon) << c.name.value_or("<none>");
  }
}

// Spot checks of the spelling alone, without the word rules: a name attached to the wrong
// enumerator shows up here directly.
TEST(ElementVocabulary, IconNamesInOrder) {
  EXPECT_EQ(icon_name(IconKind::Close), "close");
  EXPECT_EQ(icon_name(IconKind::ExitFullscreen), "exit_fullscreen");
  EXPECT_EQ(icon_name(IconKind::Info), "info");
  EXPECT_EQ(icon_name(IconKind::Unknown), "unknown");
}

}  // namespace
}  // namespace kiv::browser
