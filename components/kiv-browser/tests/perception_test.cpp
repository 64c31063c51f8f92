/*
 * Tests perception from accessibility nodes to the finished snapshot: which nodes become elements
 * and in what order, how an element's fields and confidence are derived, which page signals are
 * raised, what enters the fingerprint, and how recognised text is merged in. The early tests call
 * the single steps directly; the later ones go through `perceive`, which runs the whole
 * asynchronous path with a scripted recogniser. Recognition comes after numbering and before the
 * fingerprint, so merged names keep their element ids but change the hash. When recognition can't
 * run or fails, the snapshot must equal the one built from the tree alone, and the log tells which
 * case it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/hash.hpp"
#include "kiv/browser/perception.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "perception_fixtures.hpp"

namespace kiv::browser {
namespace perception_test {

namespace diag = kiv::base::diag;
// NaN compares false with everything, itself included, so it shows which way a size check is
// written and whether a sort copes with values that have no order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Uses `node_id`, which ties an element to its source node; `id` is derived from the position and
// could not reveal a wrong order.
std::vector<std::string> node_ids(const std::vector<PerceivedElement>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(e.node_id);
  return out;
}

// --- elements: filtering, numbering, building ---

TEST(PerceptionElements, FilteredByMinimumSizeAndNamelessContainers) {
  // The y values rise from node to node and none of the expected roles is interactive, so sorting
  // leaves the survivors in tree order and the test sees the filter alone.
  const std::vector<AxNode> nodes = {
      ax("ax_0", "RootWebArea", std::nullopt, 0, 0, 800, 600),  // not a webarea by name: kept as other
      ax("ax_1", "WebArea", std::nullopt, 0, 0, 800, 600),
      ax("ax_2", "generic", std::nullopt, 5, 5, 100, 100),
      ax("ax_3", "generic", "Named box", 5, 6, 100, 100),
      ax("ax_4", "Group", std::nullopt, 5, 7, 100, 100),
      ax("ax_5", "section", std::nullopt, 5, 8, 100, 100),
      ax("ax_6", "div", std::nullopt, 5, 9, 100, 100),
      ax("ax_7", "image", std::nullopt, 5, 10, 0.5, 100),  // too narrow
      ax("ax_8", "image", std::nullopt, 5, 11, 1.0, 1.0),  // exactly the minimum
      ax("ax_9", "image", std::nullopt, 5, 12, 100, -3),
      ax("ax_10", "image", std::nullopt, 5, 13, kNaN, 10),
      ax("ax_11", "image", std::nullopt, 5, 14, kInf, 10),
  };
  const auto elements = assign_element_ids(1.0, nodes);
  // A NaN width fails the minimum while an infinite one passes it, so ax_10 goes and ax_11 stays.
  // A name is what saves the generic box ax_3 from the fate of ax_2.
  EXPECT_EQ(node_ids(elements), (std::vector<std::string>{"ax_0", "ax_3", "ax_8", "ax_11"}));
  EXPECT_EQ(role_label(elements[0].role), "other:rootwebarea");
  EXPECT_EQ(role_label(elements[1].role), "container");
}

TEST(PerceptionElements, InteractiveFirstThenTopToBottomLeftToRight) {
  const std::vector<AxNode> nodes = {
      ax("ax_0", "heading", "Title", 20, 10, 300, 30),
      ax("ax_1", "link", "Far down", 20, 500, 100, 20),
      ax("ax_2", "button", "Right", 400, 100, 80, 30),
      ax("ax_3", "button", "Left", 100, 100, 80, 30),
      ax("ax_4", "dialog", "Box", 10, 5, 500, 500),  // a dialog is not interactive
      ax("ax_5", "button", "Twin A", 300, 300, 80, 30),
      ax("ax_6", "button", "Twin B", 300, 300, 80, 30),  // equal position: tree order kept
  };
  const auto elements = assign_element_ids(1.0, nodes);
  // Rank comes before position: the link at y = 500 precedes the dialog at y = 5 and the heading
  // at y = 10. Within a rank y decides, then x, which puts Left (x = 100) before Right (x = 400).
  EXPECT_EQ(node_ids(elements), (std::vector<std::string>{"ax_3", "ax_2", "ax_5", "ax_6", "ax_1", "ax_4", "ax_0"}));
  for (std::size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i].id, "el_" + std::to_string(i));
}

// A comparison that used `<` on NaN directly would not be a strict weak ordering, and `std::sort`
// has undefined behaviour with such a comparison. The test asks for a complete and correctly
// ranked result, not for a particular order among the odd coordinates.
TEST(PerceptionElements, UnorderedCoordinatesNeitherBreakTheSortNorLoseElements) {
  std::vector<AxNode> nodes;
  for (int i = 0; i < 300; ++i) {
    // Mixes the kinds in one list: i = 7 gets NaN, i = 11 gets minus infinity, and i = 8 gets 296
    // % 101 = 94.
    const double y = i % 7 == 0 ? kNaN : i % 11 == 0 ? -kInf : static_cast<double>((i * 37) % 101);
    const double x = i % 5 == 0 ? kNaN : static_cast<double>((i * 13) % 17);
    nodes.push_back(ax("ax_" + std::to_string(i), i % 3 == 0 ? "button" : "heading", "n" + std::to_string(i), x, y, 10, 10));
  }
  const auto elements = assign_element_ids(1.0, nodes);
  ASSERT_EQ(elements.size(), nodes.size());
  const std::vector<std::string> ids = node_ids(elements);
  // Equal sizes alone would miss an element that was duplicated while another was lost; the set
  // counts distinct node ids.
  const std::set<std::string> seen(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), nodes.size());
  // Every third of 300 nodes is a button. They must fill the first 100 places whatever their
  // coordinates are.
  const std::size_t buttons = 100;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ(elements[i].role.is_interactive(), i < buttons) << i;
    EXPECT_EQ(elements[i].id, "el_" + std::to_string(i));
  }
}

TEST(PerceptionElements, BuiltFromANode) {
  AxNode node = ax("ax_9", "Button", "  Close  ", 10, 20, 30, 40);
  node.value = "v";
  node.children = {"ax_10", "ax_11"};
  node.focused = true;
  node.disabled = true;
  const PerceivedElement e = build_element(node);
  // The id stays empty here because it depends on the sorted position, which a single node doesn't
  // have yet.
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.node_id, "ax_9");
  EXPECT_EQ(role_label(e.role), "button");
  EXPECT_EQ(e.name, "  Close  ");  // copied as it comes
  EXPECT_EQ(e.value, "v");
  EXPECT_EQ(e.children, node.children);
  EXPECT_EQ((std::vector<double>{e.x, e.y, e.width, e.height}), (std::vector<double>{10, 20, 30, 40}));
  EXPECT_EQ(e.provenance, std::vector<PerceptionSource>{PerceptionSource::AccessibilityTree});
  // The sense is turned round: `disabled` on the node becomes `enabled` on the element.
  EXPECT_FALSE(e.enabled);
  EXPECT_TRUE(e.focused);
  EXPECT_FALSE(e.selected || e.readonly || e.required);
  // These two have three states. A node that says nothing about them leaves them unset, which the
  // fingerprint writes as "none" and not as "false".
  EXPECT_FALSE(e.checked.has_value() || e.expanded.has_value());
  // The icon is found although the name is still padded with blanks.
  EXPECT_EQ(e.icon, IconKind::Close);

  // Icons only for buttons, links and menu items.
  EXPECT_EQ(build_element(ax("a", "link", "Search", 1, 1, 20, 20)).icon, IconKind::Search);
  EXPECT_EQ(build_element(ax("a", "menuitem", "Settings", 1, 1, 20, 20)).icon, IconKind::Settings);
  EXPECT_EQ(build_element(ax("a", "heading", "Close", 1, 1, 20, 20)).icon, std::nullopt);
  EXPECT_EQ(build_element(ax("a", "tab", "Close", 1, 1, 20, 20)).icon, std::nullopt);
}

TEST(PerceptionElements, Confidence) {
  struct Case {
    const char* what;
    AxNode node;
    float expected;
  };
  // Takes the node by value and sets both flags explicitly, so a case doesn't depend on the
  // defaults of `AxNode`.
  auto with = [](AxNode n, bool visible, bool disabled) {
    n.visible = visible;
    n.disabled = disabled;
    return n;
  };
  // The sums can be read off the cases. A button or link starts at 0.95, a container or unknown
  // role at 0.9; being visible adds 0.02. A missing name, the origin and being disabled cost 0.05
  // each, and a side that is too short costs 0.1. The first button gets 0.95 + 0.02 - 0.1 = 0.87;
  // the last case ends at 0.92 - 0.25 = 0.67. One short side is enough, whichever it is, but the
  // origin counts only when both x and y are 0.
  const Case cases[] = {
      {"named, visible, 8 x 40", with(ax("a", "button", "OK", 5, 5, 8, 40), true, false), 0.87f},
      {"named, visible, 40 x 8", with(ax("a", "button", "OK", 5, 5, 40, 8), true, false), 0.87f},
      {"unnamed, hidden, large", with(ax("a", "button", std::nullopt, 5, 5, 100, 100), false, false), 0.9f},
      {"named, visible, large", with(ax("a", "link", "Go", 5, 5, 100, 100), true, false), 0.97f},
      {"at the origin", with(ax("a", "link", "Go", 0, 0, 100, 100), true, false), 0.92f},
      {"only x at 0", with(ax("a", "link", "Go", 0, 3, 100, 100), true, false), 0.97f},
      {"named container", with(ax("a", "generic", "Box", 5, 5, 100, 100), true, false), 0.92f},
      {"everything against it",
       with(ax("a", "treeitem", std::nullopt, 0, 0, 9.5, 100), true, true), 0.9f + 0.02f - 0.05f - 0.1f - 0.05f - 0.05f},
  };
  for (const Case& c : cases) {
    // Compared with a tolerance of a few units in the last place, as the literals are rounded
    // sums; the exact check follows after the loop.
    const float got = build_element(c.node).confidence;
    EXPECT_FLOAT_EQ(got, c.expected) << c.what;
    EXPECT_GE(got, 0.0f);
    EXPECT_LE(got, 1.0f);
  }
  // Single precision, in the stated order.
  EXPECT_EQ(build_element(with(ax("a", "button", "OK", 5, 5, 8, 40), true, false)).confidence,
            std::clamp(0.95f + 0.02f - 0.1f, 0.0f, 1.0f));
}

// --- page signals ---

TEST(PerceptionSignals, FlagsAndPageType) {
  struct Case {
    const char* what;
    std::vector<AxNode> nodes;
    PageSignals expected;
  };
  // The nodes have no size at all. Signals are read from the raw nodes, so even a node that would
  // be filtered out as an element can raise one.
  auto n = [](std::string role, std::optional<std::string> name) { return ax("ax_0", std::move(role), std::move(name), 0, 0, 0, 0); };
  // Four flags of the same type in a row: the order is modal, cookie, error, loading, and a swap
  // would compile unnoticed.
  auto signals = [](bool modal, bool cookie, bool error, bool loading, std::optional<std::string> type = std::nullopt) {
    PageSignals s;
    s.has_modal = modal;
    s.has_cookie_banner = cookie;
    s.has_error = error;
    s.is_loading = loading;
    s.page_type = std::move(type);
    return s;
  };
  const Case cases[] = {
      {"nothing", {}, signals(false, false, false, false)},
      {"sheet", {n("Sheet", std::nullopt)}, signals(true, false, false, false)},
      {"alertdialog", {n("alertdialog", "Confirm")}, signals(true, false, false, false)},
      {"cookie notice", {n("generic", "Accept all cookies")}, signals(false, true, false, false)},
      {"consent", {n("button", "Manage CONSENT")}, signals(false, true, false, false)},
      {"alert without a name", {n("alert", std::nullopt)}, signals(false, false, true, false)},
      {"error text", {n("statictext", "Upload Failed")}, signals(false, false, true, false)},
      {"progress bar", {n("progressbar", std::nullopt)}, signals(false, false, false, true)},
      {"spinner", {n("img", "Spinner")}, signals(false, false, false, true)},
      {"first node decides the type",
       {n("heading", "Search results for shoes"), n("textbox", "Password")},
       signals(false, false, false, false, "search_results")},
      {"login row tried first", {n("button", "Sign in with password")}, signals(false, false, false, false, "login")},
      {"checkout", {n("button", "Place order")}, signals(false, false, false, false, "checkout")},
      {"unnamed nodes pass the decision on",
       {n("generic", std::nullopt), n("heading", "Payment details")},
       signals(false, false, false, false, "checkout")},
      {"full Unicode lower-casing", {n("button", "LOG \u0130N")}, signals(false, false, false, false)},
      {"cookie login page", {n("dialog", "We use cookies"), n("textbox", "Log in")},
       signals(true, true, false, false, "login")},
  };
  // The whole struct is compared, so a flag raised by mistake fails a case just as a missing one
  // does.
  for (const Case& c : cases) EXPECT_EQ(detect_page_signals(c.nodes), c.expected) << c.what;
}

// --- snapshot, fingerprint ---

TEST(PerceptionSnapshots, TreeTextsAndSnapshotFields) {
  const std::vector<AxNode> nodes = {
      ax("ax_0", "heading", "Welcome", 10, 10, 200, 30),
      ax("ax_1", "StaticText", "Body text", 10, 50, 200, 20),
      ax("ax_2", "label", "Zero width", 10, 80, 0, 20),
      ax("ax_3", "statictext", std::nullopt, 10, 90, 100, 20),
      ax("ax_4", "paragraph", "Not a text role", 10, 100, 100, 20),
      ax("ax_5", "Label", "Email", 10, 120, 50, 20),
  };
  // Attached and available on purpose: only the missing screenshot can keep it from being called.
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  // Taken before the call, to give a lower bound for `captured_at`.
  const auto before = std::chrono::system_clock::now();
  const PerceptionSnapshot s = perceive(nodes, {}, recognizer, Viewport{640, 480, 2.0});
  ASSERT_EQ(s.text_spans.size(), 3u);
  // A span from the tree has full confidence and isn't marked as recognised; `ocr_spans` below
  // relies on that mark.
  EXPECT_EQ(s.text_spans[0], (TextSpan{"Welcome", 10, 10, 200, 30, 1.0f, false}));
  EXPECT_EQ(s.text_spans[1].text, "Body text");
  EXPECT_EQ(s.text_spans[2].text, "Email");
  // The form of a random UUID: version digit 4, then a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(s.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(s.url, "http://127.0.0.1/page");
  EXPECT_EQ(s.viewport, (Viewport{640, 480, 2.0}));
  EXPECT_GE(s.captured_at, before);
  // Recomputing from the finished snapshot gives the stored value, so nothing that enters the hash
  // changes after it was taken.
  EXPECT_EQ(s.fingerprint, page_fingerprint(s));
  EXPECT_TRUE(recognizer->calls().empty());  // no screenshot, no recognition
}

TEST(PerceptionSnapshots, FingerprintOfAnEmptyTreeIsItsSummary) {
  const PerceptionSnapshot s = perceive({});
  EXPECT_TRUE(s.elements.empty());
  EXPECT_TRUE(s.text_spans.empty());
  EXPECT_EQ(s.signals, PageSignals{});
  // With no elements and no spans the hashed text is just this summary, so its spelling, its order
  // and the two decimals are fixed here. A change to any of them changes every stored fingerprint.
  EXPECT_EQ(s.fingerprint, base::sha256_hex("mo:false,co:false,er:false,lo:false,sc:0.00,ty:none"));

  // The copy still carries the old `fingerprint` field; `page_fingerprint` works from the
  // contents, so the new signals show up.
  PerceptionSnapshot cookie_login = s;
  cookie_login.signals.has_cookie_banner = true;
  cookie_login.signals.page_type = "login";
  EXPECT_EQ(page_fingerprint(cookie_login), base::sha256_hex("mo:false,co:true,er:false,lo:false,sc:0.00,ty:login"));
}

TEST(PerceptionSnapshots, FingerprintConcatenatesElementsSpansAndSummary) {
  PerceptionSnapshot s;
  PerceivedElement e = build_element(ax("ax_3", "button", "OK", 5, 5, 50, 20));
  // `build_element` leaves the id empty, and the id is part of the hashed text, so it is set by
  // hand.
  e.id = "el_0";
  s.elements.push_back(e);
  // The first element was pushed as a copy, so `e` can be altered into the second one without
  // touching it.
  e.id = "el_1";
  e.name.reset();
  e.checked = true;
  e.role = map_role("treeitem");
  s.elements.push_back(e);
  s.text_spans.push_back(TextSpan{"Hello", 0, 0, 1, 1, 1.0f, false});
  EXPECT_EQ(element_state_signature(s.elements[0]), "en:true,fo:false,se:false,ch:none,ex:none,ro:false,rq:false");
  EXPECT_EQ(element_state_signature(s.elements[1]), "en:true,fo:false,se:false,ch:true,ex:none,ro:false,rq:false");
  // The parts are joined without separators: id, role label, name and state for each element, then
  // the span texts, then the summary. A missing name adds nothing, so el_1 goes from its role
  // straight to "en:true". Coordinates don't appear, so a page that merely shifts keeps its
  // fingerprint as long as the order of its elements holds.
  EXPECT_EQ(page_fingerprint(s),
            base::sha256_hex("el_0buttonOKen:true,fo:false,se:false,ch:none,ex:none,ro:false,rq:false"
                             "el_1other:treeitemen:true,fo:false,se:false,ch:true,ex:none,ro:false,rq:false"
                             "Hello"
                             "mo:false,co:false,er:false,lo:false,sc:0.00,ty:none"));
}

TEST(PerceptionSnapshots, FingerprintFollowsContentNotIdentity) {
  const std::vector<AxNode> nodes = {
      ax("ax_0", "button", "Save", 10, 10, 80, 30),
      ax("ax_1", "heading", "Settings", 10, 60, 200, 30),
  };
  // The same nodes perceived twice: each run gets its own id, while elements and fingerprint must
  // agree.
  const PerceptionSnapshot a = perceive(nodes);
  const PerceptionSnapshot b = perceive(nodes);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.elements, b.elements);
  EXPECT_EQ(a.fingerprint, b.fingerprint);

  // Time, id and address must stay out of the hash, or an unchanged page would look changed at
  // every capture.
  PerceptionSnapshot changed = a;
  changed.captured_at += std::chrono::hours(1);
  changed.id = "other";
  changed.url = "http://elsewhere/";
  EXPECT_EQ(page_fingerprint(changed), a.fingerprint);

  // Mutates a fresh copy each time, so every line below tests one change by itself against the
  // fingerprint of `a`.
  auto differs = [&](auto mutate) {
    PerceptionSnapshot s = a;
    mutate(s);
    return page_fingerprint(s) != a.fingerprint;
  };
  // Index 0 is the Save button, as interactive elements come first.
  EXPECT_TRUE(differs([](PerceptionSnapshot& s) { s.elements[0].name = "Save all"; }));
  EXPECT_TRUE(differs([](PerceptionSnapshot& s) { s.elements[0].focused = true; }));
  EXPECT_TRUE(differs([](PerceptionSnapshot& s) { s.text_spans[0].text = "Setting"; }));
  EXPECT_TRUE(differs([](PerceptionSnapshot& s) { s.text_spans.push_back(TextSpan{"new"}); }));
  EXPECT_TRUE(differs([](PerceptionSnapshot& s) { s.signals.has_modal = true; }));
  EXPECT_TRUE(differs([](PerceptionSnapshot& s) { s.signals.is_loading = true; }));
  EXPECT_TRUE(differs([](PerceptionSnapshot& s) { s.signals.page_type = "checkout"; }));
}

// --- recognition ---

// A page much longer than its viewport: a web area and content down to y = 3000.
std::vector<AxNode> long_page(std::vector<AxNode> extra) {
  // The tree reaches far beyond any screenshot used here. Boxes scaled by the extent of the tree
  // instead of the image would land in the wrong place, and the tests that use this page would
  // show it.
  std::vector<AxNode> nodes = {ax("ax_0", "RootWebArea", std::nullopt, 0, 0, 1024, 3000),
                               ax("ax_1", "statictext", "Footer", 10, 2980, 100, 20)};
  for (AxNode& n : extra) nodes.push_back(std::move(n));
  return nodes;
}

// Returns a reference into `s`, so the snapshot has to outlive it; calling this on a temporary
// would leave it dangling. A missing node throws, which ends the test with the node's name instead
// of a null access.
const PerceivedElement& element_of(const PerceptionSnapshot& s, const std::string& node_id) {
  for (const auto& e : s.elements) {
    if (e.node_id == node_id) return e;
  }
  throw std::runtime_error("no element for " + node_id);
}

// Keeps the order of the snapshot's spans, which the tests compare with the order of the
// recogniser's observations.
std::vector<TextSpan> ocr_spans(const PerceptionSnapshot& s) {
  std::vector<TextSpan> out;
  for (const auto& t : s.text_spans) {
    if (t.from_ocr) out.push_back(t);
  }
  return out;
}

TEST(PerceptionRecognition, BoxesScaleByTheScreenshotsOwnSize) {
  struct Case {
    std::uint32_t png_w, png_h;
    double scale;
    double x, y, w, h;
  };
  // An observation at x = 0.25, y = 0.75, w = 0.5, h = 0.125 (origin lower left).
  const Case cases[] = {
      {1024, 512, 1.0, 256, 64, 512, 64},
      {2048, 1024, 2.0, 256, 64, 512, 64},  // device pixels over the ratio
      {2048, 1024, 0.0, 512, 128, 1024, 128},
      {2048, 1024, std::numeric_limits<double>::quiet_NaN(), 512, 128, 1024, 128},
      {800, 800, 1.0, 200, 100, 400, 100},
  };
  for (const Case& c : cases) {
    // The text differs from "Footer", and the page has no unnamed control, so the observation ends
    // up as a span whose box can be inspected.
    auto recognizer = std::make_shared<ScriptedRecognizer>(std::vector<Observation>{{"Far text", 0.5f, 0.25, 0.75, 0.5, 0.125}});
    const PerceptionSnapshot s = perceive(long_page({}), png_header(c.png_w, c.png_h), recognizer, Viewport{1280, 720, c.scale});
    const auto spans = ocr_spans(s);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0], (TextSpan{"Far text", c.x, c.y, c.w, c.h, 0.5f, true})) << c.png_w << " " << c.scale;
  }
}

TEST(PerceptionRecognition, RecognisedTextsNameUnnamedControls) {
  // Viewport-relative boxes on a long page; the screenshot is 1024 x 512.
  std::vector<AxNode> nodes = long_page({
      ax("ax_10", "button", std::nullopt, 100, 100, 100, 50),   // el_0: 60 % under "Submit"
      ax("ax_11", "button", "  ", 100, 200, 100, 50),           // blank name, 59 % under "Almost"
      ax("ax_12", "button", std::nullopt, 100, 300, 200, 100),  // big, under "Nested"
      ax("ax_13", "button", std::nullopt, 110, 310, 100, 50),   // small, inside ax_12, later in id order
      ax("ax_14", "link", std::nullopt, 400, 100, 100, 50),     // equal areas under "Twin": the first wins
      ax("ax_15", "link", std::nullopt, 450, 100, 100, 50),
      ax("ax_16", "heading", std::nullopt, 600, 300, 100, 50),  // not interactive
      ax("ax_17", "button", std::nullopt, 700, 300, 100, 50),   // disabled
      ax("ax_18", "heading", "Welcome", 10, 10, 100, 20),
  });
  // Counted from the end, since `long_page` puts its own nodes in front: this is ax_17, the last
  // but one. A node appended after it would move the flag to another node.
  nodes[nodes.size() - 2].disabled = true;

  // The share is measured on the text's box: "Nested" fills just 30 % of ax_13 but lies wholly
  // inside it, and so names it. "Submit" spans x = 140 to 240 and the button ends at 200, so 60 of
  // 100 units lie on it, which is just enough; "Almost" starts one unit later and stays below.
  // When several controls qualify, the smallest wins.
  auto recognizer = std::make_shared<ScriptedRecognizer>(std::vector<Observation>{
      observed("Submit", 140, 100, 100, 50, 1024, 512, 0.6f),
      observed("Almost", 141, 200, 100, 50),
      observed("Nested", 120, 315, 50, 30),
      observed("Twin", 450, 100, 50, 50),
      observed("Over heading", 600, 300, 100, 50),
      observed("Over disabled", 700, 300, 100, 50),
      observed("WELCOME", 900, 10, 50, 20),   // already a tree text: no span
      observed("Submit", 140, 400, 10, 10),   // seen by now: no span
      observed("  \t ", 100, 100, 100, 50),   // blank: dropped before the merge
      observed("Thin", 100, 100, 0, 50),      // zero width: dropped
      observed("Nan", 100, 100, 10, std::numeric_limits<double>::quiet_NaN()),
  });
  const PerceptionSnapshot s = perceive(nodes, png_header(1024, 512), recognizer);

  const auto& submit = element_of(s, "ax_10");
  EXPECT_EQ(submit.name, "Submit");
  // A fixed value for a merged name; the observation's own 0.6 doesn't pull it down.
  EXPECT_EQ(submit.confidence, 0.98f);
  EXPECT_EQ(submit.provenance, (std::vector<PerceptionSource>{PerceptionSource::AccessibilityTree, PerceptionSource::Ocr}));
  // A failed match leaves the blank name as it was, neither trimmed nor cleared.
  EXPECT_EQ(element_of(s, "ax_11").name, "  ");
  EXPECT_EQ(element_of(s, "ax_11").provenance.size(), 1u);
  EXPECT_EQ(element_of(s, "ax_12").name, std::nullopt);
  EXPECT_EQ(element_of(s, "ax_13").name, "Nested");
  EXPECT_EQ(element_of(s, "ax_14").name, "Twin");
  EXPECT_EQ(element_of(s, "ax_15").name, std::nullopt);
  EXPECT_EQ(element_of(s, "ax_16").name, std::nullopt);
  EXPECT_EQ(element_of(s, "ax_17").name, std::nullopt);

  std::vector<std::string> added;
  for (const auto& t : ocr_spans(s)) added.push_back(t.text);
  // Texts that named a control don't appear again as spans. Those that found no control do, in the
  // order in which they were observed, including the ones over the heading and the disabled
  // button.
  EXPECT_EQ(added, (std::vector<std::string>{"Almost", "Over heading", "Over disabled"}));
  // Exact comparison works because 1024 and 512 are powers of two: turning the box into fractions
  // and back loses nothing.
  EXPECT_EQ(ocr_spans(s)[0], (TextSpan{"Almost", 141, 200, 100, 50, 0.75f, true}));
  // Ids and order survive the merge, and the fingerprint sees the merged names.
  EXPECT_EQ(s.elements[0].node_id, "ax_10");
  EXPECT_EQ(s.elements[0].id, "el_0");
  EXPECT_EQ(s.fingerprint, page_fingerprint(s));
  // Without a screenshot the buttons stay unnamed, so the two hashes differ.
  EXPECT_NE(s.fingerprint, perceive(nodes).fingerprint);
}

// Naming a control is tried before the check for known texts. In the opposite order "Next" would
// be discarded as a repeat of the heading, and the button would stay unnamed.
TEST(PerceptionRecognition, ALabelIsGivenEvenWhenItsTextIsKnownAndOnlyOnce) {
  const std::vector<AxNode> nodes = {
      ax("ax_0", "heading", "Next", 10, 10, 100, 20),
      ax("ax_1", "button", std::nullopt, 100, 100, 100, 50),
  };
  auto recognizer = std::make_shared<ScriptedRecognizer>(std::vector<Observation>{
      observed(" Next ", 100, 100, 100, 50),
      observed("Again", 100, 100, 100, 50),  // the button is named now: a span instead
  });
  const PerceptionSnapshot s = perceive(nodes, png_header(1024, 512), recognizer);
  // The blanks around the observed text are trimmed before it becomes the name.
  EXPECT_EQ(element_of(s, "ax_1").name, "Next");
  EXPECT_EQ(element_of(s, "ax_1").icon, std::nullopt);  // icons come from the tree's name only
  ASSERT_EQ(ocr_spans(s).size(), 1u);
  EXPECT_EQ(ocr_spans(s)[0].text, "Again");
}

TEST(PerceptionRecognition, UnorderedBoxesNeitherBreakNorMisleadTheMerge) {
  // The right edge of ax_1 is minus infinity plus infinity, which is NaN, so this box can't be
  // compared any more than ax_0 can. ax_3 starts at a finite x and merely never ends, so it can
  // still contain a text.
  const std::vector<AxNode> nodes = {
      ax("ax_0", "button", std::nullopt, kNaN, 100, 100, 50),
      ax("ax_1", "button", std::nullopt, -kInf, 100, kInf, 50),
      ax("ax_2", "button", std::nullopt, 300, 200, 100, 50),
      ax("ax_3", "button", std::nullopt, 10, 400, kInf, 50),
  };
  // "Endless" overlaps the endless button without limit, but its own area is infinite too, so no
  // share can be worked out and it names nothing.
  auto recognizer = std::make_shared<ScriptedRecognizer>(std::vector<Observation>{
      observed("Nowhere", 100, 100, 100, 50),             // only over the boxes that do not compare
      Observation{"Endless", 0.5f, 0.1, 0.1, kInf, 0.1},  // an infinite box covers nothing
      Observation{"Lost", 0.5f, 0.1, kNaN, 0.1, 0.1},
      observed("Fine", 300, 200, 100, 50),
      observed("Wide", 500, 400, 100, 50),  // inside the endless button
  });
  const PerceptionSnapshot s = perceive(nodes, png_header(1024, 512), recognizer);
  EXPECT_EQ(element_of(s, "ax_0").name, std::nullopt);
  EXPECT_EQ(element_of(s, "ax_1").name, std::nullopt);
  EXPECT_EQ(element_of(s, "ax_2").name, "Fine");
  // The share is taken of the finite text box, 100 x 50, which lies wholly inside; the infinite
  // width of the button does no harm.
  EXPECT_EQ(element_of(s, "ax_3").name, "Wide");
  std::vector<std::string> added;
  for (const auto& t : ocr_spans(s)) added.push_back(t.text);
  // "Lost" has a NaN position but valid sizes, so it is kept as a span, whereas the NaN height in
  // the test before got its text dropped.
  EXPECT_EQ(added, (std::vector<std::string>{"Nowhere", "Endless", "Lost"}));
  EXPECT_EQ(s.fingerprint.size(), 64u);
}

TEST(PerceptionRecognition, TheScreenshotGoesThroughAnOwnerOnlyFileThatIsAlwaysRemoved) {
  kiv::testing::TempDir tmp;
  kiv::testing::ScopedEnv env;
  // Points temporary files at an empty directory of this test, so the place of the file can be
  // checked and a leftover would be seen.
  env.set("TMPDIR", tmp.path().string());
  std::vector<std::uint8_t> png = png_header(1024, 512);
  // Bytes that text handling would spoil: a zero would end a C string early, and 0xFF is not valid
  // UTF-8. The recogniser must see them unchanged.
  png.insert(png.end(), {0, 1, 2, 0xFF});

  enum class Outcome { Success, Failure, Crash };
  for (Outcome outcome : {Outcome::Success, Outcome::Failure, Outcome::Crash}) {
    // A new one for each outcome, so the recorded calls belong to this round only.
    auto recognizer = std::make_shared<ScriptedRecognizer>();
    if (outcome == Outcome::Failure) recognizer->fail_with("vision request failed: boom");
    recognizer->throws = outcome == Outcome::Crash;
    // Must return normally even when the recogniser throws; an exception that got through would
    // end the test here.
    perceive({}, png, recognizer);
    const auto calls = recognizer->calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::filesystem::path path = calls[0].path;
    EXPECT_EQ(path.parent_path(), tmp.path());
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6}\.png)"))) << path;
    // Existence, mode and content were recorded inside the call, the only moment at which the file
    // can be looked at: it is gone once `perceive` returns.
    EXPECT_TRUE(calls[0].existed);
    // Read and write for the owner and nothing else. The recorded mode includes the set-id and
    // sticky bits, so these must be clear as well.
    EXPECT_EQ(calls[0].mode, 0600u);
    EXPECT_EQ(calls[0].content, std::string(png.begin(), png.end()));
    EXPECT_EQ(calls[0].options, (OcrOptions{true, {}, true, 0.0f}));
    // Checked after each outcome, since removal has to happen on the error and exception paths
    // too.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "left behind after " << static_cast<int>(outcome);
  }
}

TEST(PerceptionRecognition, SkippedSilentlyOrLoggedAsTheCaseMayBe) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> screenshot;
    bool attached;
    bool available;
    std::optional<std::string> fail_with;
    bool crash;
    std::string temp_dir;  // "" keeps the test's own
    bool called;
    // Unset means that nothing may be logged; `error` is read only when this is set.
    std::optional<std::string> message;
    std::optional<std::string> error;  // exact, or the start of it for "temp file: "
  };
  const std::vector<std::uint8_t> png = png_header(1024, 512);
  // The first three cases are ordinary states and stay silent; the others are logged. The
  // cut-short header ends after 20 bytes: 16 up to the chunk name plus the width, with the height
  // missing. A reported failure gets the prefix "ocr: ", while an exception has its own message
  // and its bare text. Without a temporary directory the recogniser isn't called, as the file has
  // to exist first.
  const Case cases[] = {
      {"no recogniser", png, false, true, {}, false, "", false, {}, {}},
      {"recogniser unavailable", png, true, false, {}, false, "", false, {}, {}},
      {"empty screenshot", {}, true, true, {}, false, "", false, {}, {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       true, true, {}, false, "", false, "OCR augmentation skipped", "screenshot: unreadable PNG header"},
      {"cut-short header", std::vector<std::uint8_t>(png.begin(), png.begin() + 20), true, true, {}, false, "", false,
       "OCR augmentation skipped", "screenshot: unreadable PNG header"},
      {"zero width", png_header(0, 512), true, true, {}, false, "", false, "OCR augmentation skipped",
       "screenshot: unreadable PNG header"},
      {"recogniser fails", png, true, true, "vision request failed: boom", false, "", true, "OCR augmentation skipped",
       "ocr: vision request failed: boom"},
      {"recogniser crashes", png, true, true, {}, true, "", true, "OCR task join failed", "recogniser crashed"},
      {"no temporary directory", png, true, true, {}, false, "/nonexistent/kiv-perception", false,
       "OCR augmentation skipped", "temp file: "},
  };
  // An unnamed button exactly under the scripted "Go": if the text were merged after all, the
  // button would be named and the fingerprint would change. Without such a target the comparison
  // below would prove little.
  const std::vector<AxNode> nodes = {ax("ax_0", "button", std::nullopt, 100, 100, 100, 50)};
  const std::string tree_alone = perceive(nodes).fingerprint;
  for (const Case& c : cases) {
    kiv::testing::TempDir tmp;
    kiv::testing::ScopedEnv env;
    env.set("TMPDIR", c.temp_dir.empty() ? tmp.path().string() : c.temp_dir);
    // Installed before `perceive` runs, so that events logged on the way are captured, and new for
    // each case, so that none carry over.
    auto capture = std::make_shared<diag::CaptureCollector>();
    diag::ScopedCollector installed(capture);
    auto recognizer = std::make_shared<ScriptedRecognizer>(std::vector<Observation>{observed("Go", 100, 100, 100, 50)});
    recognizer->is_available = c.available;
    recognizer->throws = c.crash;
    if (c.fail_with) recognizer->fail_with(*c.fail_with);
    // The test keeps its own pointer even when none is passed in, so it can still ask whether a
    // call was made.
    const PerceptionSnapshot s = perceive(nodes, c.screenshot, c.attached ? recognizer : nullptr);

    EXPECT_EQ(!recognizer->calls().empty(), c.called) << c.what;
    EXPECT_EQ(s.fingerprint, tree_alone) << c.what;  // the snapshot is the tree's alone
    const auto events = capture->events_of(kPerceptionTarget);
    if (!c.message) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    // Stops the test on a mismatch, since `events[0]` is read next.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].level, diag::Level::debug);
    EXPECT_EQ(events[0].message, *c.message) << c.what;
    const std::string error = events[0].field_text("error").value_or("<none>");
    // An expectation ending in ": " is a prefix. The system's reason follows it and its wording
    // differs between platforms, so the test only asks that there is one.
    if (c.error->ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(*c.error) && error.size() > c.error->size()) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, *c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace kiv::browser
