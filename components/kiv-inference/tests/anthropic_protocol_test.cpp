#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/diag_capture.hpp"
#include "protocol/anthropic.hpp"
#include "protocol_fixtures.hpp"

namespace kiv::inference {
namespace anthropic_protocol_test {

using testing::blocks;
using testing::compact;
using testing::conversation;
using testing::describe;
using testing::messages_text;
using testing::values;

const ProtocolHandler& handler() { return anthropic_handler(); }

ProviderRequest request(std::string model, std::string_view messages = "[]") {
  ProviderRequest r;
  r.model = std::move(model);
  r.messages = values(messages);
  r.max_tokens = 10;
  return r;
}

constexpr std::string_view kHour = R"({"ttl":"1h","type":"ephemeral"})";
constexpr std::string_view kFive = R"({"type":"ephemeral"})";

std::string with_marker(std::string text, std::string_view marker) {
  for (std::size_t at; (at = text.find("CC")) != std::string::npos;) text.replace(at, 2, marker);
  return text;
}

TEST(Anthropic, BodyWithCachingAndAForcedTool) {
  auto r = request("claude-sonnet-4-5", R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"}])");
  r.system = "PREFIX rest";
  r.system_cache_prefix = "PREFIX ";
  r.prompt_cache = true;
  r.cache_ttl_one_hour = true;
  r.tools = handler().build_tools(values(R"([{"name":"a"},{"type":"function","function":{"name":"search"}}])"));
  r.tool_choice = "search";
  r.parallel_tool_calls = false;
  r.thinking_budget = 5000;
  r.temperature = 0.2;
  r.response_format = JsonObjectFormat{};
  EXPECT_EQ(compact(handler().build_body(r)),
            with_marker(R"({"max_tokens":10,"messages":[{"content":"q","role":"user"},)"
                        R"({"content":[{"cache_control":CC,"text":"a","type":"text"}],"role":"assistant"}],)"
                        R"("model":"claude-sonnet-4-5","system":[{"cache_control":CC,"text":"PREFIX ","type":"text"},)"
                        R"({"text":"rest","type":"text"}],"temperature":0.2,)"
                        R"("tool_choice":{"disable_parallel_tool_use":true,"name":"search","type":"tool"},)"
                        R"("tools":[{"description":"","input_schema":{"type":"object"},"name":"a"},)"
                        R"({"cache_control":CC,"description":"","input_schema":{"type":"object"},"name":"search"}]})",
                        kHour));
}

TEST(Anthropic, ThinkingClassesBudgetsAndTemperature) {
  struct Case {
    std::string label;
    ProviderRequest req;
    std::string body;
  };
  std::vector<Case> cases;
  auto with = [&](std::string model, std::uint64_t budget, double temperature) {
    auto r = request(std::move(model));
    r.thinking_budget = budget;
    r.temperature = temperature;
    return r;
  };
  cases.push_back({"fixed sampling, adaptive high", with("claude-opus-4-7", 20000, 0.7),
                   R"({"max_tokens":10,"messages":[],"model":"claude-opus-4-7","output_config":{"effort":"high"},)"
                   R"("thinking":{"display":"summarized","type":"adaptive"}})"});
  // The provider refuses a temperature sent with thinking: none goes with a thinking member.
  cases.push_back({"classic thinking leaves the temperature out", with("Claude-Sonnet-4-5-20250929", 8000, 0.7),
                   R"({"max_tokens":10,"messages":[],"model":"Claude-Sonnet-4-5-20250929",)"
                   R"("thinking":{"budget_tokens":8000,"type":"enabled"}})"});
  cases.push_back({"adaptive 4095", with("claude-opus-4-6", 4095, -1),
                   R"({"max_tokens":10,"messages":[],"model":"claude-opus-4-6","output_config":{"effort":"low"},)"
                   R"("thinking":{"display":"summarized","type":"adaptive"}})"});
  cases.push_back({"adaptive 4096", with("claude-opus-4-6", 4096, -1),
                   R"({"max_tokens":10,"messages":[],"model":"claude-opus-4-6","output_config":{"effort":"medium"},)"
                   R"("thinking":{"display":"summarized","type":"adaptive"}})"});
  cases.push_back({"adaptive 16383", with("claude-opus-4-6", 16383, -1),
                   R"({"max_tokens":10,"messages":[],"model":"claude-opus-4-6","output_config":{"effort":"medium"},)"
                   R"("thinking":{"display":"summarized","type":"adaptive"}})"});
  cases.push_back({"adaptive 16384", with("claude-opus-4-6", 16384, -1),
                   R"({"max_tokens":10,"messages":[],"model":"claude-opus-4-6","output_config":{"effort":"high"},)"
                   R"("thinking":{"display":"summarized","type":"adaptive"}})"});
  cases.push_back({"no budget keeps the temperature", with("claude-haiku-4-5", 0, 0.0),
                   R"({"max_tokens":10,"messages":[],"model":"claude-haiku-4-5","temperature":0.0})"});
  cases.push_back({"fixed sampling without thinking", with("mythos-5", 0, 0.5),
                   R"({"max_tokens":10,"messages":[],"model":"mythos-5"})"});
  {
    auto r = with("claude-3-7-sonnet", 5000, 0.3);
    r.tools = std::vector<json::Value>{};
    r.tool_choice = "auto";
    r.stream = true;
    cases.push_back({"auto choice keeps thinking", r,
                     R"({"max_tokens":10,"messages":[],"model":"claude-3-7-sonnet","stream":true,)"
                     R"("thinking":{"budget_tokens":5000,"type":"enabled"},"tool_choice":{"type":"auto"},"tools":[]})"});
  }
  {
    auto r = with("claude-3-5-haiku", 5000, 0.3);
    r.tools = values(R"([{"name":"t"}])");
    r.tool_choice = "required";
    cases.push_back({"required forces a tool: no thinking, temperature kept", r,
                     R"({"max_tokens":10,"messages":[],"model":"claude-3-5-haiku","temperature":0.3,)"
                     R"("tool_choice":{"type":"any"},"tools":[{"name":"t"}]})"});
  }
  {
    auto r = with("claude-3-5-haiku", 0, -1);
    r.tools = values(R"([{"name":"t"}])");
    r.tool_choice = "none";
    r.parallel_tool_calls = false;
    cases.push_back({"none never disables parallel use", r,
                     R"({"max_tokens":10,"messages":[],"model":"claude-3-5-haiku","tool_choice":{"type":"none"},"tools":[{"name":"t"}]})"});
  }
  {
    auto r = with("claude-3-5-haiku", 0, -1);
    r.tools = values(R"([{"name":"t"}])");
    r.tool_choice = "any";
    r.parallel_tool_calls = true;
    cases.push_back({"any with parallel true", r,
                     R"({"max_tokens":10,"messages":[],"model":"claude-3-5-haiku","tool_choice":{"type":"any"},"tools":[{"name":"t"}]})"});
  }
  {
    auto r = with("claude-3-5-haiku", 5000, -1);
    r.tool_choice = "t";
    cases.push_back({"choice without tools", r,
                     R"({"max_tokens":10,"messages":[],"model":"claude-3-5-haiku","thinking":{"budget_tokens":5000,"type":"enabled"}})"});
  }
  for (const auto& c : cases) EXPECT_EQ(compact(handler().build_body(c.req)), c.body) << c.label;
}

TEST(Anthropic, ForcedToolWithBudgetWarnsOnce) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(capture);
  auto r = request("claude-sonnet-4-5");
  r.tools = values(R"([{"name":"t"}])");
  r.tool_choice = "required";
  r.thinking_budget = 5000;
  (void)handler().build_body(r);
  const auto events = capture->events_of("kiv_inference::protocol");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("budget_tokens"), "5000");
  EXPECT_EQ(events[0].target, "kiv_inference::protocol");
  EXPECT_TRUE(events[0].message.starts_with("Anthropic request forces tool_choice"));
}

TEST(Anthropic, AThinkingOnlyReplyIsSaidOncePerModel) {
  // The answer is the model's thinking: a warning the first time a model answers so.
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(capture);
  for (const char* model : {"claude-a", "claude-a", "claude-b"}) {
    const std::string body = std::string(R"({"model":")") + model + R"(","content":[{"type":"thinking","thinking":"T"}]})";
    EXPECT_EQ(handler().parse_response(body).value().text, "T");
  }
  std::vector<base::diag::Level> levels;
  for (const auto& e : capture->events_with_message("response had only thinking blocks, using thinking content as text fallback")) {
    levels.push_back(e.level);
  }
  EXPECT_EQ(levels, (std::vector{base::diag::Level::warn, base::diag::Level::debug, base::diag::Level::warn}));
}

TEST(Anthropic, CacheBreakpoints) {
  struct Case {
    std::string label;
    std::string messages;
    std::optional<std::string> system;
    std::optional<std::string> prefix;
    bool cache;
    std::string body;
  } cases[] = {
      {"prefix equal to the whole system: one block", R"([{"role":"user","content":"q"}])", "S", "S", true,
       R"({"max_tokens":10,"messages":[{"content":"q","role":"user"}],"model":"m","system":[{"cache_control":CC,"text":"S","type":"text"}]})"},
      {"prefix that is not a prefix: one block", "[]", "System", "sys", true,
       R"({"max_tokens":10,"messages":[],"model":"m","system":[{"cache_control":CC,"text":"System","type":"text"}]})"},
      {"empty system, cached", "[]", "", std::nullopt, true,
       R"({"max_tokens":10,"messages":[],"model":"m","system":[{"cache_control":CC,"text":"","type":"text"}]})"},
      {"no caching: plain system text", "[]", "S", "S", false, R"({"max_tokens":10,"messages":[],"model":"m","system":"S"})"},
      {"last message with a block list", R"([{"role":"user","content":"q"},{"role":"user","content":[{"type":"text","text":"x"}]}])",
       std::nullopt, std::nullopt, true,
       R"({"max_tokens":10,"messages":[{"content":"q","role":"user"},{"content":[{"cache_control":CC,"text":"x","type":"text"}],"role":"user"}],"model":"m"})"},
      {"last message with an empty list", R"([{"role":"user","content":"q"},{"role":"user","content":[]}])", std::nullopt,
       std::nullopt, true, R"({"max_tokens":10,"messages":[{"content":"q","role":"user"},{"content":[],"role":"user"}],"model":"m"})"},
  };
  for (const auto& c : cases) {
    auto r = request("m", c.messages);
    r.system = c.system;
    r.system_cache_prefix = c.prefix;
    r.prompt_cache = c.cache;
    EXPECT_EQ(compact(handler().build_body(r)), with_marker(c.body, kFive)) << c.label;
  }
}

TEST(Anthropic, MessagesAndSystemText) {
  const auto convo = conversation(R"([
    {"role":"system","content":"a"},
    {"role":"user","content":"u"},
    {"role":"user_multimodal","content":[{"type":"text","text":"t"},{"type":"image_base64","data":"QQ","media_type":"image/png"},
                                         {"type":"image_url","url":"u","detail":"high"}]},
    {"role":"assistant","content":"c","tool_calls":[{"name":"f","arguments":{"x":1}},{"name":"g","arguments":{}}],
     "thinking":[{"text":"r","signature":"s"},{"text":"","redacted_data":"d"}]},
    {"role":"assistant","content":""},
    {"role":"tool_result","tool_use_id":"t1","content":"r1"},
    {"role":"tool_result","tool_use_id":"t2","content":"r2"},
    {"role":"system","content":"b"},
    {"role":"provider_output_items","protocol":"openai-responses","items":[{}]}
  ])");
  const auto built = handler().build_messages(convo, "ignored", std::string(), {});
  EXPECT_EQ(messages_text(built),
            R"([{"content":"u","role":"user"},)"
            R"({"content":[{"text":"t","type":"text"},{"source":{"data":"QQ","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"type":"url","url":"u"},"type":"image"}],"role":"user"},)"
            R"({"content":[{"signature":"s","thinking":"r","type":"thinking"},{"data":"d","type":"redacted_thinking"},)"
            R"({"text":"c","type":"text"},{"id":"toolu_0","input":{"x":1},"name":"f","type":"tool_use"},)"
            R"({"id":"toolu_1","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"text":"","type":"text"}],"role":"assistant"},)"
            R"({"content":[{"content":"r1","tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"content":"r2","tool_use_id":"t2","type":"tool_result"}],"role":"user"}])");
  EXPECT_EQ(built.value().system, "a\n\nb");
  EXPECT_EQ(handler().build_messages(convo, "", std::string("top"), {}).value().system, "top\n\na\n\nb");

  const auto plain = handler().build_messages({}, "p", std::string("s"), {});
  EXPECT_EQ(messages_text(plain), R"([{"content":"p","role":"user"}])");
  EXPECT_EQ(plain.value().system, "s");
  EXPECT_EQ(messages_text(handler().build_messages({}, "p", std::nullopt, blocks(R"([{"type":"image_url","url":"u"}])"))),
            R"([{"content":[{"text":"p","type":"text"},{"source":{"type":"url","url":"u"},"type":"image"}],"role":"user"}])");
}

TEST(Anthropic, HeadersAndTools) {
  EXPECT_EQ(handler().build_headers("key"),
            (HeaderPairs{{"x-api-key", "key"},
                         {"anthropic-version", "2023-06-01"},
                         {"anthropic-beta", "prompt-caching-2024-07-31,extended-cache-ttl-2025-04-11"},
                         {"Content-Type", "application/json"}}));
  EXPECT_EQ(compact(cache_control_marker(false)), kFive);
  EXPECT_EQ(compact(cache_control_marker(true)), kHour);
}

TEST(Anthropic, ParsesReplies) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"content":[{"type":"thinking","thinking":"hmm","signature":"sg"},{"type":"text","text":"A"},{"type":"text","text":"B"},)"
       R"({"type":"redacted_thinking","data":"x"},{"type":"tool_use","id":"tu1","name":"f","input":{"a":1}},)"
       R"({"type":"tool_use","name":"g","input":[1]},{"type":"tool_use","name":"h"},{"type":"image"}],)"
       R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":7},"stop_reason":"tool_use"})",
       R"(text=AB;calls=[{"arguments":{"a":1},"id":"tu1","name":"f"},{"arguments":{},"name":"g"}];usage=10/5/15/100/7;)"
       R"(finish=tool_use;thinking=[{"signature":"sg","text":"hmm"},{"redacted_data":"x","text":""}];items=[])"},
      {R"({"content":[{"type":"thinking","thinking":"T1"},{"type":"thinking","thinking":"T2"}]})",
       R"(text=T1T2;calls=[];usage=none;finish=none;thinking=[{"text":"T1"},{"text":"T2"}];items=[])"},
      {R"({"usage":{"input_tokens":10}})", "text=;calls=[];usage=10/0/10/0/0;finish=none;thinking=[];items=[]"},
      {R"({"content":"str","stop_reason":5})", "text=;calls=[];usage=none;finish=none;thinking=[];items=[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(handler().parse_response(c.body)), c.expected) << c.body;
  EXPECT_TRUE(describe(handler().parse_response("{]")).starts_with("error: inference failed: parse response: "));
}

}  // namespace
}  // namespace kiv::inference
