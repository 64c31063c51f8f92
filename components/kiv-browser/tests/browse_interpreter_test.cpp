// The browse-script interpreter on a scripted session.
#include "kiv/browser/browse_interpreter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/scripted_browse_session.hpp"

namespace kiv::browser {
namespace {

using testing::browse_node;
using testing::ops_of;
using testing::ScriptedSession;
using testing::without_durations;

class BrowseInterpreter : public ::testing::Test {
 protected:
  std::string run(std::string_view operations_json) {
    auto ops = ops_of(operations_json);
    return runtime_.block_on(run_browse_script(session_, std::move(ops), nullptr));
  }

  base::AsyncRuntime runtime_{base::AsyncRuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<ScriptedSession> session_ = std::make_shared<ScriptedSession>();
};

TEST_F(BrowseInterpreter, RunsEveryOperationInOrderAndWritesMembersInByteOrder) {
  const std::string document = run(R"([
    {"op":"navigate","url":"https://shop.test/cart"},
    {"op":"observe"},
    {"op":"click","element_id":"el_0"},
    {"op":"type","element_id":"ax_9","text":"two words"},
    {"op":"scroll","delta_y":-240},
    {"op":"keypress","key":"a","modifiers":["Shift","option","CMD"]},
    {"op":"wait","condition":"a11y_contains_text:Paid"},
    {"op":"set_cookies","cookies":[{"name":"a","value":"1","domain":"shop.test"},{"name":"b","value":"2","domain":"x.test"}]},
    {"op":"set_extra_headers","headers":{"X-B":"2","X-A":"1"}},
    {"op":"set_local_storage","origin":"https://shop.test","items":{}}
  ])");
  const auto parsed = json::parse(document);
  const std::string summary = *parsed["steps"][1]["data"]["summary"].get_string();
  EXPECT_NE(summary.find("[el_0] button \"Buy\""), std::string::npos) << summary;
  EXPECT_EQ(without_durations(document),
            R"({"steps":[)"
            R"({"data":{"url":"https://shop.test/cart"},"duration_ms":0,"error":null,"op":"navigate","status":"ok"},)"
            R"({"data":{"element_count":2,"summary":)" + json::write(json::Value(summary)) +
                R"(,"title":"Shop","url":"https://shop.test/cart"},"duration_ms":0,"error":null,"op":"observe","status":"ok"},)"
            R"({"data":{"element_id":"el_0","resolved_to":"ax_2"},"duration_ms":0,"error":null,"op":"click","status":"ok"},)"
            R"({"data":{"element_id":"ax_9","resolved_to":"ax_9"},"duration_ms":0,"error":null,"op":"type","status":"ok"},)"
            R"({"data":{"delta_y":-240},"duration_ms":0,"error":null,"op":"scroll","status":"ok"},)"
            R"({"data":{"key":"a","modifiers":["Shift","option","CMD"]},"duration_ms":0,"error":null,"op":"keypress","status":"ok"},)"
            R"({"data":{"condition":"a11y_contains_text:Paid","success":true},"duration_ms":0,"error":null,"op":"wait","status":"ok"},)"
            R"({"data":{"cookies_set":2},"duration_ms":0,"error":null,"op":"set_cookies","status":"ok"},)"
            R"({"data":{"headers_set":2},"duration_ms":0,"error":null,"op":"set_extra_headers","status":"ok"},)"
            R"({"data":{"items_set":0,"origin":"https://shop.test"},"duration_ms":0,"error":null,"op":"set_local_storage","status":"ok"}]})");
  // Only the modifiers that have a kind are pressed, in the order given.
  EXPECT_EQ(session_->last_modifiers(), (std::vector<KeyModifier>{KeyModifier::Shift, KeyModifier::Meta}));
  EXPECT_EQ(session_->calls(),
            (std::vector<std::string>{"navigate https://shop.test/cart", "tree", "title", "click ax_2",
                                      "type ax_9 two words", "scroll -240", "key a", "wait 2 [Paid] 30000",
                                      "cookies a@shop.test b@x.test", "headers X-A=1 X-B=2", "storage https://shop.test"}));
}

TEST_F(BrowseInterpreter, EmptyScriptAndDurations) {
  EXPECT_EQ(run("[]"), R"({"steps":[]})");
  EXPECT_TRUE(session_->calls().empty());

  // A wait that does not hold is a successful step; its duration is whole milliseconds.
  session_->wait_holds = false;
  const auto parsed = json::parse(run(R"([{"op":"wait","condition":"url_changed","timeout_ms":5},{"op":"scroll","delta_y":1}])"));
  ASSERT_EQ(parsed["steps"].size(), 2u);
  EXPECT_EQ(parsed["steps"][0]["data"], json::parse(R"({"condition":"url_changed","success":false})"));
  EXPECT_TRUE(parsed["steps"][0]["duration_ms"].is_number());
}

TEST_F(BrowseInterpreter, WaitConditionForms) {
  const struct {
    std::string text;
    std::optional<WaitCondition::Kind> kind;
    std::string wanted;
  } cases[] = {
      {"page_loaded", WaitCondition::Kind::PageLoaded, ""},
      {"url_changed", WaitCondition::Kind::UrlChanged, ""},
      {"element_with_name:Sign in", WaitCondition::Kind::ElementWithName, "Sign in"},
      {"element_with_name:", WaitCondition::Kind::ElementWithName, ""},
      {"a11y_contains_text:", WaitCondition::Kind::A11yContainsText, ""},
      {"a11y_contains_text:a:b", WaitCondition::Kind::A11yContainsText, "a:b"},
      {"Page_loaded", std::nullopt, ""},
      {"page_loaded ", std::nullopt, ""},
      {"url_changed:x", std::nullopt, ""},
      {"Element_with_name:x", std::nullopt, ""},
      {"element_with_name", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_wait_condition(c.text);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->text, c.wanted);
    EXPECT_FALSE(parsed->role.has_value());
  }
}

TEST_F(BrowseInterpreter, AFailingOperationEndsTheRunWithItsText) {
  const struct {
    std::string ops;
    std::string error;
  } cases[] = {
      // An unknown condition fails before any session call.
      {R"([{"op":"navigate","url":"https://a.test/"},{"op":"wait","condition":"Page_Loaded"},{"op":"scroll","delta_y":1}])",
       "unknown wait condition: Page_Loaded"},
      // A long one is quoted by its start and its length.
      {R"([{"op":"navigate","url":"https://a.test/"},{"op":"wait","condition":")" + std::string(2'000'000, 'c') +
           R"("},{"op":"scroll","delta_y":1}])",
       "unknown wait condition: " + std::string(200, 'c') + " (first 200 of 2000000 bytes)"},
      {R"([{"op":"navigate","url":"https://a.test/"},{"op":"scroll","delta_y":1},{"op":"click","element_id":"el_4"},{"op":"scroll","delta_y":2}])",
       "Element not found: el_4"},
  };
  session_->failures.emplace("click", BrowserError::element_not_found("el_4"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    const auto ops = ops_of(c.ops);
    const auto parsed = json::parse(run(c.ops));
    const auto& steps = parsed["steps"];
    ASSERT_EQ(steps.size(), ops.size() - 1);
    const auto& last = steps[steps.size() - 1];
    EXPECT_EQ(last["status"], json::Value("error"));
    EXPECT_EQ(last["error"], json::Value(c.error));
    EXPECT_TRUE(last["data"].is_null());
    EXPECT_EQ(steps[0]["status"], json::Value("ok"));
  }
  for (const auto& call : session_->calls()) {
    EXPECT_FALSE(call.starts_with("wait")) << call;
    EXPECT_NE(call, "scroll 2");
  }
}

TEST_F(BrowseInterpreter, ObserveReadsTheTreeAndTitleAndTakesAScreenshotOnlyForOcr) {
  session_->title_fails = true;
  auto parsed = json::parse(run(R"([{"op":"observe"},{"op":"observe","ocr":false}])"));
  EXPECT_EQ(parsed["steps"][0]["data"]["title"], json::Value(""));
  EXPECT_EQ(parsed["steps"][1]["status"], json::Value("ok"));
  EXPECT_EQ(session_->calls(), (std::vector<std::string>{"tree", "title", "tree", "title"}));

  // With ocr the screenshot is taken; its failure fails the observe.
  session_->failures.emplace("screenshot", BrowserError{BrowserError::Kind::ScreenshotFailed, "gone"});
  parsed = json::parse(run(R"([{"op":"observe","ocr":true},{"op":"scroll","delta_y":1}])"));
  ASSERT_EQ(parsed["steps"].size(), 1u);
  EXPECT_EQ(parsed["steps"][0]["error"], json::Value("Screenshot capture failed: gone"));
  EXPECT_EQ(session_->calls().back(), "screenshot");
}

TEST_F(BrowseInterpreter, ElementIdsResolveThroughTheLastSuccessfulObserve) {
  // Before any observe ids pass unchanged.
  auto parsed = json::parse(run(R"([{"op":"click","element_id":"el_0"}])"));
  EXPECT_EQ(parsed["steps"][0]["data"]["resolved_to"], json::Value("el_0"));

  // An observe, then another run: ids of that observation resolve, non-interactive ones too;
  // ids it does not have pass unchanged.
  ASSERT_EQ(json::parse(run(R"([{"op":"observe"}])"))["steps"][0]["status"], json::Value("ok"));
  const struct {
    const char* id;
    const char* resolved;
  } cases[] = {{"el_0", "ax_2"}, {"el_1", "ax_3"}, {"el_2", "ax_1"}, {"el_3", "el_3"}, {"ax_3", "ax_3"}, {"EL_0", "EL_0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    parsed = json::parse(run(R"([{"op":"type","element_id":")" + std::string(c.id) + R"(","text":"t"}])"));
    EXPECT_EQ(parsed["steps"][0]["data"]["resolved_to"], json::Value(c.resolved));
  }

  // A failed observe leaves the last perception as it was.
  session_->tree = {browse_node("ax_7", "button", "Other", 5)};
  session_->failures.emplace("tree", BrowserError{BrowserError::Kind::AccessibilityTreeFailed, "detached"});
  parsed = json::parse(run(R"([{"op":"observe"}])"));
  EXPECT_EQ(parsed["steps"][0]["error"], json::Value("Accessibility tree extraction failed: detached"));
  parsed = json::parse(run(R"([{"op":"click","element_id":"el_0"}])"));
  EXPECT_EQ(parsed["steps"][0]["data"]["resolved_to"], json::Value("ax_2"));
}

}  // namespace
}  // namespace kiv::browser
