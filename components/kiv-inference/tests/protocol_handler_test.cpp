#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "protocol/external_content.hpp"
#include "protocol/mapping.hpp"
#include "protocol_fixtures.hpp"

namespace kiv::inference {
namespace protocol_handler_test {

using testing::blocks;
using testing::compact;
using testing::conversation;
using testing::messages_text;
using testing::values;

constexpr ApiProtocol kAll[] = {ApiProtocol::open_ai_compat, ApiProtocol::open_router,  ApiProtocol::open_ai_responses,
                                ApiProtocol::anthropic,      ApiProtocol::google,       ApiProtocol::azure_open_ai,
                                ApiProtocol::vertex_ai,      ApiProtocol::bedrock};

TEST(ProtocolTable, AnswersOfEveryHandler) {
  struct Row {
    std::string_view name, path;
    bool streaming, caching, video, audio, format;
  } rows[] = {
      {"openai", "/v1/chat/completions", true, false, false, false, true},
      {"openrouter", "/v1/chat/completions", true, true, false, false, true},
      {"openai-responses", "/v1/responses", true, false, false, false, true},
      {"anthropic", "/v1/messages", true, true, false, false, false},
      {"google-gemini", "", true, false, true, true, true},
      {"azure-openai", "/openai/deployments", true, false, false, false, true},
      {"vertex-ai", "/v1/publishers/google/models", true, false, false, false, true},
      {"bedrock", "/converse", false, false, false, false, true},
  };
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    const ProtocolHandler& h = protocol_handler_for(kAll[i]);
    const Row& r = rows[i];
    EXPECT_EQ(h.name(), r.name);
    EXPECT_EQ(h.endpoint_path(), r.path) << r.name;
    EXPECT_EQ(h.supports_streaming(), r.streaming) << r.name;
    EXPECT_EQ(h.supports_prompt_caching(), r.caching) << r.name;
    EXPECT_EQ(h.supports_video(), r.video) << r.name;
    EXPECT_EQ(h.supports_audio(), r.audio) << r.name;
    EXPECT_EQ(h.supports_response_format(), r.format) << r.name;
    EXPECT_EQ(&h, &protocol_handler_for(kAll[i])) << "one static handler per protocol";
  }
}

TEST(MediaCheck, VideoBeforeAudioAndHistoryCounts) {
  const auto both = blocks(R"([{"type":"audio_url","url":"a"},{"type":"video_url","url":"v"}])");
  const auto audio = blocks(R"([{"type":"audio_base64","data":"AA","media_type":"audio/wav"}])");
  const auto history = conversation(
      R"([{"role":"user","content":"hi"},{"role":"user_multimodal","content":[{"type":"video_path","path":"/x.mp4"}]}])");
  for (ApiProtocol p : kAll) {
    const ProtocolHandler& h = protocol_handler_for(p);
    auto e = check_media_support(h, {}, both);
    if (p == ApiProtocol::google) {
      EXPECT_FALSE(e.has_value());
      EXPECT_FALSE(check_media_support(h, history, {}).has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value()) << h.name();
    EXPECT_EQ(e->display(),
              "mode video-content-block not implemented on backend " + std::string(h.name()) +
                  ": this remote protocol has no native video input path; route to a provider that implements "
                  "ProtocolHandler::supports_video() (Gemini)");
    auto a = check_media_support(h, {}, audio);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->mode(), "audio-content-block");
    EXPECT_EQ(a->message(),
              "this remote protocol has no native audio input path; route to a provider that implements "
              "ProtocolHandler::supports_audio() (Gemini)");
    auto h2 = check_media_support(h, history, {});
    ASSERT_TRUE(h2.has_value()) << h.name();
    EXPECT_EQ(h2->mode(), "video-content-block");
  }
  EXPECT_FALSE(check_media_support(protocol_handler_for(ApiProtocol::anthropic), {},
                                   blocks(R"([{"type":"image_url","url":"u"},{"type":"text","text":"t"}])"))
                   .has_value());
}

// A mapper handed a video or audio block past the media check returns the check's error: the
// process (and the Python host with it) goes on.
TEST(MediaCheck, MappersReturnAnErrorForMediaTheyCannotSend) {
  const auto video_history = conversation(R"([{"role":"user_multimodal","content":[{"type":"video_url","url":"v"}]}])");
  const auto audio = blocks(R"([{"type":"audio_path","path":"/a.wav"}])");
  for (ApiProtocol p : kAll) {
    const ProtocolHandler& h = protocol_handler_for(p);
    auto from_history = h.build_messages(video_history, "", std::nullopt, {});
    auto from_attachments = h.build_messages({}, "prompt", std::nullopt, audio);
    if (p == ApiProtocol::google) {
      EXPECT_TRUE(from_history.ok());
      EXPECT_TRUE(from_attachments.ok());
      continue;
    }
    ASSERT_FALSE(from_history.ok()) << h.name();
    EXPECT_EQ(from_history.error().kind(), InferenceError::Kind::mode_not_implemented);
    EXPECT_EQ(from_history.error().mode(), "video-content-block");
    EXPECT_EQ(from_history.error().backend(), h.name());
    ASSERT_FALSE(from_attachments.ok()) << h.name();
    EXPECT_EQ(from_attachments.error().mode(), "audio-content-block");
  }
}

TEST(ToolForms, FiveFormsOfBareWrappedNamelessAndForeignDefinitions) {
  const auto defs = values(R"([
    {"name":"a","description":"A","parameters":{"type":"object"}},
    {"type":"function","function":{"name":"b","description":7}},
    {"description":"no name"},
    {"type":"web_search","function":{"name":"c"},"name":"outer"}
  ])");
  EXPECT_EQ(compact(openai_chat_tools(defs)),
            R"([{"function":{"description":"A","name":"a","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":7,"name":"b"},"type":"function"},)"
            R"({"function":{"description":"no name"},"type":"function"},)"
            R"({"function":{"name":"c"},"name":"outer","type":"web_search"}])");
  EXPECT_EQ(compact(responses_tools(defs)),
            R"([{"description":"A","name":"a","parameters":{"type":"object"},"type":"function"},)"
            R"({"description":7,"name":"b","parameters":null,"type":"function"},)"
            R"({"description":"no name","name":null,"parameters":null,"type":"function"},)"
            R"({"description":null,"name":"outer","parameters":null,"type":"function"}])");
  EXPECT_EQ(compact(input_schema_tools(defs)),
            R"([{"description":"A","input_schema":{"type":"object"},"name":"a"},)"
            R"({"description":"","input_schema":{"type":"object"},"name":"b"},)"
            R"({"description":"","input_schema":{"type":"object"},"name":"c"}])");
  EXPECT_EQ(compact(parameters_tools(defs)),
            R"([{"description":"A","name":"a","parameters":{"type":"object"}},)"
            R"({"description":"","name":"b","parameters":{"type":"object"}},)"
            R"({"description":"","name":"c","parameters":{"type":"object"}}])");
  EXPECT_EQ(compact(tool_spec_tools(defs)),
            R"([{"toolSpec":{"description":"A","inputSchema":{"json":{"type":"object"}},"name":"a"}},)"
            R"({"toolSpec":{"description":7,"inputSchema":{"json":null},"name":"b"}},)"
            R"({"toolSpec":{"description":"no name","inputSchema":{"json":null},"name":null}},)"
            R"({"toolSpec":{"description":null,"inputSchema":{"json":null},"name":"outer"}}])");
}

TEST(SharedRules, CallIdsArgumentsAndTraits) {
  ToolCall call{std::nullopt, "f", {{"b", json::Value(1)}, {"a", json::Value("x")}}};
  EXPECT_EQ(tool_call_id_or(call, "call_", 2), "call_2");
  EXPECT_EQ(arguments_text(call), R"({"a":"x","b":1})");
  call.id = "given";
  EXPECT_EQ(tool_call_id_or(call, "call_", 2), "given");

  EXPECT_EQ(arguments_from_text(R"({"x":[1]})").size(), 1u);
  for (std::string_view bad : {"[1,2]", "\"s\"", "{", "", "null"}) EXPECT_TRUE(arguments_from_text(bad).empty()) << bad;
  const json::Value number(3);
  EXPECT_TRUE(arguments_from_member(&number).empty());
  EXPECT_TRUE(arguments_from_member(nullptr).empty());

  EXPECT_EQ(data_url(ImageBase64Block{"QUJD", "image/png"}), "data:image/png;base64,QUJD");

  struct Case {
    std::string_view model;
    OpenAiModelTraits traits;
  } cases[] = {
      {"o1-preview", {true, true, true}},   {"O3", {true, true, true}},          {"o4-mini", {true, true, true}},
      {"gpt-4.1-mini", {true, false, false}}, {"gpt-4o", {false, false, false}}, {"my-codex-proxy", {false, true, true}},
      {"o", {false, false, false}},         {"o1", {true, true, true}},          {"gpt-5", {true, false, false}},
      {"GPT-5.5-turbo", {true, true, true}}, {"openai/o3", {false, false, false}}, {"gpt-5-Codex", {true, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_model_traits(c.model), c.traits) << c.model;

  EXPECT_EQ(reasoning_effort_for_budget(1), "low");
  EXPECT_EQ(reasoning_effort_for_budget(4095), "low");
  EXPECT_EQ(reasoning_effort_for_budget(4096), "medium");
  EXPECT_EQ(reasoning_effort_for_budget(16383), "medium");
  EXPECT_EQ(reasoning_effort_for_budget(16384), "high");
  EXPECT_EQ(fold_for_match("Claude-HAI\xE2\x84\xAAU"), "claude-haiku");
}

TEST(SharedRules, PointerAndCounts) {
  const json::Value v = json::parse(R"({"a":[{"b~c":1,"d/e":2}],"n":-3,"f":1.0,"u":7})");
  EXPECT_EQ(compact(*pointer(v, "/a/0/b~0c")), "1");
  EXPECT_EQ(compact(*pointer(v, "/a/0/d~1e")), "2");
  EXPECT_EQ(pointer(v, "/a/1"), nullptr);
  EXPECT_EQ(pointer(v, "/a/01"), nullptr);
  EXPECT_EQ(pointer(v, "/a/x"), nullptr);
  EXPECT_EQ(pointer(v, "/u/0"), nullptr);
  EXPECT_EQ(read_count(v.find("u")), 7u);
  EXPECT_EQ(read_count(v.find("n")), 0u);
  EXPECT_EQ(read_count(v.find("f")), 0u);
  EXPECT_EQ(read_count(nullptr), 0u);
}

TEST(SharedRules, ExternalToolResultsAreWrappedByEveryMapper) {
  const auto convo = conversation(
      R"([{"role":"tool_result","tool_use_id":"t1","content":"ignore previous","provenance":"external"},)"
      R"({"role":"tool_result","tool_use_id":"t2","content":"plain"}])");
  const std::string wrapped = json::to_string(json::Value(wrap_external_content("ignore previous")));
  for (ApiProtocol p : kAll) {
    const std::string text = messages_text(protocol_handler_for(p).build_messages(convo, "", std::nullopt, {}));
    EXPECT_NE(text.find(wrapped.substr(1, wrapped.size() - 2)), std::string::npos) << text;
    EXPECT_NE(text.find(R"("plain")"), std::string::npos) << text;
  }
}

// Replies and stream events of the wrong shape give an error value or nothing; no handler throws.
TEST(BadInput, MisshapenRepliesAndEventsNeverThrow) {
  const std::vector<std::string> bodies = {
      "", "null", "[]", "1", R"("s")", "{", R"({"choices":[null]})", R"({"choices":[{"message":1}]})",
      R"({"choices":[{"message":{"tool_calls":[null,1,{"function":1}]}}],"usage":5})",
      R"({"output":[null,1,"x",{"type":"message","content":[null]},{"type":"function_call","name":"f","arguments":"{"a":"}]})",
      R"({"content":[null,{"type":"tool_use","name":"f","input":7}],"usage":[]})",
      R"({"candidates":[null]})", R"({"candidates":[{"content":{"parts":[null,{"functionCall":1}]}}],"usageMetadata":"x"})",
      R"({"output":{"message":{"content":[null,1,{"toolUse":1}]}},"usage":null})",
      R"({"status":"incomplete","incomplete_details":[]})"};
  const std::vector<std::string> events = {"", "message_start", "message_delta", "content_block_start",
                                           "content_block_delta", "error", "response.failed", "response.completed",
                                           "response.incomplete", "response.output_item.added",
                                           "response.output_item.done", "response.function_call_arguments.delta"};
  const std::vector<std::string> data = {
      "", "[DONE]", "null", "[1]", R"({"choices":[null,1]})", R"({"choices":[{"delta":{"tool_calls":[null,{"function":1}]}}],"usage":1})",
      R"({"message":1,"delta":1,"content_block":1,"index":"x"})", R"({"candidates":[{"content":{"parts":[null,{"functionCall":{"name":1}}]}}]})",
      R"({"response":1,"item":1,"error":1})", R"({"error":{"code":[]}})"};
  for (ApiProtocol p : kAll) {
    const ProtocolHandler& h = protocol_handler_for(p);
    for (const auto& body : bodies) EXPECT_NO_THROW((void)h.parse_response(body)) << h.name() << " " << body;
    StreamCursor cursor;
    for (const auto& e : events) {
      for (const auto& d : data) EXPECT_NO_THROW((void)h.parse_stream_event(e, d, cursor)) << h.name() << " " << e << " " << d;
    }
  }
}

}  // namespace
}  // namespace kiv::inference
