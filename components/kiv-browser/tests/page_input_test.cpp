// The accessibility tree and the input operations against the scripted DevTools endpoint: node
// lists as the browser sends them, the element-id cache, the exact input frames, and the two
// tree conditions of wait_for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/browser/browse_interpreter.hpp"
#include "kiv/browser/browse_script.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/browser/perception.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_devtools.hpp"
#include "stand_in_session.hpp"

namespace kiv::browser {
namespace page_input_test {

using json::Value;
using kiv::testing::DevToolsAnswer;
using namespace std::chrono_literals;

// One protocol node: id, role value, name value, backend DOM node, child ids.
struct ProtocolNode {
  std::string node_id;
  Value role;  // the role's "value"; null: no role at all
  Value name;  // the name's "value"; null: no name
  std::optional<std::int64_t> backend;
  std::vector<std::string> children;
  bool ignored = false;
  Value value;  // the value's "value"; null: none
};

Value node_list(const std::vector<ProtocolNode>& nodes) {
  Value list = Value::array();
  for (const ProtocolNode& n : nodes) {
    Value node = Value::object({{"nodeId", n.node_id}, {"ignored", n.ignored}});
    if (!n.role.is_null()) node.set("role", Value::object({{"type", "role"}, {"value", n.role}}));
    if (!n.name.is_null()) node.set("name", Value::object({{"type", "computedString"}, {"value", n.name}}));
    if (!n.value.is_null()) node.set("value", Value::object({{"type", "string"}, {"value", n.value}}));
    if (n.backend) node.set("backendDOMNodeId", Value::from_i64(*n.backend));
    if (!n.children.empty()) {
      Value ids = Value::array();
      for (const auto& c : n.children) ids.push_back(c);
      node.set("childIds", std::move(ids));
    }
    list.push_back(std::move(node));
  }
  return Value::object({{"nodes", std::move(list)}});
}

Value quad_reply(std::vector<double> quad) {
  Value content = Value::array();
  for (double q : quad) content.push_back(q);
  return Value::object({{"model", Value::object({{"content", std::move(content)}, {"width", 0}, {"height", 0}})}});
}

// Box models by backend node id; an id not listed fails as the browser does.
void answer_boxes(kiv::testing::FakeDevTools& endpoint, std::map<std::int64_t, Value> boxes) {
  endpoint.respond("DOM.getBoxModel", [boxes = std::move(boxes)](const Value& params) {
    const auto id = params["backendNodeId"].get_i64();
    auto it = id ? boxes.find(*id) : boxes.end();
    if (it == boxes.end()) return DevToolsAnswer::error("No node found for given backend id");
    return DevToolsAnswer::with_result(it->second);
  });
}

AxNode ax(std::string id, std::string role, std::optional<std::string> name, std::vector<std::string> children,
          double x = 0, double y = 0, double width = 0, double height = 0) {
  AxNode node;
  node.id = std::move(id);
  node.role = std::move(role);
  node.name = std::move(name);
  node.children = std::move(children);
  node.x = x;
  node.y = y;
  node.width = width;
  node.height = height;
  return node;
}

// The browser's tree with the cases that matter: an ignored first node, protocol ids that differ
// from positions, an ignored node between a parent and its child, a child id the reply lacks, a
// role that is a number, an empty name, no DOM node, a failed and a short box, a reversed quad.
std::vector<ProtocolNode> sample_tree() {
  return {
      {"1", "none", Value(), 1, {"3"}, true},
      {"3", "RootWebArea", "Start page", 10, {"5", "4", "99", "7"}},
      {"5", 5, "", 11, {}, false, "typed text"},
      {"4", "button", "OK", std::nullopt, {}},
      {"7", "none", Value(), 14, {"8"}, true},
      {"8", "StaticText", "deep", 12, {}},
      {"9", Value(), "no role", 13, {}},
  };
}

std::vector<AxNode> sample_expected() {
  std::vector<AxNode> out = {
      ax("ax_1", "RootWebArea", "Start page", {"ax_2", "ax_3", "ax_5"}, 8, 16, 100, 50),
      ax("ax_2", "unknown", std::nullopt, {}),
      ax("ax_3", "button", "OK", {}),
      ax("ax_5", "StaticText", "deep", {}),
      ax("ax_6", "unknown", "no role", {}, 10, 0, 0, 20),
  };
  out[1].value = "typed text";
  return out;
}

std::map<std::int64_t, Value> sample_boxes() {
  return {{10, quad_reply({8, 16, 108, 16, 108, 66, 8, 66})},
          {12, quad_reply({1, 2, 3})},
          {13, quad_reply({10, 0, 0, 0, 0, 20, 10, 20})},
          {14, quad_reply({0, 0, 1, 0, 1, 1, 0, 1})}};
}

std::vector<std::int64_t> queried_backends(const kiv::testing::FakeDevTools& endpoint) {
  std::vector<std::int64_t> out;
  for (const auto& frame : endpoint.frames_for("DOM.getBoxModel")) {
    EXPECT_EQ(frame.params.size(), 1u) << frame.text;  // the backend node id and nothing else
    out.push_back(frame.params["backendNodeId"].get_i64().value_or(-1));
  }
  return out;
}

class PageInputTest : public StandInSessionTest {};

TEST_F(PageInputTest, TreeNodesIdsBoxesAndCacheAreTheSameOneByOneAndManyInFlight) {
  answer_boxes(endpoint_, sample_boxes());
  DevToolsAnswer tree = DevToolsAnswer::with_result(node_list(sample_tree()));
  tree.repeat = true;
  endpoint_.script("Accessibility.getFullAXTree", tree);
  for (std::size_t in_flight : {1u, 32u}) {
    SCOPED_TRACE(in_flight);
    settings_.box_queries_in_flight = in_flight;
    auto session = open();
    ASSERT_TRUE(session);
    const auto before = endpoint_.frames_for("DOM.getBoxModel").size();
    auto nodes = kiv::testing::run(session->get_accessibility_tree());
    ASSERT_TRUE(nodes) << nodes.error().text();
    EXPECT_EQ(nodes.value(), sample_expected());

    // Only nodes of the list with a DOM node are boxed; one by one they go in node order.
    auto queried = queried_backends(endpoint_);
    queried.erase(queried.begin(), queried.begin() + static_cast<std::ptrdiff_t>(before));
    if (in_flight == 1) {
      EXPECT_EQ(queried, (std::vector<std::int64_t>{10, 11, 12, 13}));
    } else {
      std::sort(queried.begin(), queried.end());
      EXPECT_EQ(queried, (std::vector<std::int64_t>{10, 11, 12, 13}));
    }

    // The cache holds exactly the listed nodes with a DOM node.
    for (auto [id, backend] : std::vector<std::pair<const char*, std::int64_t>>{{"ax_1", 10}, {"ax_2", 11}, {"ax_5", 12}, {"ax_6", 13}}) {
      auto resolved = session->resolve_backend_node_id(id);
      ASSERT_TRUE(resolved) << id;
      EXPECT_EQ(resolved.value(), backend);
    }
    for (const char* id : {"ax_0", "ax_3", "ax_4", "AX_1", "ax_1 "}) {
      auto resolved = session->resolve_backend_node_id(id);
      ASSERT_FALSE(resolved) << id;
      EXPECT_EQ(resolved.error().text(), fmt::format("Element not found: No cached BackendNodeId for '{}'. Call get_accessibility_tree() first.", id));
    }
  }
}

TEST_F(PageInputTest, ManyBoxesInFlightGiveTheSequentialResult) {
  // A page of 120 nodes under one root, every fifth without a DOM node: 96 box queries, three
  // full windows of 32 in flight.
  constexpr int kNodes = 120;
  std::vector<ProtocolNode> nodes = {{"root", "RootWebArea", "page", 1000, {}}};
  std::map<std::int64_t, Value> boxes;
  for (int i = 1; i <= kNodes; ++i) {
    ProtocolNode n{"n" + std::to_string(i), "button", "b" + std::to_string(i), std::nullopt, {}};
    if (i % 5 != 0) {
      n.backend = i;
      boxes.emplace(i, quad_reply({double(i), double(2 * i), double(i + 7), double(2 * i), double(i + 7),
                                   double(2 * i + 3), double(i), double(2 * i + 3)}));
    }
    nodes[0].children.push_back(n.node_id);
    nodes.push_back(std::move(n));
  }
  answer_boxes(endpoint_, boxes);
  DevToolsAnswer tree = DevToolsAnswer::with_result(node_list(nodes));
  tree.repeat = true;
  endpoint_.script("Accessibility.getFullAXTree", tree);

  std::vector<std::vector<AxNode>> results;
  std::vector<std::vector<BrowserResult<std::int64_t>>> caches;
  for (std::size_t in_flight : {1u, 32u}) {
    settings_.box_queries_in_flight = in_flight;
    auto session = open();
    ASSERT_TRUE(session);
    auto read = kiv::testing::run(session->get_accessibility_tree());
    ASSERT_TRUE(read) << read.error().text();
    results.push_back(read.value());
    std::vector<BrowserResult<std::int64_t>> cache;
    for (int i = 0; i <= kNodes + 1; ++i) cache.push_back(session->resolve_backend_node_id("ax_" + std::to_string(i)));
    caches.push_back(std::move(cache));
  }
  ASSERT_EQ(results[0].size(), static_cast<std::size_t>(kNodes + 1));
  EXPECT_EQ(results[0][7].width, 7.0);
  EXPECT_EQ(results[0][7].height, 3.0);
  EXPECT_EQ(results[0], results[1]);
  for (std::size_t i = 0; i < caches[0].size(); ++i) {
    EXPECT_EQ(caches[0][i].ok(), caches[1][i].ok()) << i;
    if (caches[0][i] && caches[1][i]) {
      EXPECT_EQ(caches[0][i].value(), caches[1][i].value());
    }
  }
}

TEST_F(PageInputTest, EachTreeReplacesTheCacheAndAFailedReadKeepsIt) {
  auto session = open();
  ASSERT_TRUE(session);
  endpoint_.script("Accessibility.getFullAXTree",
                   DevToolsAnswer::with_result(node_list({{"a", "button", "first", 21, {}}, {"b", "link", "second", 22, {}}})));
  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::with_result(node_list({{"c", "button", "only", 31, {}}})));
  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::error("Cannot find context"));
  ASSERT_TRUE(kiv::testing::run(session->get_accessibility_tree()));
  EXPECT_EQ(session->resolve_backend_node_id("ax_1").value(), 22);
  ASSERT_TRUE(kiv::testing::run(session->get_accessibility_tree()));
  EXPECT_EQ(session->resolve_backend_node_id("ax_0").value(), 31);  // the same position, a new node
  EXPECT_FALSE(session->resolve_backend_node_id("ax_1"));

  auto failed = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Accessibility tree extraction failed: Cannot find context");
  EXPECT_EQ(session->resolve_backend_node_id("ax_0").value(), 31);

  // An empty list empties the cache; a reply without a list is a failure.
  endpoint_.script("Accessibility.getFullAXTree",
                   DevToolsAnswer::with_result(node_list({})));
  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::with_result(Value::object()));
  ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/tree")));
  auto empty = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty.value().empty());
  EXPECT_FALSE(session->resolve_backend_node_id("ax_0"));
  auto malformed = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, BrowserError::Kind::AccessibilityTreeFailed);

  // After closing, the cache still answers; the page operations fail at the guard.
  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::with_result(node_list({{"c", "button", "only", 31, {}}})));
  ASSERT_TRUE(kiv::testing::run(session->get_accessibility_tree()));
  kiv::testing::run(session->close_browser());
  EXPECT_EQ(session->resolve_backend_node_id("ax_0").value(), 31);
  const std::string closed = "Browser not available: Page closed";
  EXPECT_EQ(kiv::testing::run(session->get_accessibility_tree()).error().text(), closed);
  EXPECT_EQ(kiv::testing::run(session->click_element("ax_0")).error().text(), closed);
  EXPECT_EQ(kiv::testing::run(session->type_into_element("ax_0", "x")).error().text(), closed);
  EXPECT_EQ(kiv::testing::run(session->press_key("Enter", {})).error().text(), closed);
  EXPECT_EQ(kiv::testing::run(session->scroll_by(10)).error().text(), closed);
}

// The params of the frames sent for `method`.
std::vector<Value> sent(const kiv::testing::FakeDevTools& endpoint, const std::string& method) {
  std::vector<Value> out;
  for (const auto& frame : endpoint.frames_for(method)) {
    EXPECT_EQ(frame.session, "session-1") << frame.text;
    out.push_back(frame.params);
  }
  return out;
}

TEST_F(PageInputTest, ClickLandsAtTheQuadCentreAndFailuresStopIt) {
  auto session = open();
  ASSERT_TRUE(session);
  // Before any tree read every id is unknown, and nothing is sent.
  auto early = kiv::testing::run(session->click_element("ax_1"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "Element not found: No cached BackendNodeId for 'ax_1'. Call get_accessibility_tree() first.");
  EXPECT_TRUE(endpoint_.frames_for("DOM.getBoxModel").empty());

  endpoint_.script("Accessibility.getFullAXTree",
                   DevToolsAnswer::with_result(node_list({{"r", "RootWebArea", "p", 1, {"b"}},
                                                          {"b", "button", "Go", 20, {}},
                                                          {"s", "StaticText", "flat", 21, {}},
                                                          {"g", "generic", Value(), 22, {}}})));
  answer_boxes(endpoint_, {{20, quad_reply({0, 0, 10, 0, 10, 20, 0, 20})}, {21, quad_reply({})}});
  ASSERT_TRUE(kiv::testing::run(session->get_accessibility_tree()));

  ASSERT_TRUE(kiv::testing::run(session->click_element("ax_1")));
  const std::vector<Value> expected = {
      Value::object({{"type", "mousePressed"}, {"x", 5.0}, {"y", 10.0}, {"button", "left"}, {"clickCount", 1}}),
      Value::object({{"type", "mouseReleased"}, {"x", 5.0}, {"y", 10.0}, {"button", "left"}, {"clickCount", 1}}),
  };
  EXPECT_EQ(sent(endpoint_, "Input.dispatchMouseEvent"), expected);
  EXPECT_EQ(sent(endpoint_, "DOM.getBoxModel").back(), Value::object({{"backendNodeId", 20}}));

  struct Case {
    const char* id;
    const char* error;
  };
  endpoint_.script("Input.dispatchMouseEvent", DevToolsAnswer::error("Failed to dispatch"));
  for (const Case& c : {Case{"ax_2", "Platform internal error: Content quad has fewer than 8 values"},
                        Case{"ax_3", "Element not found: DOM.getBoxModel failed: No node found for given backend id"},
                        Case{"ax_1", "Input injection failed: Failed to dispatch"}}) {
    SCOPED_TRACE(c.id);
    auto clicked = kiv::testing::run(session->click_element(c.id));
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error().text(), c.error);
  }
  // The press failed: no release followed it.
  const auto mouse = sent(endpoint_, "Input.dispatchMouseEvent");
  ASSERT_EQ(mouse.size(), 3u);
  EXPECT_EQ(mouse[2]["type"], Value("mousePressed"));
}

TEST_F(PageInputTest, TypingSendsOneCharEventPerCharacterAfterFocus) {
  auto session = open();
  ASSERT_TRUE(session);
  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::with_result(node_list({{"i", "textbox", "Field", 40, {}}})));
  ASSERT_TRUE(kiv::testing::run(session->get_accessibility_tree()));

  ASSERT_TRUE(kiv::testing::run(session->type_into_element("ax_0", "é7")));
  EXPECT_EQ(sent(endpoint_, "DOM.focus"), std::vector<Value>{Value::object({{"backendNodeId", 40}})});
  const std::vector<Value> chars = {Value::object({{"type", "char"}, {"text", "é"}}),
                                    Value::object({{"type", "char"}, {"text", "7"}})};
  EXPECT_EQ(sent(endpoint_, "Input.dispatchKeyEvent"), chars);

  // Characters outside the basic plane go whole; an empty text sends nothing after the focus.
  ASSERT_TRUE(kiv::testing::run(session->type_into_element("ax_0", "\xF0\x9F\x98\x80")));
  ASSERT_TRUE(kiv::testing::run(session->type_into_element("ax_0", "")));
  auto keys = sent(endpoint_, "Input.dispatchKeyEvent");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2]["text"], Value("\xF0\x9F\x98\x80"));
  EXPECT_EQ(sent(endpoint_, "DOM.focus").size(), 3u);

  // A failed focus types nothing; a failed character stops the rest.
  endpoint_.script("DOM.focus", DevToolsAnswer::error("Element is not focusable"));
  auto unfocused = kiv::testing::run(session->type_into_element("ax_0", "abc"));
  ASSERT_FALSE(unfocused);
  EXPECT_EQ(unfocused.error().text(), "Input injection failed: DOM.focus failed: Element is not focusable");
  EXPECT_EQ(sent(endpoint_, "Input.dispatchKeyEvent").size(), 3u);

  endpoint_.script("Input.dispatchKeyEvent", DevToolsAnswer::with_result(Value::object()));
  endpoint_.script("Input.dispatchKeyEvent", DevToolsAnswer::error("Invalid parameters"));
  auto stopped = kiv::testing::run(session->type_into_element("ax_0", "abcd"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Input injection failed: Invalid parameters");
  EXPECT_EQ(sent(endpoint_, "Input.dispatchKeyEvent").size(), 5u);
}

TEST_F(PageInputTest, KeysCarryTheModifierBitsAndScrollingHitsTheWindowCentre) {
  auto session = open();
  ASSERT_TRUE(session);
  // As a script names them: an unknown name is dropped, the key is still pressed.
  ASSERT_TRUE(kiv::testing::run(session->press_key("Enter", key_modifiers({"ctrl", "Shift", "hyper"}))));
  const std::vector<Value> expected = {Value::object({{"type", "keyDown"}, {"key", "Enter"}, {"modifiers", 10}}),
                                       Value::object({{"type", "keyUp"}, {"key", "Enter"}, {"modifiers", 10}})};
  EXPECT_EQ(sent(endpoint_, "Input.dispatchKeyEvent"), expected);

  ASSERT_TRUE(kiv::testing::run(session->press_key("a", {KeyModifier::Meta, KeyModifier::Alt, KeyModifier::Meta})));
  EXPECT_EQ(sent(endpoint_, "Input.dispatchKeyEvent").back()["modifiers"], Value(5));

  endpoint_.script("Input.dispatchKeyEvent", DevToolsAnswer::error("Invalid key"));
  auto failed = kiv::testing::run(session->press_key("NoSuchKey", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Input injection failed: Invalid key");
  auto keys = sent(endpoint_, "Input.dispatchKeyEvent");
  ASSERT_EQ(keys.size(), 5u);  // the failed key-down and no key-up
  EXPECT_EQ(keys[4], Value::object({{"type", "keyDown"}, {"key", "NoSuchKey"}, {"modifiers", 0}}));

  ASSERT_TRUE(kiv::testing::run(session->scroll_by(-300)));
  EXPECT_EQ(sent(endpoint_, "Input.dispatchMouseEvent"),
            std::vector<Value>{Value::object(
                {{"type", "mouseWheel"}, {"x", 640.0}, {"y", 360.0}, {"deltaX", 0.0}, {"deltaY", -300.0}})});
  endpoint_.script("Input.dispatchMouseEvent", DevToolsAnswer::error("Failed to dispatch"));
  EXPECT_EQ(kiv::testing::run(session->scroll_by(1)).error().text(), "Input injection failed: Failed to dispatch");
}

TEST_F(PageInputTest, TreeConditionsCompareInLowerCaseAndPollUntilTheDeadline) {
  auto session = open();
  ASSERT_TRUE(session);
  // The tree the endpoint answers with, replaced by the test as it goes.
  auto mu = std::make_shared<std::mutex>();
  auto tree = std::make_shared<DevToolsAnswer>(DevToolsAnswer::with_result(
      node_list({{"r", "RootWebArea", Value(), 1, {"h", "b"}}, {"h", "heading", "ÜBER UNS", 2, {}}, {"b", "button", "Send now", 3, {}}})));
  endpoint_.respond("Accessibility.getFullAXTree", [mu, tree](const Value&) {
    std::lock_guard lock(*mu);
    return *tree;
  });
  struct Case {
    const char* name;
    WaitCondition condition;
    bool met;
  };
  const std::vector<Case> cases = {
      {"text, other case", WaitCondition::a11y_contains_text("über"), true},
      {"empty text", WaitCondition::a11y_contains_text(""), true},
      {"absent text", WaitCondition::a11y_contains_text("impressum"), false},
      {"name", WaitCondition::element_with_name("send"), true},
      {"name and role in other case", WaitCondition::element_with_name("SEND", "Button"), true},
      {"name of another role", WaitCondition::element_with_name("send", "link"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reads = endpoint_.frames_for("Accessibility.getFullAXTree").size();
    const auto started = std::chrono::steady_clock::now();
    auto met = kiv::testing::run(session->wait_for(c.condition, 250));
    ASSERT_TRUE(met) << met.error().text();
    EXPECT_EQ(met.value(), c.met);
    const auto polls = endpoint_.frames_for("Accessibility.getFullAXTree").size() - reads;
    if (c.met) {
      EXPECT_EQ(polls, 1u);  // met at the first check
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
      EXPECT_GE(polls, 2u);  // a fresh tree on every poll
    }
  }

  // Without any named node not even the empty text is met.
  {
    std::lock_guard lock(*mu);
    *tree = DevToolsAnswer::with_result(node_list({{"r", "RootWebArea", "", 1, {}}}));
  }
  auto unnamed = kiv::testing::run(session->wait_for(WaitCondition::a11y_contains_text(""), 0));
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  EXPECT_FALSE(unnamed.value());

  // A node that appears while the wait polls is found; a failed read ends the wait.
  auto waiting = kiv::testing::start(session->wait_for(WaitCondition::element_with_name("later", "link"), 10'000));
  ASSERT_TRUE(kiv::testing::eventually([&] { return endpoint_.frames_for("Accessibility.getFullAXTree").size() >= 2; }));
  {
    std::lock_guard lock(*mu);
    *tree = DevToolsAnswer::with_result(node_list({{"l", "link", "Comes later", 1, {}}}));
  }
  ASSERT_EQ(waiting.wait_for(kiv::testing::kSoon), std::future_status::ready);
  auto appeared = waiting.get();
  ASSERT_TRUE(appeared) << appeared.error().text();
  EXPECT_TRUE(appeared.value());
  EXPECT_EQ(session->resolve_backend_node_id("ax_0").value(), 1);  // the wait's tree is the cache

  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::error("Cannot find context"));
  auto failed = kiv::testing::run(session->wait_for(WaitCondition::element_with_name("send"), 10'000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Accessibility tree extraction failed: Cannot find context");
}

TEST_F(PageInputTest, EveryShapeOfBoxModelResultGivesTheBoxOfItsContentQuadOrNone) {
  // One button per result; the box is the first 8 numbers of model.content, or none.
  struct Case {
    const char* name;
    const char* result;
    bool boxed;
  };
  const std::vector<Case> cases = {
      {"integers and fractions", R"({"model":{"content":[1,2.5,9,2.5,9,7,1,7]}})", true},
      {"more than eight, anything after them",
       R"({"model":{"content":[1,2.5,9,2.5,9,7,1,7,"x",{"y":[]}],"border":[0,0,0,0,0,0,0,0]}})", true},
      {"other members before and after",
       R"({"a":{"model":{}},"model":{"width":[1],"content":[1,2.5,9,2.5,9,7,1,7],"z":null},"b":[{}]})", true},
      {"seven numbers", R"({"model":{"content":[1,2,3,4,5,6,7]}})", false},
      {"a text among the eight", R"({"model":{"content":[1,2,3,"4",5,6,7,8]}})", false},
      {"content not a list", R"({"model":{"content":{"0":1}}})", false},
      {"model not an object", R"({"model":[1,2,3,4,5,6,7,8]})", false},
      {"no model", R"({"content":[1,2.5,9,2.5,9,7,1,7]})", false},
  };
  std::vector<ProtocolNode> nodes = {{"root", "RootWebArea", "page", std::nullopt, {}}};
  std::map<std::int64_t, Value> boxes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto backend = static_cast<std::int64_t>(i + 1);
    nodes.push_back({"n" + std::to_string(i), "button", cases[i].name, backend, {}});
    nodes[0].children.push_back(nodes.back().node_id);
    boxes.emplace(backend, json::parse(cases[i].result));
  }
  answer_boxes(endpoint_, boxes);
  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::with_result(node_list(nodes)));
  auto session = open();
  ASSERT_TRUE(session);
  auto read = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read.value().size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const AxNode& node = read.value()[i + 1];
    EXPECT_EQ(node.x, cases[i].boxed ? 1 : 0);
    EXPECT_EQ(node.y, cases[i].boxed ? 2.5 : 0);
    EXPECT_EQ(node.width, cases[i].boxed ? 8 : 0);
    EXPECT_EQ(node.height, cases[i].boxed ? 4.5 : 0);
  }
}

TEST_F(PageInputTest, EveryShapeOfNodeMemberCountsAsTheParsedReplyWouldHoldIt) {
  // The last of repeated members counts; a member of another kind counts as absent.
  struct Case {
    const char* name;
    const char* result;
    std::vector<AxNode> nodes;
    std::vector<std::pair<const char*, std::int64_t>> cache;
  };
  const std::vector<Case> cases = {
      {"repeated members",
       R"({"nodes":[{"nodeId":"a","name":{"value":"x"},"role":{"value":"link"},"name":{"value":"y","value":"z"},)"
       R"("childIds":["b"],"childIds":["c"]},{"nodeId":"b"},{"nodeId":"c"}]})",
       {ax("ax_0", "link", "z", {"ax_2"}), ax("ax_1", "unknown", std::nullopt, {}), ax("ax_2", "unknown", std::nullopt, {})},
       {}},
      {"values of another kind",
       R"({"nodes":[{"nodeId":"a","role":"button","name":{"value":5},"value":{"value":"v","value":null},)"
       R"("ignored":"true","childIds":"b","backendDOMNodeId":3.5},{"nodeId":"b","ignored":1}]})",
       {ax("ax_0", "unknown", std::nullopt, {}), ax("ax_1", "unknown", std::nullopt, {})},
       {}},
      {"integer ids and nodes that are no objects",
       R"({"nodes":[null,{"nodeId":7,"childIds":[8,"9",null,{"x":1}],"backendDOMNodeId":-4},[1],{"nodeId":8},)"
       R"({"nodeId":"9","ignored":true,"ignored":false}]})",
       {ax("ax_0", "unknown", std::nullopt, {}), ax("ax_1", "unknown", std::nullopt, {"ax_3", "ax_4"}),
        ax("ax_2", "unknown", std::nullopt, {}), ax("ax_3", "unknown", std::nullopt, {}),
        ax("ax_4", "unknown", std::nullopt, {})},
       {{"ax_1", -4}}},
      {"the last node list", R"({"nodes":[{"nodeId":"a"}],"other":{"nodes":[]},"nodes":[{},{"nodeId":"b"}]})",
       {ax("ax_0", "unknown", std::nullopt, {}), ax("ax_1", "unknown", std::nullopt, {})},
       {}},
  };
  auto session = open();
  ASSERT_TRUE(session);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::with_result_text(c.result));
    auto read = kiv::testing::run(session->get_accessibility_tree());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value(), c.nodes);
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      const std::string id = fmt::format("ax_{}", i);
      auto it = std::find_if(c.cache.begin(), c.cache.end(), [&](const auto& entry) { return id == entry.first; });
      auto resolved = session->resolve_backend_node_id(id);
      EXPECT_EQ(resolved.ok(), it != c.cache.end()) << id;
      if (resolved && it != c.cache.end()) {
        EXPECT_EQ(resolved.value(), it->second);
      }
    }
  }
  // A last node list that is no list is none.
  endpoint_.script("Accessibility.getFullAXTree", DevToolsAnswer::with_result_text(R"({"nodes":[],"nodes":{}})"));
  auto malformed = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "Accessibility tree extraction failed: Malformed reply: no node list");
}

// The node list of a page whose root holds a chain of `depth` ignored nodes and then a text
// "after". Each link of the chain names the next one first (the last names a text "bottom");
// every `every` levels a link then names a button "level {k}" of its own, the first link and the
// root again (cycles) and an id the list lacks. Written as text: a deep list is large.
// Positions: 0 the root, 1 "after", 2 to depth + 1 the links, depth + 2 "bottom", then the
// buttons in level order. The root, "bottom" and the buttons have DOM nodes 1000 + their position.
std::string chain_tree(std::size_t depth, std::size_t every) {
  const std::size_t bottom = depth + 2;
  std::string out = R"({"nodes":[{"nodeId":"r","ignored":false,"role":{"type":"role","value":"RootWebArea"},)"
                    R"("name":{"type":"computedString","value":"deep page"},"backendDOMNodeId":1000,"childIds":["c1","after"]},)"
                    R"({"nodeId":"after","ignored":false,"role":{"type":"role","value":"StaticText"},)"
                    R"("name":{"type":"computedString","value":"after"},"childIds":[]})";
  out.reserve(60 * depth);
  for (std::size_t k = 1; k <= depth; ++k) {
    fmt::format_to(std::back_inserter(out), R"(,{{"nodeId":"c{}","ignored":true,"childIds":[)", k);
    if (k == depth) {
      out += R"("bottom")";
    } else {
      fmt::format_to(std::back_inserter(out), R"("c{}")", k + 1);
    }
    if (k % every == 0) fmt::format_to(std::back_inserter(out), R"(,"b{}","c1","r","gone")", k);
    out += "]}";
  }
  out += fmt::format(R"(,{{"nodeId":"bottom","ignored":false,"role":{{"type":"role","value":"StaticText"}},)"
                     R"("name":{{"type":"computedString","value":"bottom"}},"backendDOMNodeId":{}}})",
                     1000 + bottom);
  std::size_t at = bottom;
  for (std::size_t k = every; k <= depth; k += every) {
    out += fmt::format(R"(,{{"nodeId":"b{}","ignored":false,"role":{{"type":"role","value":"button"}},)"
                       R"("name":{{"type":"computedString","value":"level {}"}},"backendDOMNodeId":{}}})",
                       k, k, 1000 + ++at);
  }
  return out + "]}";
}

TEST_F(PageInputTest, AChainOfIgnoredNodesAsDeepAsTheListGivesTheShallowChainsResult) {
  // Each ignored link stands for its children in place: the deeper levels' nodes come first.
  // Shallow: 0 r, 1 after, 2-5 c1-c4, 6 bottom, 7 b2, 8 b4.
  struct Case {
    std::size_t depth;
    std::size_t every;
  };
  for (const Case c : {Case{4, 2}, Case{300'000, 50'000}}) {
    SCOPED_TRACE(c.depth);
    const std::size_t bottom = c.depth + 2;
    const std::size_t buttons = c.depth / c.every;
    std::vector<std::string> root_children = {fmt::format("ax_{}", bottom)};
    for (std::size_t j = buttons; j >= 1; --j) root_children.push_back(fmt::format("ax_{}", bottom + j));
    root_children.push_back("ax_1");
    if (c.depth == 4) {
      EXPECT_EQ(root_children, (std::vector<std::string>{"ax_6", "ax_8", "ax_7", "ax_1"}));
    }

    // Every node with a DOM node is a box of 40 x 10 at y = 20 x its DOM node's number.
    endpoint_.respond("DOM.getBoxModel", [](const Value& params) {
      const double y = 20.0 * static_cast<double>(params["backendNodeId"].get_i64().value_or(0) - 1000);
      return DevToolsAnswer::with_result(quad_reply({0, y, 40, y, 40, y + 10, 0, y + 10}));
    });
    endpoint_.respond("Accessibility.getFullAXTree", [text = chain_tree(c.depth, c.every)](const Value&) {
      return DevToolsAnswer::with_result_text(text);
    });
    settings_.command_timeout = 60s;  // a large reply, read under the sanitizers
    auto session = open();
    ASSERT_TRUE(session);

    // Read, perceived, rendered and acted on: the buttons in box order, el_0 the first level's.
    auto ops = parse_browse_script(R"({"operations":[{"op":"observe"},{"op":"click","element_id":"el_0"}]})").operations;
    const Value document = json::parse(kiv::testing::run(run_browse_script(session, std::move(ops), nullptr)));
    ASSERT_EQ(document["steps"].size(), 2u) << json::to_string(document);
    EXPECT_EQ(document["steps"][0]["status"], Value("ok")) << json::to_string(document);
    EXPECT_EQ(document["steps"][1]["status"], Value("ok")) << json::to_string(document);
    EXPECT_EQ(document["steps"][1]["data"]["resolved_to"], Value(fmt::format("ax_{}", bottom + 1)));
    const std::string* summary = document["steps"][0]["data"]["summary"].get_string();
    ASSERT_NE(summary, nullptr);
    std::string listed;
    for (std::size_t j = 1; j <= buttons; ++j) listed += fmt::format("[el_{}] button \"level {}\"\n", j - 1, j * c.every);
    EXPECT_NE(summary->find("\n## Interactive Elements\n" + listed), std::string::npos) << *summary;
    EXPECT_NE(summary->find("  (text) bottom\n"), std::string::npos) << *summary;

    // The elements: the buttons, then "bottom" and the root (the others have no box).
    const auto snapshot = kiv::testing::run(session->last_perception());
    ASSERT_TRUE(snapshot);
    std::vector<std::string> node_ids;
    for (const PerceivedElement& e : snapshot->elements) node_ids.push_back(e.node_id);
    std::vector<std::string> expected_ids;
    for (std::size_t j = 1; j <= buttons; ++j) expected_ids.push_back(fmt::format("ax_{}", bottom + j));
    expected_ids.push_back("ax_0");
    expected_ids.push_back(fmt::format("ax_{}", bottom));
    EXPECT_EQ(node_ids, expected_ids);
    ASSERT_EQ(snapshot->elements.size(), buttons + 2);
    EXPECT_EQ(snapshot->elements[buttons].children, root_children);
  }
}

}  // namespace
}  // namespace kiv::browser
