/*
 * Pins down the exact JSON the Chat Completions, Azure, OpenRouter and Responses handlers send,
 * and how they read replies, stream chunks and failures back. Requests and conversations are
 * written as JSON text, turned into typed values by the fixture helpers, passed to a handler, and
 * compared as one compact string. Because whole strings are compared, a field that appears,
 * vanishes or changes its number format fails a case. Bodies are checked apart from message
 * building: a request carries messages already in wire form, while build_messages starts from a
 * typed conversation. The Responses tests also carry reasoning items from one reply into the next
 * request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/inference/protocol/stream.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/openai_responses.hpp"
#include "protocol/openrouter.hpp"
#include "protocol_fixtures.hpp"

namespace kiv::inference {
namespace openai_protocols_test {

using testing::blocks;
using testing::compact;
using testing::conversation;
using testing::describe;
using testing::messages_text;
using testing::values;

// Sets just the model, the messages and a token limit of 10; the other fields keep their defaults.
// A "max_tokens":10 or "max_completion_tokens":10 in an expected body therefore comes from here,
// and anything beyond model and messages comes from the case itself.
ProviderRequest request(std::string model, std::string_view messages = "[]") {
  ProviderRequest r;
  r.model = std::move(model);
  r.messages = values(messages);
  r.max_tokens = 10;
  return r;
}

// The schema is the same for each caller, so cases differ in name and strictness alone. With
// std::nullopt the chat body falls back to the name "response", as the o3-mini case expects.
JsonSchemaFormat schema_format(std::optional<std::string> name, bool strict) {
  return JsonSchemaFormat{json::parse(R"({"type":"object"})"), strict, std::move(name)};
}

// ---- Chat Completions ------------------------------------------------------

TEST(OpenAiChat, BodiesByModelFamilyEffortToolsAndFormat) {
  // The label is printed when a comparison fails. The body is compact text with its keys in
  // alphabetical order at each level, so a new field must be put in sorted position, not where the
  // builder happens to add it.
  struct Case {
    std::string label;
    ProviderRequest req;
    std::string body;
  };
  std::vector<Case> cases;
  {
    // The o-series name changes two things: the limit of 1000 goes out as max_completion_tokens,
    // and the temperature of 0.7 is left out of the body altogether.
    auto r = request("o3-mini", R"([{"role":"user","content":"hi"}])");
    r.max_tokens = 1000;
    r.temperature = 0.7;
    // The budget is sent as a word, not as a number: 8000 becomes "medium" here, and 20000 becomes
    // "high" in the codex case below.
    r.thinking_budget = 8000;
    r.response_format = schema_format(std::nullopt, true);
    cases.push_back({"o-series, effort, unnamed strict schema", r,
                     R"({"max_completion_tokens":1000,"messages":[{"content":"hi","role":"user"}],"model":"o3-mini",)"
                     R"("reasoning_effort":"medium","response_format":{"json_schema":{"name":"response",)"
                     R"("schema":{"type":"object"},"strict":true},"type":"json_schema"}})"});
  }
  {
    // Zero is a real temperature and must arrive as 0.0, so the builder has to test whether the
    // value is set, not whether it is nonzero. Tools without a choice bring in "auto", and
    // streaming adds stream_options so that usage is reported. The budget of 30000 leaves no
    // trace, as this model name gets no reasoning_effort.
    auto r = request("gpt-4o");
    r.temperature = 0;
    r.tools = values(R"([{"type":"function","function":{"name":"f"}}])");
    r.parallel_tool_calls = false;
    r.stream = true;
    r.thinking_budget = 30000;
    cases.push_back({"tools with default choice, stream, temperature 0", r,
                     R"({"max_tokens":10,"messages":[],"model":"gpt-4o","parallel_tool_calls":false,"stream":true,)"
                     R"("stream_options":{"include_usage":true},"temperature":0.0,"tool_choice":"auto",)"
                     R"("tools":[{"function":{"name":"f"},"type":"function"}]})"});
  }
  {
    // Nearly all of these settings must disappear. A tool choice and the parallel flag are written
    // only alongside a tool list, and there is none here. The system text and the cache flag do
    // not reach a chat body either: system text enters through build_messages instead.
    auto r = request("gpt-4.1-mini");
    r.tool_choice = "required";
    r.parallel_tool_calls = true;
    r.thinking_budget = 5000;
    r.response_format = JsonObjectFormat{};
    r.system = "ignored";
    r.prompt_cache = true;
    cases.push_back({"choice without tools, json_object, negative temperature", r,
                     R"({"max_completion_tokens":10,"messages":[],"model":"gpt-4.1-mini",)"
                     R"("response_format":{"type":"json_object"}})"});
  }
  {
    // "codex" in the middle of a name is enough to drop the temperature and allow an effort. It
    // does not change the token field, which stays max_tokens.
    auto r = request("my-codex-proxy");
    r.temperature = 0.5;
    r.thinking_budget = 20000;
    // A list that is present but empty differs from no list: it is written as [] and lets the tool
    // choice through, where the case above without a list loses its choice.
    r.tools = std::vector<json::Value>{};
    r.tool_choice = "f";
    cases.push_back({"codex name: no temperature, effort, empty tool list", r,
                     R"({"max_tokens":10,"messages":[],"model":"my-codex-proxy","reasoning_effort":"high",)"
                     R"("tool_choice":"f","tools":[]})"});
  }
  {
    // The upper-case spelling still selects max_completion_tokens. Unlike the o-series, this name
    // keeps its temperature, and the budget of 100 yields no reasoning_effort.
    auto r = request("GPT-5-mini");
    r.temperature = 1.0;
    r.thinking_budget = 100;
    r.response_format = schema_format("named", false);
    cases.push_back({"gpt-5: completion tokens and a temperature, no effort", r,
                     R"({"max_completion_tokens":10,"messages":[],"model":"GPT-5-mini","response_format":)"
                     R"({"json_schema":{"name":"named","schema":{"type":"object"},"strict":false},"type":"json_schema"},)"
                     R"("temperature":1.0})"});
  }
  for (const auto& c : cases) {
    // Azure shares the body rules in full, so each case runs through both handlers against one
    // expected text. A rule changed for one of them alone fails here.
    EXPECT_EQ(compact(openai_chat_handler().build_body(c.req)), c.body) << c.label;
    EXPECT_EQ(compact(azure_openai_handler().build_body(c.req)), c.body) << c.label;
  }
}

// Pairs are compared in sequence, so the order of the headers is part of what is checked, not just
// their names and values. Azure puts the bare key under api-key, without the Bearer prefix, while
// OpenRouter adds two attribution headers to the usual pair.
TEST(OpenAiChat, Headers) {
  EXPECT_EQ(openai_chat_handler().build_headers("sk-1"),
            (HeaderPairs{{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(openai_chat_handler().build_headers("")[0].second, "Bearer ");
  EXPECT_EQ(azure_openai_handler().build_headers("k"),
            (HeaderPairs{{"api-key", "k"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(openrouter_handler().build_headers("k"),
            (HeaderPairs{{"Authorization", "Bearer k"},
                         {"Content-Type", "application/json"},
                         {"HTTP-Referer", std::string(kOpenRouterAttributionUrl)},
                         {"X-OpenRouter-Title", "KIV"}}));
}

TEST(OpenAiChat, MessagesOfEveryKind) {
  // One conversation holds the awkward mixes: tool calls with and without ids, an assistant turn
  // with neither text nor calls, hidden thinking, and output items that belong to another
  // protocol.
  const auto convo = conversation(R"([
    {"role":"system","content":"S"},
    {"role":"user","content":"u"},
    {"role":"user_multimodal","content":[{"type":"text","text":"t"},{"type":"image_url","url":"http://i","detail":"high"},
                                         {"type":"image_base64","data":"QQ","media_type":"image/png"}]},
    {"role":"assistant","content":"","tool_calls":[{"name":"a","arguments":{}},{"id":"given","name":"b","arguments":{"x":1}},
                                                   {"name":"c","arguments":{}}],"thinking":[{"text":"hidden"}]},
    {"role":"assistant","content":""},
    {"role":"assistant","content":"both","tool_calls":[{"name":"d","arguments":{}}]},
    {"role":"tool_result","tool_use_id":"t1","content":"r"},
    {"role":"provider_output_items","protocol":"openai-responses","items":[{"type":"reasoning"}]}
  ])");
  // With a conversation present, the prompt and the extra blocks are ignored, while "top" goes in
  // front of the conversation's own system message. Missing call ids are made from the position
  // within the same message: the first call gets call_0, the second keeps "given", the third gets
  // call_2, and the next message starts again at call_0. Empty assistant content is left out
  // beside tool calls but kept when it is all the message has. Thinking and the foreign output
  // items are dropped.
  EXPECT_EQ(messages_text(openai_chat_handler().build_messages(convo, "ignored", "top", blocks(R"([{"type":"text","text":"x"}])"))),
            R"([{"content":"top","role":"system"},{"content":"S","role":"system"},{"content":"u","role":"user"},)"
            R"({"content":[{"text":"t","type":"text"},{"image_url":{"detail":"high","url":"http://i"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/png;base64,QQ"},"type":"image_url"}],"role":"user"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"a"},"id":"call_0","type":"function"},)"
            R"({"function":{"arguments":"{\"x\":1}","name":"b"},"id":"given","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"c"},"id":"call_2","type":"function"}]},)"
            R"({"content":"","role":"assistant"},)"
            R"({"content":"both","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"d"},"id":"call_0","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"t1"}])");
  // System text stays inside the chat message list, so the separate system result is unset even
  // though the conversation contains a system message.
  const auto built = openai_chat_handler().build_messages(convo, "", std::nullopt, {});
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE(built.value().system.has_value());

  EXPECT_EQ(messages_text(openai_chat_handler().build_messages({}, "p", std::nullopt, {})),
            R"([{"content":"p","role":"user"}])");
  // Without a conversation, the prompt and the blocks form one user message. Blocks turn the
  // content into a list led by a text part, and an image URL without a detail is given "auto".
  // With no blocks, as just above, the content stays a plain string.
  EXPECT_EQ(messages_text(openai_chat_handler().build_messages({}, "", "s", blocks(R"([{"type":"image_url","url":"u"}])"))),
            R"([{"content":"s","role":"system"},{"content":[{"text":"","type":"text"},)"
            R"({"image_url":{"detail":"auto","url":"u"},"type":"image_url"}],"role":"user"}])");
}

TEST(OpenAiChat, ParsesRepliesAndTheirFailures) {
  // The expected side is the one-line summary made by describe, or its error text. In the long
  // tool-call case, cached tokens are capped at the prompt size and then taken off it: 150 cached
  // of 100 prompt tokens gives 100 cached and 0 input, while the reported total of 999 is passed
  // on unchanged. Arguments that do not decode to an object become {}, and just the first choice
  // is read. A count of 12.0 or -1 reads as 0, and a finish_reason that is not a string counts as
  // absent.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"choices":[]})", "error: inference failed: empty response"},
      {R"({"choices":{}})", "error: inference failed: empty response"},
      {R"({"id":"x"})", "error: inference failed: empty response"},
      {R"({"choices":[{"finish_reason":"stop"}]})", "error: inference failed: no message in choice"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}},)"
       R"({"function":{"name":"g","arguments":"[1]"}},{"id":5,"type":"function"},{"function":{"arguments":5}}]},)"
       R"("finish_reason":"tool_calls"}],)"
       R"("usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":999,"prompt_tokens_details":{"cached_tokens":150}}})",
       R"(text=;calls=[{"arguments":{"a":1},"id":"c1","name":"f"},{"arguments":{},"name":"g"},{"arguments":{},"name":""}];)"
       R"(usage=0/5/999/100/0;finish=tool_calls;thinking=[];items=[])"},
      {R"({"choices":[{"message":{"content":"hi","tool_calls":"no"}},{"message":{"content":"second"}}],"usage":null})",
       "text=hi;calls=[];usage=0/0/0/0/0;finish=none;thinking=[];items=[]"},
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":7}],"usage":{"prompt_tokens":12.0,"completion_tokens":3,"total_tokens":-1}})",
       "text=hi;calls=[];usage=0/3/0/0/0;finish=none;thinking=[];items=[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(openai_chat_handler().parse_response(c.body)), c.expected) << c.body;
    EXPECT_EQ(describe(azure_openai_handler().parse_response(c.body)), c.expected) << c.body;
  }
  // The JSON parser's own wording is left open. Just the prefix is fixed, and the size check makes
  // sure that some cause follows it.
  const auto bad = openai_chat_handler().parse_response("not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), InferenceError::Kind::inference_failed);
  EXPECT_TRUE(bad.error().message().starts_with("parse response: ")) << bad.error().message();
  EXPECT_GT(bad.error().message().size(), std::string("parse response: ").size());
}

// ---- OpenRouter and Azure --------------------------------------------------

TEST(OpenRouter, BodyReasoningInsteadOfEffort) {
  // OpenRouter receives the budget itself, 2048, in a reasoning object instead of an effort word.
  // The "openai/" prefix keeps the name from counting as o-series, so max_tokens and the
  // temperature both stay.
  auto r = request("openai/o3");
  r.thinking_budget = 2048;
  r.temperature = 0.7;
  EXPECT_EQ(compact(openrouter_handler().build_body(r)),
            R"({"max_tokens":10,"messages":[],"model":"openai/o3","reasoning":{"exclude":false,"max_tokens":2048},"temperature":0.7})");
  // The codex rule still applies behind a prefix, since it looks for the word inside the name, and
  // the temperature goes. Without a budget there is no reasoning object at all.
  auto codex = request("openai/gpt-5-codex");
  codex.temperature = 0.7;
  EXPECT_EQ(compact(openrouter_handler().build_body(codex)), R"({"max_tokens":10,"messages":[],"model":"openai/gpt-5-codex"})");
  // The bare name does count as o-series, which switches the limit to max_completion_tokens; the
  // budget still travels as a number.
  auto o1 = request("o1");
  o1.thinking_budget = 9000;
  o1.prompt_cache = true;
  EXPECT_EQ(compact(openrouter_handler().build_body(o1)),
            R"({"max_completion_tokens":10,"messages":[],"model":"o1","reasoning":{"exclude":false,"max_tokens":9000}})");
}

// Reasoning text in the message becomes a single thinking entry, and blank reasoning adds none.
// The choices go through the same failure rules as plain chat. A reply with no usage member
// reports "none", whereas the chat test's null usage reports zeros.
TEST(OpenRouter, ReplyReasoningBecomesThinking) {
  EXPECT_EQ(describe(openrouter_handler().parse_response(R"({"choices":[{"message":{"content":"a","reasoning":"why"}}]})")),
            R"(text=a;calls=[];usage=none;finish=none;thinking=[{"text":"why"}];items=[])");
  EXPECT_EQ(describe(openrouter_handler().parse_response(R"({"choices":[{"message":{"content":"a","reasoning":""}}]})")),
            "text=a;calls=[];usage=none;finish=none;thinking=[];items=[]");
  EXPECT_EQ(describe(openrouter_handler().parse_response(R"({"choices":[]})")), "error: inference failed: empty response");
}

TEST(OpenRouter, StreamErrorsByCode) {
  // The code may be an integer or a string of digits, and a leading plus is accepted, so "+402"
  // means 402. A minus sign, a lone plus, the fraction form 402.0 and a number just past 64 bits
  // all end in the general text. The upstream message is not shown: code "402" with message "x"
  // gives the credits text. An error that is not an object is still reported as an error event.
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {
      {R"({"error":{"code":401}})", std::string(kOpenRouterKeyRejected)},
      {R"({"error":{"code":"403"}})", std::string(kOpenRouterKeyRejected)},
      {R"({"error":{"code":"+402"}})", "OpenRouter account is out of credits"},
      {R"({"error":{"code":"402","message":"x"}})", "OpenRouter account is out of credits"},
      {R"({"error":{"code":404}})", "OpenRouter model is no longer available on OpenRouter"},
      {R"({"error":{"code":-1}})", std::string(kOpenRouterStreamFailed)},
      {R"({"error":{"code":"+"}})", std::string(kOpenRouterStreamFailed)},
      {R"({"error":{"code":"-402"}})", std::string(kOpenRouterStreamFailed)},
      {R"({"error":{"code":"18446744073709551617"}})", std::string(kOpenRouterStreamFailed)},
      {R"({"error":{"code":402.0}})", std::string(kOpenRouterStreamFailed)},
      {R"({"error":{}})", std::string(kOpenRouterStreamFailed)},
      {R"({"error":"boom"})", std::string(kOpenRouterStreamFailed)},
  };
  for (const auto& c : cases) {
    const auto events = openrouter_handler().parse_stream_event("", c.data);
    // The count must be asserted before the first event is read, since indexing an empty list
    // would be undefined. std::get then throws if the event is of another kind.
    ASSERT_EQ(events.size(), 1u) << c.data;
    EXPECT_EQ(std::get<ErrorEvent>(events[0]).message, c.text) << c.data;
  }
  EXPECT_TRUE(openrouter_handler().parse_stream_event("", "[DONE]").empty());
  // A chunk without an error member must still reach the ordinary chat parser, so the error check
  // may not swallow normal text.
  const auto text = openrouter_handler().parse_stream_event("", R"({"choices":[{"delta":{"content":"x"}}]})");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(std::get<TextDeltaEvent>(text[0]).text, "x");
}

TEST(OpenRouter, FailureTexts) {
  // The three escapes are the UTF-8 bytes of an em dash. The blank after the last one matters: a
  // hex escape takes in each hex digit that follows, so the "a" of "add" would otherwise become
  // part of it. This text adds advice that the stream's 402 text does not have.
  EXPECT_EQ(account_error_text(true, 402), "OpenRouter account is out of credits \xE2\x80\x94 add credits in OpenRouter and retry");
  EXPECT_EQ(account_error_text(true, 401), kOpenRouterKeyRejected);
  EXPECT_EQ(account_error_text(true, 403), kOpenRouterKeyRejected);
  EXPECT_EQ(account_error_text(false, 402), "provider account is out of credits or over quota");
  EXPECT_EQ(account_error_text(false, 401), "provider rejected the API key \xE2\x80\x94 check the configured credential");

  // The model id in this text comes from the third argument of classify_openrouter_failure, not
  // from the reply body, which is why it also appears when the body is empty.
  const std::string gone = "inference failed: OpenRouter model 'm/x' is no longer available on OpenRouter";
  // A 404 means the model is gone whatever the body says. A 400 means so only if its message
  // tells, and letter case is ignored there: "No Endpoints Found" and "DEPRECATED" both match. A
  // 422 stays a plain HTTP failure even with "model not found", and a body that is not JSON falls
  // back to the status. The plain text does not repeat the upstream message.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string display;
  } cases[] = {
      {404, "", gone},
      {400, R"({"error":{"message":"No Endpoints Found for m/x"}})", gone},
      {400, R"({"error":{"message":"this model is DEPRECATED"}})", gone},
      {400, R"({"error":{"message":"bad temperature"}})", "inference failed: OpenRouter request failed with HTTP 400"},
      {400, "<html>", "inference failed: OpenRouter request failed with HTTP 400"},
      {422, R"({"error":{"message":"model not found"}})", "inference failed: OpenRouter request failed with HTTP 422"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_openrouter_failure(c.status, c.body, "m/x").display(), c.display) << c.body;
}

TEST(Azure, UrlAndDeploymentTraits) {
  // A slash at the end of the endpoint must not be doubled, so both endpoints here yield one slash
  // before "openai". The deployment name goes into the path, and a built-in API version is used
  // when none is given.
  EXPECT_EQ(azure_chat_url("https://r.openai.azure.com/", "gpt-4.1-prod", std::nullopt),
            "https://r.openai.azure.com/openai/deployments/gpt-4.1-prod/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(azure_chat_url("https://r", "d", "2025-01-01"), "https://r/openai/deployments/d/chat/completions?api-version=2025-01-01");
  // The deployment name stands in the model field, so the family rules are applied to it. A
  // deployment named after gpt-4.1 gets max_completion_tokens for that reason.
  const auto body = azure_openai_handler().build_body(request("gpt-4.1-prod"));
  EXPECT_TRUE(body.contains("max_completion_tokens"));
}

// ---- Responses -------------------------------------------------------------

TEST(OpenAiResponses, Bodies) {
  // Here the limit is named max_output_tokens, and the schema's name and strictness sit directly
  // beside the type instead of in a nested json_schema object. The o-series name again loses its
  // temperature, a budget of 100 becomes the effort "low", and streaming adds no stream_options.
  auto r = request("o4-mini", R"([{"role":"user","content":"hi"}])");
  r.max_tokens = 64;
  // System text made only of whitespace produces no instructions. The check decides presence
  // alone: " S " in the second body is sent with its blanks intact.
  r.system = "  \n";
  r.temperature = 0.3;
  r.tools = values(R"([{"type":"function","name":"f"}])");
  r.tool_choice = "required";
  r.parallel_tool_calls = true;
  r.response_format = schema_format("r", false);
  r.thinking_budget = 100;
  r.stream = true;
  EXPECT_EQ(compact(openai_responses_handler().build_body(r)),
            R"({"input":[{"content":"hi","role":"user"}],"max_output_tokens":64,"model":"o4-mini","parallel_tool_calls":true,)"
            R"("reasoning":{"effort":"low"},"stream":true,"text":{"format":{"name":"r","schema":{"type":"object"},)"
            R"("strict":false,"type":"json_schema"}},"tool_choice":"required","tools":[{"name":"f","type":"function"}]})");
  // A model outside the reasoning families keeps its temperature and gets no reasoning object,
  // although a budget is set.
  auto g = request("gpt-4o");
  g.system = " S ";
  g.temperature = 0.3;
  g.response_format = JsonObjectFormat{};
  g.thinking_budget = 100;
  EXPECT_EQ(compact(openai_responses_handler().build_body(g)),
            R"({"input":[],"instructions":" S ","max_output_tokens":10,"model":"gpt-4o","temperature":0.3,)"
            R"("text":{"format":{"type":"json_object"}}})");
}

TEST(OpenAiResponses, InputItemsAndInstructions) {
  const auto convo = conversation(R"([
    {"role":"system","content":"a"},
    {"role":"user","content":"u"},
    {"role":"assistant","content":"c","tool_calls":[{"name":"f","arguments":{"k":"v"}},{"id":"x","name":"g","arguments":{}}]},
    {"role":"assistant","content":""},
    {"role":"tool_result","tool_use_id":"t1","content":"out"},
    {"role":"provider_output_items","protocol":"openai-responses","items":[{"type":"reasoning","id":"rs_1"}]},
    {"role":"provider_output_items","protocol":"openai","items":[{"x":1}]},
    {"role":"system","content":"b"},
    {"role":"user_multimodal","content":[{"type":"text","text":"t"},{"type":"image_url","url":"u","detail":"high"},
                                         {"type":"image_base64","data":"QQ","media_type":"image/png"}]}
  ])");
  // System messages leave the list wherever they stand and are joined by newlines in order, after
  // the caller's own text. A caller's text that is set but empty still takes the first place,
  // hence the leading newline in "\na\nb"; with std::nullopt the result is "a\nb". An assistant
  // turn with text and calls is split into the text followed by one item per call. A turn with
  // neither is dropped, unlike in chat. Output items are copied in only if their protocol is
  // openai-responses.
  const auto built = openai_responses_handler().build_messages(convo, "ignored", std::string(), {});
  EXPECT_EQ(messages_text(built),
            R"([{"content":"u","role":"user"},{"content":"c","role":"assistant"},)"
            R"({"arguments":"{\"k\":\"v\"}","call_id":"call_0","name":"f","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"x","name":"g","type":"function_call"},)"
            R"({"call_id":"t1","output":"out","type":"function_call_output"},{"id":"rs_1","type":"reasoning"},)"
            R"({"content":[{"text":"t","type":"input_text"},{"image_url":"u","type":"input_image"},)"
            R"({"image_url":"data:image/png;base64,QQ","type":"input_image"}],"role":"user"}])");
  EXPECT_EQ(built.value().system, "\na\nb");
  EXPECT_EQ(build_responses_input(convo, "", "top", {}).value().system, "top\na\nb");
  EXPECT_EQ(build_responses_input(convo, "", std::nullopt, {}).value().system, "a\nb");

  // The prompt is used here because the conversation is empty, and it shares one user message with
  // the image. Without system text from either source the system result stays unset, not blank.
  const auto empty = build_responses_input({}, "p", std::nullopt, blocks(R"([{"type":"image_url","url":"u"}])"));
  EXPECT_EQ(messages_text(empty),
            R"([{"content":[{"text":"p","type":"input_text"},{"image_url":"u","type":"input_image"}],"role":"user"}])");
  EXPECT_FALSE(empty.value().system.has_value());
  EXPECT_EQ(messages_text(build_responses_input({}, "p", "s", {})), R"([{"content":"p","role":"user"}])");
}

TEST(OpenAiResponses, ParsesReplies) {
  // Output text parts are joined ("Hel" and "lo" give "Hello"), while refusals, nameless calls and
  // unknown item types are passed over. A call takes call_id first and id second. Input excludes
  // cached tokens: 10 less 4 is 6. The top-level output_text is a fallback used only when the
  // items gave neither text nor a call, so a call named "f" keeps the text empty. An incomplete
  // status is an error even with partial text; its reason is quoted if it is a string, else
  // "incomplete" stands in.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"output":[{"type":"reasoning","id":"rs_1","summary":[]},)"
       R"({"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","text":"no"},{"type":"output_text","text":"lo"}]},)"
       R"({"type":"function_call","call_id":"c1","id":"fc_1","name":"f","arguments":"[1,2]"},)"
       R"({"type":"function_call","id":"fc_2","name":"g","arguments":"{\"a\":1}"},)"
       R"({"type":"function_call","name":""},{"type":"web_search_call"},{"no":"type"}],)"
       R"("usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":3,"total_tokens":13}})",
       R"(text=Hello;calls=[{"arguments":{},"id":"c1","name":"f"},{"arguments":{"a":1},"id":"fc_2","name":"g"}];)"
       R"(usage=6/3/13/4/0;finish=none;thinking=[];items=[{"id":"rs_1","summary":[],"type":"reasoning"}])"},
      {R"({"output_text":"fallback"})", "text=fallback;calls=[];usage=none;finish=none;thinking=[];items=[]"},
      {R"({"output":[{"type":"function_call","name":""}],"output_text":"x"})",
       "text=x;calls=[];usage=none;finish=none;thinking=[];items=[]"},
      {R"({"output":[{"type":"function_call","name":"f","arguments":7}],"output_text":"x"})",
       R"(text=;calls=[{"arguments":{},"name":"f"}];usage=none;finish=none;thinking=[];items=[])"},
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output_text":"partial"})",
       "error: inference failed: OpenAI Responses incomplete: max_output_tokens"},
      {R"({"status":"incomplete"})", "error: inference failed: OpenAI Responses incomplete: incomplete"},
      {R"({"status":"incomplete","incomplete_details":{"reason":5}})",
       "error: inference failed: OpenAI Responses incomplete: incomplete"},
      {R"({"status":"incomplete","incomplete_details":{"reason":""}})",
       "error: inference failed: OpenAI Responses incomplete: "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(openai_responses_handler().parse_response(c.body)), c.expected) << c.body;
  EXPECT_TRUE(describe(openai_responses_handler().parse_response("{")).starts_with("error: inference failed: parse response: "));
}

TEST(OpenAiResponses, ReasoningItemGoesBackUnchanged) {
  const auto reply = openai_responses_handler().parse_response(
      R"({"output":[{"type":"reasoning","id":"rs_9","encrypted_content":"e"},{"type":"message","content":[{"type":"output_text","text":"ok"}]}]})");
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply.value().provider_output_items.size(), 1u);
  // The same items are sent back under two protocol tags. Only the openai-responses copy may
  // return in the next input, with encrypted_content unchanged, and the chat handler must drop
  // both.
  std::vector<Message> next{UserMessage{"q"},
                            ProviderOutputItemsMessage{"openai-responses", reply.value().provider_output_items},
                            ProviderOutputItemsMessage{"openai", reply.value().provider_output_items}};
  EXPECT_EQ(messages_text(openai_responses_handler().build_messages(next, "", std::nullopt, {})),
            R"([{"content":"q","role":"user"},{"encrypted_content":"e","id":"rs_9","type":"reasoning"}])");
  EXPECT_EQ(messages_text(openai_chat_handler().build_messages(next, "", std::nullopt, {})), R"([{"content":"q","role":"user"}])");
}

TEST(OpenAiResponses, HostedBuilders) {
  // These messages are raw JSON in chat form, with flaws mixed in, since the hosted builder works
  // on untyped values.
  const auto messages = values(R"([
    {"role":"assistant","content":"short","tool_calls":[{"id":"c1","function":{"name":"f","arguments":{"a":1}}}]},
    {"role":"tool","content":"r"},
    {"type":"reasoning","id":"rs"},
    {"content":"no role"},
    {"role":"user","content":[{"type":"text"}]},
    {"role":"assistant","tool_calls":[{"function":{"name":"g"}}],"content":""},
    {"role":7,"content":"odd role"},
    "not an object"
  ])");
  // Calls come before the text of the same message here, the reverse of build_responses_input.
  // Missing ids become an empty call_id and missing arguments become "{}". An item that has a type
  // but no role passes through as it is. A role that is absent or not a string becomes "user", and
  // the message with list content and the bare string are left out.
  const std::string items =
      R"([{"arguments":"{\"a\":1}","call_id":"c1","name":"f","type":"function_call"},{"content":"short","role":"assistant"},)"
      R"({"call_id":"","output":"r","type":"function_call_output"},{"id":"rs","type":"reasoning"},)"
      R"({"content":"no role","role":"user"},{"arguments":"{}","call_id":"","name":"g","type":"function_call"},)"
      R"({"content":"odd role","role":"user"}])";
  // Blank system text and no system text give the same list. Real system text becomes a leading
  // system item, not an instructions field.
  EXPECT_EQ(compact(build_hosted_responses_input("   ", messages)), items);
  EXPECT_EQ(compact(build_hosted_responses_input(std::nullopt, messages)), items);
  EXPECT_EQ(compact(build_hosted_responses_input("S", values("[]"))), R"([{"content":"S","role":"system"}])");

  const auto input = values(R"([{"role":"user","content":"hi"}])");
  // The model is written only when its name continues past "openrouter/"; the other vendor path
  // and the name ending at "openrouter" leave it out. An empty tool list is dropped, where the
  // chat body would write []. As store is false, the include entry asks for encrypted reasoning
  // that the client can send back itself.
  EXPECT_EQ(compact(build_hosted_responses_body("u1", input, 100, std::vector<json::Value>{}, "zembrix/openrouter/x")),
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"max_output_tokens":100,)"
            R"("model":"zembrix/openrouter/x","store":false,"userId":"u1"})");
  EXPECT_EQ(compact(build_hosted_responses_body("u1", input, 5, values(R"([{"type":"function"}])"), "zembrix/other/x")),
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"max_output_tokens":5,)"
            R"("store":false,"tools":[{"type":"function"}],"userId":"u1"})");
  EXPECT_FALSE(build_hosted_responses_body("u", {}, 1, std::nullopt, "zembrix/openrouter").contains("model"));
}

}  // namespace
}  // namespace kiv::inference
