// Roles, their labels, and the icons names depict.
#include "kiv/browser/element_vocabulary.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::browser {

namespace {

namespace utf8 = kiv::base::utf8;
using Kind = ElementRole::Kind;

// Turns the role and name strings of a page's accessibility tree into a small fixed vocabulary. A
// role is lower-cased and looked up in a table, and one that matches no row is kept as text under
// Other, so nothing is lost. An icon comes from a control's name, first as a whole glyph, then by
// the words in it. The tables are constant and filled once, and two of them are indexed by
// enumerator value, so their order has to follow their enums.
struct RoleRow {
  Kind kind;
  std::string_view label;
  std::vector<std::string_view> roles;
};

// The tables are never destroyed: a page may still be read while the process exits.

// In the order of the kinds; the first row holding a role wins.
const base::NoDestroy<std::vector<RoleRow>> kRoles(std::vector<RoleRow>{
    {Kind::Button, "button", {"button", "pushbutton"}},
    {Kind::Link, "link", {"link", "weblink"}},
    {Kind::TextInput, "text_input", {"textbox", "textarea", "combobox", "textfield", "searchfield"}},
    {Kind::Checkbox, "checkbox", {"checkbox"}},
    {Kind::Radio, "radio", {"radio", "radiobutton"}},
    {Kind::Dropdown, "dropdown", {"select", "listbox", "popupbutton"}},
    {Kind::Menu, "menu", {"menu", "menubar"}},
    {Kind::MenuItem, "menu_item", {"menuitem", "menuitemradio", "menuitemcheckbox"}},
    {Kind::Tab, "tab", {"tab", "tabitem"}},
    {Kind::Dialog, "dialog", {"sheet", "dialog", "alertdialog"}},
    {Kind::Image, "image", {"img", "image"}},
    {Kind::Text, "text", {"label", "heading", "statictext"}},
    {Kind::Container, "container", {"div", "group", "generic", "section", "webarea"}},
    {Kind::List, "list", {"list"}},
    {Kind::ListItem, "list_item", {"listitem"}},
    {Kind::Table, "table", {"grid", "table"}},
    {Kind::TableRow, "table_row", {"row", "tablerow"}},
    {Kind::TableCell, "table_cell", {"cell", "gridcell", "tablecell"}},
    {Kind::Toolbar, "toolbar", {"toolbar"}},
});

// Indexed by the value of IconKind, so the names stand in the order of its enumerators. A new kind
// needs its name at the same position, or the names after it shift.
constexpr std::array<std::string_view, 29> kIconNames = {
    "close", "menu",   "search", "back",       "forward",         "refresh", "settings", "share",
    "download", "upload", "edit", "delete",    "add",             "remove",  "expand",   "collapse",
    "play",  "pause",  "stop",   "mute",       "unmute",          "fullscreen", "exit_fullscreen",
    "info",  "help",   "warning", "error",     "success",         "unknown",
};

struct GlyphRow {
  IconKind icon;
  std::vector<std::string_view> glyphs;
};

// Each glyph is a whole trimmed name, compared byte for byte.
const base::NoDestroy<std::vector<GlyphRow>> kGlyphs(std::vector<GlyphRow>{
    {IconKind::Close, {"\u2715", "\u2716", "\u2A2F", "\u2573", "\u00D7"}},
    {IconKind::Menu, {"\u2630", "\u2261"}},
    {IconKind::Search, {"\u2315", "\U0001F50D"}},
    {IconKind::Back, {"\u2190", "\u2039", "\u25C0"}},
    {IconKind::Forward, {"\u2192", "\u203A", "\u25B6"}},
    {IconKind::Refresh, {"\u21BB", "\u27F3", "\u2B6E"}},
    {IconKind::Settings, {"\u2699", "\u2699\uFE0F"}},
    {IconKind::Download, {"\u2B07", "\u2193"}},
    {IconKind::Upload, {"\u2B06", "\u2191"}},
    {IconKind::Edit, {"\u270F", "\u270E"}},
    {IconKind::Delete, {"\U0001F5D1", "\U0001F5D1\uFE0F"}},
    {IconKind::Add, {"+", "\uFF0B"}},
    {IconKind::Remove, {"-", "\u2212", "\u2013"}},
    {IconKind::Expand, {"\u25BC", "\u2304", "\u02C5"}},
    {IconKind::Collapse, {"\u25B2", "\u2303", "\u02C4"}},
    {IconKind::Info, {"\u2139", "\u2139\uFE0F"}},
    {IconKind::Help, {"?", "\uFF1F"}},
    {IconKind::Warning, {"\u26A0\uFE0F", "\u26A0"}},
});

// A rule applies when all words of one of its alternatives are among the name's words.
struct WordRule {
  // The outer list is an "or", the inner one an "and": {{"close"}, {"dismiss"}} applies to either
  // word, {{"exit", "fullscreen"}} only when both are present, in whatever order.
  std::vector<std::vector<std::string_view>> alternatives;
  IconKind icon;
};

// In order: the first rule that applies gives the icon.
const base::NoDestroy<std::vector<WordRule>> kWordRules(std::vector<WordRule>{
    {{{"exit", "fullscreen"}}, IconKind::ExitFullscreen},
    {{{"exit", "full", "screen"}}, IconKind::ExitFullscreen},
    {{{"fullscreen"}}, IconKind::Fullscreen},
    {{{"full", "screen"}}, IconKind::Fullscreen},
    {{{"close"}, {"dismiss"}}, IconKind::Close},
    {{{"hamburger"}, {"menu"}}, IconKind::Menu},
    {{{"search"}}, IconKind::Search},
    {{{"previous"}, {"back"}}, IconKind::Back},
    {{{"forward"}, {"next"}}, IconKind::Forward},
    {{{"refresh"}, {"reload"}}, IconKind::Refresh},
    {{{"settings"}, {"preferences"}}, IconKind::Settings},
    {{{"share"}}, IconKind::Share},
    {{{"download"}}, IconKind::Download},
    {{{"upload"}}, IconKind::Upload},
    {{{"edit"}}, IconKind::Edit},
    {{{"delete"}, {"trash"}}, IconKind::Delete},
    {{{"remove"}}, IconKind::Remove},
    {{{"unmute"}}, IconKind::Unmute},
    {{{"mute"}}, IconKind::Mute},
    {{{"pause"}}, IconKind::Pause},
    {{{"play"}}, IconKind::Play},
    {{{"expand"}}, IconKind::Expand},
    {{{"collapse"}}, IconKind::Collapse},
    {{{"help"}}, IconKind::Help},
    {{{"info"}}, IconKind::Info},
});

// The words of lower-cased text: maximal runs of letters and decimal digits.
std::vector<std::string_view> words_of(std::string_view text) {
  // The views point into `text`, which has to outlive the result. Lower-cased "zoom-in (2x)" gives
  // "zoom", "in" and "2x".
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::decode(text, i);
    // An ill-formed piece separates words just as punctuation does. The ICU test works on code
    // points, so letters outside ASCII stay inside words.
    if (!d.valid || !u_isalnum(static_cast<UChar32>(d.code_point))) {
      // With two separators in a row `start` already equals `i`, so no empty word is added.
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  // The loop adds a word only when it meets a separator, so a word that runs to the end of the
  // text is added here.
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

}  // namespace

// Decides more than a label: such elements sort first and so get the lowest ids, and only they can
// be named by recognised text or listed as interactive. Menu counts as not interactive, while
// MenuItem does.
bool ElementRole::is_interactive() const noexcept {
  switch (kind) {
    case Kind::Button:
    case Kind::Link:
    case Kind::TextInput:
    case Kind::Checkbox:
    case Kind::Radio:
    case Kind::Dropdown:
    case Kind::MenuItem:
    case Kind::Tab:
      return true;
    default:
      return false;
  }
}

ElementRole map_role(std::string_view role) {
  std::string lower = utf8::to_lower(role);
  for (const RoleRow& row : *kRoles) {
    // `other` stays empty for a known role; "PushButton" and "button" both end up as the same
    // Button.
    if (std::find(row.roles.begin(), row.roles.end(), lower) != row.roles.end()) return {row.kind, {}};
  }
  return {Kind::Other, std::move(lower)};
}

// Other is answered before the lookup because it has no row in kRoles. The remaining kinds index
// the table directly, which holds only while its rows keep the order of the enumerators.
std::string role_label(const ElementRole& role) {
  if (role.kind == Kind::Other) return "other:" + role.other;
  return std::string((*kRoles)[static_cast<std::size_t>(role.kind)].label);
}

std::string_view icon_name(IconKind icon) noexcept { return kIconNames[static_cast<std::size_t>(icon)]; }

// No name, a blank name and a name that matches nothing all give nullopt.
std::optional<IconKind> icon_name_for(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  // Glyphs are tried before words because a name such as "+" holds no letter or digit and would
  // yield no words at all. The whole trimmed name has to match, so "+ New" does not count as the
  // Add glyph.
  for (const GlyphRow& row : *kGlyphs) {
    if (std::find(row.glyphs.begin(), row.glyphs.end(), trimmed) != row.glyphs.end()) return row.icon;
  }
  // `words` holds views into `lower`, so `lower` stays a named local for as long as the rules are
  // tried.
  const std::string lower = utf8::to_lower(trimmed);
  const std::vector<std::string_view> words = words_of(lower);
  auto has = [&](std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); };
  // The order settles names that fit several rules: "Exit full screen" reaches the exit rule
  // before the plain full-screen one, and "Back to search" gives Search because that rule precedes
  // Back. Whole words are compared, so "playback" is neither Play nor Back.
  for (const WordRule& rule : *kWordRules) {
    for (const auto& alternative : rule.alternatives) {
      if (std::all_of(alternative.begin(), alternative.end(), has)) return rule.icon;
    }
  }
  return std::nullopt;
}

}  // namespace kiv::browser
