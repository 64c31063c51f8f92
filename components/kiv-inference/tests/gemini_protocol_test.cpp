/*
 * Pins the exact JSON that the Gemini and Vertex handlers send and the way they read replies.
 * Requests are built from JSON snippets, run through a handler and compared as compact strings, so
 * key order and omitted members count as much as values. Bodies and replies go through both
 * handlers with the same expected result, while the headers differ. Conversation messages are
 * translated by build_messages, which also lifts system text out into a separate field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/external_content.hpp"
#include "protocol/gemini.hpp"
#include "protocol_fixtures.hpp"

namespace kiv::inference {
namespace gemini_protocol_test {

using testing::blocks;
using testing::compact;
using testing::conversation;
using testing::describe;
using testing::messages_text;
using testing::values;

// Gives a minimal request with a limit of 10 tokens, and tests then override single fields. The
// default argument yields an empty contents array in the body.
ProviderRequest request(std::string_view messages = "[]") {
  ProviderRequest r;
  r.model = "gemini-2.5-pro";
  r.messages = values(messages);
  r.max_tokens = 10;
  return r;
}

TEST(Gemini, Bodies) {
  auto r = request(R"([{"role":"user","parts":[{"text":"hi"}]}])");
  // An empty system text is still a value, so the body carries a systemInstruction with one empty
  // text part.
  r.system = "";
  r.temperature = 0.4;
  r.max_tokens = 100;
  // Only the schema reaches the body, as responseSchema next to the JSON MIME type. The strict
  // flag and the name leave no trace.
  r.response_format = JsonSchemaFormat{json::parse(R"({"type":"object"})"), true, "named"};
  // The tool has just a name, so build_tools fills in an empty description and a bare object
  // schema for the parameters.
  r.tools = gemini_handler().build_tools(values(R"([{"name":"lookup"}])"));
  // A choice that is not a keyword is taken as a function name: the mode becomes ANY and
  // allowedFunctionNames restricts it to that one.
  r.tool_choice = "lookup";
  // The thinking budget and the three switches below are set to show that none of them changes the
  // body.
  r.thinking_budget = 5000;
  r.stream = true;
  r.prompt_cache = true;
  r.parallel_tool_calls = false;
  // Keys stand in alphabetical order at every level, which the string comparison relies on.
  const std::string full =
      R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100,)"
      R"("responseMimeType":"application/json","responseSchema":{"type":"object"},"temperature":0.4},)"
      R"("systemInstruction":{"parts":[{"text":""}]},"toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["lookup"],"mode":"ANY"}},)"
      R"("tools":[{"functionDeclarations":[{"description":"","name":"lookup","parameters":{"type":"object"}}]}]})";
  EXPECT_EQ(compact(gemini_handler().build_body(r)), full);
  EXPECT_EQ(compact(vertex_ai_handler().build_body(r)), full);

  struct Case {
    // An empty list and no list differ. The empty list still writes tools and toolConfig, whereas
    // no list drops both, even when a choice is set as in the last case.
    std::optional<std::vector<json::Value>> tools;
    std::optional<std::string> choice;
    std::string tail;
  } cases[] = {
      {std::vector<json::Value>{}, "none",
       R"(,"toolConfig":{"functionCallingConfig":{"mode":"NONE"}},"tools":[{"functionDeclarations":[]}]})"},
      {std::vector<json::Value>{}, std::nullopt,
       R"(,"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},"tools":[{"functionDeclarations":[]}]})"},
      {std::vector<json::Value>{}, "required",
       R"(,"toolConfig":{"functionCallingConfig":{"mode":"ANY"}},"tools":[{"functionDeclarations":[]}]})"},
      {std::vector<json::Value>{}, "any",
       R"(,"toolConfig":{"functionCallingConfig":{"mode":"ANY"}},"tools":[{"functionDeclarations":[]}]})"},
      {std::nullopt, "lookup", "}"},
  };
  for (const auto& c : cases) {
    auto q = request();
    q.tools = c.tools;
    q.tool_choice = c.choice;
    // The schemaless JSON format sets the response MIME type and adds no responseSchema.
    q.response_format = JsonObjectFormat{};
    EXPECT_EQ(compact(gemini_handler().build_body(q)),
              R"({"contents":[],"generationConfig":{"maxOutputTokens":10,"responseMimeType":"application/json"})" + c.tail);
  }
}

TEST(Gemini, Headers) {
  // The key is absent from the Gemini headers, while Vertex sends its token as a bearer
  // authorization.
  EXPECT_EQ(gemini_handler().build_headers("key"), (HeaderPairs{{"Content-Type", "application/json"}}));
  EXPECT_EQ(vertex_ai_handler().build_headers("tok"),
            (HeaderPairs{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
}

TEST(Gemini, MessageContentsOfEveryKind) {
  // Covers each message role in one pass, with system messages first and last to show that they
  // are collected from anywhere. Options such as detail, fps, max_frames and sample_rate are given
  // so that their absence from the output is checked too.
  const auto convo = conversation(R"([
    {"role":"system","content":"a"},
    {"role":"user","content":""},
    {"role":"user_multimodal","content":[{"type":"text","text":"t"},{"type":"image_base64","data":"QQ","media_type":"image/png"},
      {"type":"image_url","url":"http://x/A.PNG","detail":"high"},{"type":"image_url","url":"http://x/a.png?x=1"},
      {"type":"video_path","path":"/v dir/a.mp4","fps":2.0,"max_frames":8},{"type":"video_url","url":"http://v"},
      {"type":"video_base64","data":"VV","media_type":"video/webm"},{"type":"audio_path","path":"/a.wav","sample_rate":16000},
      {"type":"audio_url","url":"http://a"},{"type":"audio_base64","data":"AA","media_type":"audio/ogg"}]},
    {"role":"provider_output_items","protocol":"openai-responses","items":[{}]},
    {"role":"assistant","content":"c","tool_calls":[{"id":"x","name":"f","arguments":{"k":1}},{"name":"g","arguments":{}}],
     "thinking":[{"text":"r"}]},
    {"role":"assistant","content":""},
    {"role":"assistant","content":"","tool_calls":[{"id":"y","name":"h","arguments":{}}]},
    {"role":"tool_result","tool_use_id":"t1","content":"r1"},
    {"role":"tool_result","tool_use_id":"t2","content":"r2","provenance":"external"},
    {"role":"system","content":"b"}
  ])");
  // The prefix {"content": is 1 + 9 + 1 = 11 characters long. What remains already ends in one
  // closing brace, so the literal appended after it below supplies only the other two.
  const std::string external =
      compact(json::Value::object({{"content", wrap_external_content("r2")}})).substr(11);  // the quoted text and "}"
  // The provider_output_items message leaves no entry at all, but an empty assistant message stays
  // as one with no parts. Paths become file URIs with the space left unescaped. Each tool result
  // is its own entry, named by its tool_use_id, and only the external one is wrapped.
  const std::string expected =
      R"([{"parts":[{"text":""}],"role":"user"},)"
      R"({"parts":[{"text":"t"},{"inlineData":{"data":"QQ","mimeType":"image/png"}},)"
      R"({"fileData":{"fileUri":"http://x/A.PNG","mimeType":"image/png"}},{"fileData":{"fileUri":"http://x/a.png?x=1","mimeType":"image/jpeg"}},)"
      R"({"fileData":{"fileUri":"file:///v dir/a.mp4","mimeType":"video/mp4"}},{"fileData":{"fileUri":"http://v","mimeType":"video/mp4"}},)"
      R"({"inlineData":{"data":"VV","mimeType":"video/webm"}},{"fileData":{"fileUri":"file:///a.wav","mimeType":"audio/wav"}},)"
      R"({"fileData":{"fileUri":"http://a","mimeType":"audio/wav"}},{"inlineData":{"data":"AA","mimeType":"audio/ogg"}}],"role":"user"},)"
      R"({"parts":[{"text":"c"},{"functionCall":{"args":{"k":1},"name":"f"}},{"functionCall":{"args":{},"name":"g"}}],"role":"model"},)"
      R"({"parts":[],"role":"model"},)"
      R"({"parts":[{"functionCall":{"args":{},"name":"h"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"t1","response":{"content":"r1"}}}],"role":"tool"},)"
      R"({"parts":[{"functionResponse":{"name":"t2","response":{"content":)" +
      external + R"(}}],"role":"tool"}])";
  // The prompt argument does not show up in the result, because a non-empty conversation takes its
  // place.
  const auto built = gemini_handler().build_messages(convo, "ignored", std::nullopt, {});
  EXPECT_EQ(messages_text(built), expected);
  EXPECT_EQ(built.value().system, "a\n\nb");
  EXPECT_EQ(messages_text(built).find("\"x\""), std::string::npos) << "call ids are not sent";

  // These two kinds have no Gemini form and give no value, which fits their absence from the list
  // built above.
  EXPECT_FALSE(gemini_message_content(SystemMessage{"s"}).has_value());
  EXPECT_FALSE(gemini_message_content(ProviderOutputItemsMessage{"openai-responses", {}}).has_value());
  const auto one = gemini_handler().build_messages(conversation(R"([{"role":"system","content":"s"},{"role":"user","content":"q"}])"),
                                                   "", std::nullopt, {});
  EXPECT_EQ(messages_text(one), R"([{"parts":[{"text":"q"}],"role":"user"}])");
  EXPECT_EQ(one.value().system, "s");

  // Without a conversation, prompt and media blocks form a single user message, with the text
  // first. The system argument is then handed through unchanged.
  const auto empty = gemini_handler().build_messages({}, "p", std::string("sys"), blocks(R"([{"type":"audio_url","url":"u"}])"));
  EXPECT_EQ(messages_text(empty), R"([{"parts":[{"text":"p"},{"fileData":{"fileUri":"u","mimeType":"audio/wav"}}],"role":"user"}])");
  EXPECT_EQ(empty.value().system, "sys");
}

TEST(Gemini, ImageUrlMimeTypes) {
  // The type is read from the end of the whole URL, ignoring case. A query string therefore hides
  // the extension, "png" without a dot does not match, and ".png" alone does. Everything
  // unrecognised, .gif included, falls back to image/jpeg.
  struct Case {
    std::string_view url, mime;
  } cases[] = {{"http://x/A.PNG", "image/png"},   {"http://x/a.webp", "image/webp"}, {"h/a.HEIC", "image/heic"},
               {"h/a.heif", "image/heif"},       {"h/a.png?x=1", "image/jpeg"},   {"png", "image/jpeg"},
               {"", "image/jpeg"},               {"h/a.gif", "image/jpeg"},       {".png", "image/png"}};
  for (const auto& c : cases) EXPECT_EQ(image_url_mime_type(c.url), c.mime) << c.url;
}

TEST(Gemini, ParsesReplies) {
  // The first case mixes several rules: texts join with a line feed, both spellings of a function
  // call are read, a call with an empty name is dropped, array arguments become an empty object,
  // and the second candidate is ignored. Further on, a block reason beats a STOP finish, and
  // missing content is an error for SAFETY but an empty reply for MAX_TOKENS. A negative token
  // count reads as 0.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"A"},{"text":"B","functionCall":{"name":"f","args":{"a":1}}},)"
       R"({"function_call":{"name":"g","arguments":{"b":2}}},{"functionCall":{"name":"","args":{}}},)"
       R"({"functionCall":{"name":"h","args":[1]}},"str"]},"finishReason":"STOP"},{"content":{"parts":[{"text":"2nd"}]}}],)"
       R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":9}})",
       R"(text=A)"
       "\n"
       R"(B;calls=[{"arguments":{"a":1},"name":"f"},{"arguments":{"b":2},"name":"g"},{"arguments":{},"name":"h"}];)"
       R"(usage=3/4/9/0/0;finish=STOP;thinking=[];items=[])"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", "error: inference failed: Google returned no content (finishReason: SAFETY)"},
      {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "text=;calls=[];usage=none;finish=MAX_TOKENS;thinking=[];items=[]"},
      {R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})",
       "error: inference failed: Google blocked the request (blockReason: PROHIBITED_CONTENT)"},
      {R"({"candidates":[{"finishReason":"STOP"}],"promptFeedback":{"blockReason":"OTHER"}})",
       "error: inference failed: Google blocked the request (blockReason: OTHER)"},
      {R"({"candidates":[{"content":{"parts":{}}}],"usageMetadata":{"promptTokenCount":-1}})",
       "text=;calls=[];usage=0/0/0/0/0;finish=none;thinking=[];items=[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(gemini_handler().parse_response(c.body)), c.expected) << c.body;
    EXPECT_EQ(describe(vertex_ai_handler().parse_response(c.body)), c.expected) << c.body;
  }
  // Only the start of the message is compared, since the parser's own wording follows it.
  EXPECT_TRUE(describe(gemini_handler().parse_response("")).starts_with("error: inference failed: parse response: "));
}

}  // namespace
}  // namespace kiv::inference
