/*
 * Pins the plain text that perception renders from a snapshot, and the lookup that leads from an
 * id in that text back to its element. The snapshots are put together by hand: one helper builds
 * an element without an id, a second numbers the list and attaches the signals, and the rendered
 * string is compared with literal lines. Numbering has to come last, because the ids follow list
 * positions and the interactive section prints them. Limits on text length, label length and list
 * length are each tested at the limit and just past it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/browser/perception.hpp"
#include "perception_fixtures.hpp"

namespace kiv::browser {
namespace perception_render_test {

// An element as perception numbers it: the id from its position in the list.
PerceivedElement element(std::string role, std::optional<std::string> name, double width = 50, double height = 20) {
  PerceivedElement e = build_element(ax("ax_x", std::move(role), std::move(name), 5, 5, width, height));
  return e;
}

// Takes the list by value, so a test can shorten its own vector and render it again. Ids that were
// already set are overwritten, which keeps `el_N` equal to index N.
PerceptionSnapshot snapshot_of(std::vector<PerceivedElement> elements, PageSignals signals = {}) {
  PerceptionSnapshot s;
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i].id = "el_" + std::to_string(i);
  s.elements = std::move(elements);
  s.signals = std::move(signals);
  return s;
}

// Both section headings are written even when nothing stands below them. Signal lines go in front,
// so an expectation is those lines followed by this string.
const std::string kEmpty = "\n## Visible Text\n\n## Interactive Elements\n";

TEST(PerceptionText, SignalLinesInOrder) {
  EXPECT_EQ(render_perception_text(PerceptionSnapshot{}), kEmpty);
  PageSignals all;
  // Every flag is set, yet only three lines are expected: neither `has_error` nor `page_type`
  // shows up in the text.
  all.has_modal = all.has_cookie_banner = all.has_error = all.is_loading = true;
  all.page_type = "login";
  EXPECT_EQ(render_perception_text(snapshot_of({}, all)),
            "\u26A0 Modal dialog present\n\u26A0 Cookie banner present\n\u23F3 Page loading...\n" + kEmpty);
  PageSignals error_only;
  error_only.has_error = true;
  EXPECT_EQ(render_perception_text(snapshot_of({}, error_only)), kEmpty);
  PageSignals cookie_and_loading;
  cookie_and_loading.has_cookie_banner = cookie_and_loading.is_loading = true;
  EXPECT_EQ(render_perception_text(snapshot_of({}, cookie_and_loading)),
            "\u26A0 Cookie banner present\n\u23F3 Page loading...\n" + kEmpty);
}

TEST(PerceptionText, VisibleTexts) {
  const std::string ascii80(80, 'a');
  // 81 bytes are one too many: 77 are kept and three dots added, which makes 80 again. The 80-byte
  // text above it is printed whole.
  const std::string ascii81 = std::string(80, 'b') + "c";
  // 76 bytes, then a three-byte character over bytes 77 to 79: the cut moves back before it.
  const std::string split = std::string(76, 'd') + "\u20AC" + "tail";
  const std::vector<PerceivedElement> elements = {
      element("link", "Sign in"),
      element("button", "OK"),
      element("button", " OK "),  // the same once trimmed
      element("heading", "x"),    // one byte
      element("heading", "\u00E9"),
      element("heading", "   "),
      element("statictext", std::nullopt),
      element("heading", ascii80),
      element("heading", ascii81),
      element("heading", split),
      element("heading", "ok"),  // case matters
      element("button", "Off", 0, 20),  // not actionable, still a visible text
  };
  const std::string text = render_perception_text(snapshot_of(elements));
  // The searched string starts with the newline of the blank separator line, so the last entry
  // keeps its own newline in `visible`.
  const std::string visible = text.substr(0, text.find("\n## Interactive Elements\n"));
  EXPECT_EQ(visible,
            "\n## Visible Text\n"
            "  (link) Sign in\n"
            "  (button) OK\n"
            "  (text) \u00E9\n"
            "  (text) " + ascii80 + "\n" +
            "  (text) " + std::string(77, 'b') + "...\n" +
            "  (text) " + std::string(76, 'd') + "...\n" +
            "  (text) ok\n"
            "  (button) Off\n");
}

TEST(PerceptionText, InteractiveElementLines) {
  PerceivedElement email = element("textbox", "Email");
  email.focused = true;
  PerceivedElement close = element("button", std::nullopt);
  close.icon = IconKind::Close;
  PerceivedElement remember = element("checkbox", "Remember me");
  remember.checked = true;
  PerceivedElement menu = element("menuitem", "File");
  menu.focused = true;
  // A `checked` of false prints nothing, just like an unset one; the expected line goes from
  // "focused" straight to "expanded".
  menu.checked = false;
  menu.expanded = true;
  PerceivedElement disabled = element("button", "Disabled");
  disabled.enabled = false;
  const std::string forty(40, 'n');
  const std::string forty_one = "\u00FC" + std::string(40, 'm');  // 41 characters, 42 bytes
  // Elements that aren't listed still use up their number. Disabled, Zero, Flat and the heading
  // are el_6 to el_9, so the list jumps from el_5 to el_10 and an id still names the same element
  // in the snapshot.
  const std::vector<PerceivedElement> elements = {
      element("link", "Sign in"),
      email,
      close,
      element("button", std::nullopt),
      remember,
      menu,
      disabled,
      element("button", "Zero", 0, 20),
      element("button", "Flat", 20, 0),
      element("heading", "Not interactive"),
      element("button", forty),
      element("button", forty_one),
      element("link", "Say \"hi\""),  // written unchanged
  };
  const std::string text = render_perception_text(snapshot_of(elements));
  const std::string list = text.substr(text.find("\n## Interactive Elements\n"));
  EXPECT_EQ(list,
            "\n## Interactive Elements\n"
            "[el_0] link \"Sign in\"\n"
            "[el_1] text_input \"Email\" focused\n"
            "[el_2] button <icon: close>\n"
            "[el_3] button\n"
            "[el_4] checkbox \"Remember me\" checked\n"
            "[el_5] menu_item \"File\" focused expanded\n"
            "[el_10] button \"" + forty + "\"\n" +
            "[el_11] button \"\u00FC" + std::string(36, 'm') + "...\"\n" +
            "[el_12] link \"Say \"hi\"\"\n");
}

TEST(PerceptionText, AtMostFiftyListedAndTheRestCounted) {
  std::vector<PerceivedElement> elements;
  PerceivedElement disabled = element("button", "Disabled");
  disabled.enabled = false;
  elements.push_back(disabled);
  elements.push_back(element("button", "Zero", 0, 20));
  // The two skipped elements in front shift the numbers: B0 is el_2 and B49, the fiftieth listed,
  // is el_51. Of 53 actionable buttons 3 are left over; counting the skipped ones as well would
  // give 5.
  for (int i = 0; i < 53; ++i) elements.push_back(element("button", "B" + std::to_string(i)));
  const std::string text = render_perception_text(snapshot_of(elements));
  EXPECT_NE(text.find("[el_51] button \"B49\"\n  ... and 3 more interactive elements\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  ... and 3 more interactive elements\n"));
  EXPECT_EQ(text.find("[el_52]"), std::string::npos);
  EXPECT_EQ(text.find("[el_0]"), std::string::npos);

  elements.resize(52);  // 50 actionable: no tail line
  EXPECT_TRUE(render_perception_text(snapshot_of(elements)).ends_with("[el_51] button \"B49\"\n"));
}

TEST(PerceptionText, ElementLabels) {
  struct Case {
    std::optional<std::string> name;
    std::optional<IconKind> icon;
    std::size_t max_chars;
    std::string label;
  };
  // Each label starts with the space that separates it from the role, and an element with neither
  // name nor icon gets an empty string. With a limit of 6, "abcdefg" keeps 3 characters plus the
  // dots. With a limit of 2 the dots are written all the same, so the label comes out longer than
  // the limit.
  const Case cases[] = {
      {"  Save  ", IconKind::Edit, 40, " \"Save\""},  // a name hides the icon
      {" \n", IconKind::Menu, 40, " <icon: menu>"},
      {std::nullopt, IconKind::ExitFullscreen, 40, " <icon: exit_fullscreen>"},
      {std::nullopt, std::nullopt, 40, ""},
      {"abcdef", std::nullopt, 6, " \"abcdef\""},
      {"abcdefg", std::nullopt, 6, " \"abc...\""},
      {"abcdefg", std::nullopt, 2, " \"...\""},
      {"\u65E5\u672C\u8A9E\u306E\u540D\u524D", std::nullopt, 5, " \"\u65E5\u672C...\""},  // characters, not bytes
  };
  for (const Case& c : cases) {
    PerceivedElement e = element("button", c.name);
    // Set after building, since `build_element` derives an icon from the name by itself; the case
    // alone decides here.
    e.icon = c.icon;
    EXPECT_EQ(format_element_label(e, c.max_chars), c.label) << c.name.value_or("<none>");
  }
}

TEST(PerceptionText, FindElementById) {
  std::vector<PerceivedElement> elements;
  // Twelve elements make el_1 a prefix of el_11, so a lookup that matched by prefix would return
  // B1 below.
  for (int i = 0; i < 12; ++i) elements.push_back(element("button", "B" + std::to_string(i)));
  const PerceptionSnapshot s = snapshot_of(elements);
  const PerceivedElement* found = find_element_by_id(s, "el_7");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "B7");
  EXPECT_EQ(find_element_by_id(s, "el_11")->name, "B11");
  // Only the exact id matches: no trimming, no case folding, no reading of "07" as 7. "ax_x" is
  // the node id that these elements share, and el_12 is one past the last.
  for (const char* id : {"EL_7", " el_7", "el_7 ", "el_07", "el_", "ax_x", "el_12", ""}) {
    EXPECT_EQ(find_element_by_id(s, id), nullptr) << id;
  }
}

}  // namespace
}  // namespace kiv::browser
