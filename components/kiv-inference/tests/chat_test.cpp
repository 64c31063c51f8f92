/*
 * Pins the JSON form of chat messages and their content blocks: which spellings are accepted, what
 * is written back, and the exact wording of each refusal. Accepted input is read into a variant
 * and written again in one canonical form, so several inputs can share one output. Refused input
 * is tried both as text and as an already parsed value, and the two paths must report the same
 * message. The last test covers the float formatting that frame rates depend on.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kiv/inference/records/chat.hpp"
#include "kiv/testing/record_cases.hpp"
#include "read_errors.hpp"

namespace kiv::inference {
namespace chat_test {

using kiv::json::read;
using testing::message_from_text;
using testing::message_from_value;

// Listed in the order the error message prints them; a new role has to be added here in the same
// position.
constexpr const char* kRoles =
    "one of `system`, `user`, `user_multimodal`, `assistant`, `tool_result`, `provider_output_items`";

// Each pair holds an accepted input and the text written for it. A record may come as an object or
// as an array with the tag first, so ["tool_result","t1","ok"] fills the id and the content in
// that order. Absent fields take defaults: assistant content becomes an empty string and
// tool_calls an empty list. Provenance is written only when external, and it can be read as a
// name, a single-key map or the index 1. Unknown members such as "name" on a user message are
// dropped, and the keys of tool arguments come out sorted.
TEST(ChatMessage, RoundTrips) {
  // Messages nested in a list carry positions in their text errors; the round
  // trips go through single messages and lists alike.
  const std::vector<kiv::testing::RoundTrip> cases = {
      {R"({"role":"assistant"})", R"({"role":"assistant","content":"","tool_calls":[]})"},
      {R"(["assistant"])", R"({"role":"assistant","content":"","tool_calls":[]})"},
      {R"({"role":"assistant","content":"hi","tool_calls":[{"name":"t","arguments":{"b":[1],"a":null}}],"thinking":[{},{"text":"r","signature":"s"},["", null, "d"]]})",
       R"({"role":"assistant","content":"hi","tool_calls":[{"name":"t","arguments":{"a":null,"b":[1]}}],"thinking":[{"text":""},{"text":"r","signature":"s"},{"text":"","redacted_data":"d"}]})"},
      {R"({"role":"assistant","tool_calls":[["c1","t",{}],[null,"u",{}]]})",
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"t","arguments":{}},{"name":"u","arguments":{}}]})"},
      {R"({"role":"tool_result","tool_use_id":"t1","content":"ok"})", R"({"role":"tool_result","tool_use_id":"t1","content":"ok"})"},
      {R"({"provenance":"external","role":"tool_result","tool_use_id":"t1","content":"ok"})",
       R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":"external"})"},
      {R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":{"external":null}})",
       R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":"external"})"},
      {R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":1})",
       R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":"external"})"},
      {R"(["tool_result","t1","ok"])", R"({"role":"tool_result","tool_use_id":"t1","content":"ok"})"},
      {R"({"content":"x","role":"user","name":"n"})", R"({"role":"user","content":"x"})"},
      {R"(["system","be brief"])", R"({"role":"system","content":"be brief"})"},
      {R"({"role":"provider_output_items","protocol":"openai-responses","items":[{"b":1,"a":2},null,"s",[]]})",
       R"({"role":"provider_output_items","protocol":"openai-responses","items":[{"a":2,"b":1},null,"s",[]]})"},
      {R"({"role":"user_multimodal","content":[{"type":"text","text":"x"},{"type":2,"url":"u"},[3,"p",2],{"type":"video_path","path":"p","fps":1.5},{"type":"video_url","url":"u","fps":0.8,"max_frames":4294967295},["audio_base64","d","audio/wav",16000],{"type":"image_base64","data":"d","media_type":"image/png"}]})",
       R"({"role":"user_multimodal","content":[{"type":"text","text":"x"},{"type":"image_url","url":"u","detail":"auto"},{"type":"video_path","path":"p","fps":2.0},{"type":"video_path","path":"p","fps":1.5},{"type":"video_url","url":"u","fps":0.8,"max_frames":4294967295},{"type":"audio_base64","data":"d","media_type":"audio/wav","sample_rate":16000},{"type":"image_base64","data":"d","media_type":"image/png"}]})"},
  };
  // The multimodal row also shows numeric tags inside a message: type 2 is read as image_url, and
  // [3,"p",2] becomes a video_path with fps 2.0. Its max_frames of 4294967295 is the largest value
  // that 32 bits hold.
  kiv::testing::expect_round_trips<Message>(cases);
  // Blocks read on their own, outside a message. A missing image detail is filled in as "auto" and
  // written out, while a null sample_rate counts as absent and is left out.
  kiv::testing::expect_round_trips<ContentBlock>({
      {R"({"type":"image_url","url":"u"})", R"({"type":"image_url","url":"u","detail":"auto"})"},
      {R"({"type":"video_base64","data":"d","media_type":"video/mp4","max_frames":3})",
       R"({"type":"video_base64","data":"d","media_type":"video/mp4","max_frames":3})"},
      {R"({"type":"audio_url","url":"u","sample_rate":null})", R"({"type":"audio_url","url":"u"})"},
      {R"(["audio_path","p"])", R"({"type":"audio_path","path":"p"})"},
  });
}

// Looks at the values in memory, since the written text can't show a default that the writer
// omits.
TEST(ChatMessage, ReadValues) {
  const auto m = std::get<AssistantMessage>(read<Message>(R"({"role":"assistant"})"));
  // The reader's defaults and the struct's own must agree, or a bare assistant message would stop
  // being equal to a default-built one.
  EXPECT_EQ(m, AssistantMessage{});
  const auto r = std::get<ToolResultMessage>(read<Message>(R"({"role":"tool_result","tool_use_id":"t1","content":"ok"})"));
  // Internal is the default and is never spelled out in the round trips above, so this is where it
  // becomes visible.
  EXPECT_EQ(r.provenance, ToolResultProvenance::internal);
  const auto v = std::get<VideoPathBlock>(read<ContentBlock>(R"({"type":"video_path","path":"p","fps":2})"));
  // The input is the integer 2; a float field accepts it.
  EXPECT_EQ(v.fps, 2.0f);
  EXPECT_FALSE(v.max_frames.has_value());
  // The tool calls of a result as a JSON value.
  EXPECT_EQ(kiv::json::to_string(tool_calls_to_value({ToolCall{std::nullopt, "t", {}}, ToolCall{"i", "u", {}}})),
            R"([{"arguments":{},"name":"t"},{"arguments":{},"id":"i","name":"u"}])");
  // Compared as values and not as text, because the key order differs: a JSON value prints
  // arguments, id, name, while a written message has id, name, arguments.
  EXPECT_EQ(tool_call_to_value(ToolCall{"i", "u", {}}), kiv::json::parse(R"({"id":"i","name":"u","arguments":{}})"));
}

// The messages are matched in full, so rewording one in the reader breaks a row here. A field that
// may be missing may still refuse null: assistant content defaults to an empty string when absent,
// but null is an error.
TEST(ChatMessage, Refusals) {
  struct Case {
    const char* in;
    std::string message;
    bool text_only = false;
  };
  // Lengths in the array form leave out the tag: ["tool_result","t1"] is reported as length 1, and
  // ["system","a","b"] as length 2 where 1 is expected. The 3 elements named for a tool result
  // include provenance, although that one may be omitted. For u32 fields the kind of number is
  // judged before its range: 16000.5 is an invalid type, while -1 and 4294967296, one past the
  // maximum, are invalid values.
  const Case cases[] = {
      {R"({"role":"assistant","content":null})", "invalid type: unit value, expected a string"},
      {R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":"other"})",
       "unknown variant `other`, expected `internal` or `external`"},
      {R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":2})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"role":"tool_result","tool_use_id":"t1","content":"ok","provenance":true})",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"role":"user","content":[{"type":"text","text":"x"}]})", "invalid type: sequence, expected a string"},
      {R"({"role":"user_multimodal","content":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({})", "missing field `role`"},
      {R"([])", "missing field `role`"},
      {R"({"role":"User","content":"x"})", std::string("unknown variant `User`, expected ") + kRoles},
      {R"({"role":1,"content":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"("user")", "invalid type: string \"user\", expected internally tagged enum Message"},
      {R"(["tool_result","t1"])", "invalid length 1, expected struct variant Message::ToolResult with 3 elements"},
      {R"(["system","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"role":"assistant","tool_calls":[{"name":"t","arguments":"{\"a\":1}"}]})",
       "invalid type: string \"{\\\"a\\\":1}\", expected a map"},
      {R"({"role":"assistant","tool_calls":[["c1","t"]]})", "invalid length 2, expected struct ToolCall with 3 elements"},
      {R"({"role":"assistant","tool_calls":[{"arguments":{}}]})", "missing field `name`"},
      {R"({"role":"provider_output_items","protocol":"p"})", "missing field `items`"},
      {R"({"role":"provider_output_items","protocol":"p","items":null})", "invalid type: unit value, expected a sequence"},
      {R"({"role":"user_multimodal","content":[{"type":9}]})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {R"({"role":"user_multimodal","content":[{"type":"audio_path","path":"p","sample_rate":16000.5}]})",
       "invalid type: floating point `16000.5`, expected u32"},
      {R"({"role":"user_multimodal","content":[{"type":"audio_path","path":"p","sample_rate":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"role":"user_multimodal","content":[{"type":"audio_path","path":"p","sample_rate":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"role":"user_multimodal","content":[{"type":"video_path","path":"p","fps":"2"}]})",
       "invalid type: string \"2\", expected f32"},
      {R"({"role":"user_multimodal","content":[["text","a","b"]]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"role":"user_multimodal","content":[["image_base64","d"]]})",
       "invalid length 1, expected struct variant ContentBlock::ImageBase64 with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(message_from_text<Message>(c.in), c.message);
    if (!c.text_only) {
      // The same input goes through the parsed-value path, which must give the same wording as the
      // text path.
      EXPECT_EQ(message_from_value<Message>(c.in), c.message);
    }
  }
  // A top-level content block refuses a numeric tag.
  EXPECT_EQ(message_from_text<ContentBlock>(R"({"type":0,"text":"x"})"),
            "invalid type: integer `0`, expected variant identifier");
  // A bare number is neither an object nor an array, so it is refused before a tag is looked for.
  EXPECT_EQ(message_from_value<ContentBlock>(R"(7)"), "invalid type: integer `7`, expected internally tagged enum ContentBlock");
  // From a parsed value a repeated member has kept its later value.
  EXPECT_EQ(std::get<UserMessage>(kiv::json::from_value<Message>(kiv::json::parse(R"({"role":"user","content":"a","content":"b"})"))).content,
            "b");
  // In a list, the first bad element fails the list and its position is known.
  try {
    (void)read<std::vector<Message>>(R"([{"role":"user","content":"x"},{"role":"user"}])");
    // Reached only if the read returns, which would mean the bad second element was let through.
    ADD_FAILURE();
  } catch (const kiv::json::Error& e) {
    EXPECT_EQ(e.message(), "missing field `content`");
    // The position is kept beside the message and not inside it, which is why the exact comparison
    // above still holds.
    EXPECT_TRUE(e.has_position());
  }
}

TEST(ChatMessage, Float32Text) {
  auto text = [](float f) {
    std::string out;
    kiv::json::Writer w(out);
    w.f32_shortest(f);
    return out;
  };
  EXPECT_EQ(text(0.8f), "0.8");
  // A whole number keeps its ".0", so the text still shows a floating point value.
  EXPECT_EQ(text(2.0f), "2.0");
  EXPECT_EQ(text(1e-7f), "1e-7");
  EXPECT_EQ(text(3.4028235e38f), "3.4028235e+38");
  // JSON has no NaN, so null takes its place.
  EXPECT_EQ(text(std::numeric_limits<float>::quiet_NaN()), "null");
}

}  // namespace
}  // namespace kiv::inference
