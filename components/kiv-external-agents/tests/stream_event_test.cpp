/*
 * Checks what parse_stream_line makes of a single line of an agent's JSON stream: an event,
 * nothing for a blank line, or an error. Good lines go through event_of and are taken apart with
 * std::get, while blank and faulty ones are looked at directly. An event may be an object with its
 * tag in any place, or an array that starts with the tag. The error texts are compared in full, so
 * a change of wording or of a reported position fails here.
 */
#include "kiv/external_agents/stream_event.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/json/value.hpp"

namespace kiv::external_agents {
namespace stream_event_test {

using kiv::json::Value;

// A line that fails to parse is reported with its text and replaced by an OtherEvent, so the
// caller never reads an empty optional. If the caller expected another alternative, its std::get
// then throws and ends that test.
StreamEvent event_of(const std::string& line) {
  StreamLine got = parse_stream_line(line);
  if (got.error) ADD_FAILURE() << line << " -> " << got.error->what();
  EXPECT_TRUE(got.event.has_value()) << line;
  return got.event.value_or(OtherEvent{});
}

TEST(StreamEvent, ReadsEveryAlternative) {
  auto sys = std::get<SystemEventData>(event_of(
      R"({"type":"system","subtype":"init","session_id":"s1","model":"m","cwd":"/w","tools":["Bash","Read"],)"
      R"("permission_mode":"default","claude_code_version":"2.0","zeta":{"b":1,"a":[1,2]},"alpha":7,"alpha":-3})"));
  EXPECT_EQ(sys.subtype, "init");
  EXPECT_EQ(sys.tools, (std::vector<std::string>{"Bash", "Read"}));
  EXPECT_EQ(sys.claude_code_version, "2.0");
  ASSERT_EQ(sys.extra.size(), 2u);  // "type" is never kept; a repeated name keeps its later value
  // The kept members are ordered by name and not by arrival, so alpha comes first although zeta
  // stood earlier in the line.
  EXPECT_EQ(sys.extra.begin()->first, "alpha");
  EXPECT_EQ(sys.extra.at("alpha"), Value(-3));
  EXPECT_EQ(sys.extra.at("zeta"), Value::object({{"a", Value::array({1, 2})}, {"b", 1}}));

  auto minimal = std::get<SystemEventData>(event_of(R"({"type":"system","subtype":"x","session_id":"s"})"));
  // Comparing the whole struct also shows that the fields absent from the line keep their
  // defaults.
  EXPECT_EQ(minimal, (SystemEventData{.subtype = "x", .session_id = "s"}));

  auto assistant = std::get<AssistantEventData>(
      event_of(R"({"type":"assistant","message":null,"session_id":"s","uuid":"u","other":1})"));
  // A null message counts as given, unlike a missing one. The unknown member leaves no trace here,
  // whereas system and result events collect theirs in extra.
  EXPECT_EQ(assistant, (AssistantEventData{.message = Value(), .session_id = "s", .uuid = "u"}));

  auto user = std::get<UserEventData>(
      event_of(R"({"message":{"content":[{"type":"text","text":"hi"}]},"session_id":"s","uuid":"u","type":"user"})"));
  EXPECT_EQ(user.message["content"][0]["text"], Value("hi"));

  // Covers the edges of the number fields: 4294967295 is the largest value num_turns can hold, and
  // the integer 1 is accepted as a cost. A null result reads as absent, and usage is null whether
  // it was given as null or not at all.
  auto result = std::get<ResultEventData>(event_of(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":12,"num_turns":4294967295,)"
      R"("result":null,"session_id":"s","total_cost_usd":1,"usage":null,"cache":true})"));
  EXPECT_EQ(result.duration_ms, 12u);
  EXPECT_EQ(result.num_turns, 4294967295u);
  EXPECT_FALSE(result.result.has_value());
  EXPECT_EQ(result.total_cost_usd, 1.0);
  EXPECT_TRUE(result.usage.is_null());
  EXPECT_TRUE(result.model_usage.is_null());
  EXPECT_EQ(result.extra, (std::map<std::string, Value>{{"cache", true}}));

  auto limit = std::get<RateLimitEventData>(
      event_of(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"},"session_id":"s","uuid":"u"})"));
  EXPECT_EQ(limit.rate_limit_info["status"], Value("allowed"));

  // An unknown tag is no error, and its members are not checked. Tags are case-sensitive, so
  // "System" is unknown and its numeric session_id does no harm.
  EXPECT_TRUE(std::holds_alternative<OtherEvent>(event_of(R"({"type":"stream_event","event":{"x":[1]}})")));
  EXPECT_TRUE(std::holds_alternative<OtherEvent>(event_of(R"({"type":"System","session_id":5})")));
}

TEST(StreamEvent, TagMayStandAnywhere) {
  // The same members are parsed with the tag first, last and in the middle. Members that come
  // before the tag therefore have to be kept until the tag tells how to read them.
  const std::string members = R"("message":{"a":1},"session_id":"s","uuid":"u","parent_tool_use_id":"t")";
  const StreamEvent first = event_of(R"({"type":"assistant",)" + members + "}");
  EXPECT_EQ(event_of("{" + members + R"(,"type":"assistant"})"), first);
  EXPECT_EQ(event_of(R"({"message":{"a":1},"type":"assistant","session_id":"s","uuid":"u","parent_tool_use_id":"t"})"),
            first);
  EXPECT_EQ(std::get<AssistantEventData>(first).parent_tool_use_id, "t");
}

TEST(StreamEvent, BlankLinesAndUnicodeWhiteSpace) {
  for (const char* blank : {"", "   ", "\t\r\n", "\u00a0 \u2003"}) {
    EXPECT_TRUE(parse_stream_line(blank).blank()) << blank;
  }
  // JSON itself allows only space, tab and line ends around a value, so the no-break space and the
  // em space have to be stripped before the text is parsed.
  auto event = event_of("\u00a0\u2003 {\"type\":\"user\",\"message\":1,\"session_id\":\"s\",\"uuid\":\"u\"}\r\n");
  EXPECT_TRUE(std::holds_alternative<UserEventData>(event));
}

struct ErrorCase {
  const char* line;
  const char* message;  // the whole text, position included when the error carries one
};

TEST(StreamEvent, ErrorsAndTheirTexts) {
  // Columns count from 1 and point at the last character read: {"session_id":"s"} is 18 characters
  // long and its missing tag is noticed at the closing brace, while a repeated tag is noticed at
  // the end of its second name, column 21. In the array forms the length leaves out the tag, so
  // ["assistant",{},"s"] has length 2. System and result events have no array form.
  const ErrorCase cases[] = {
      // About the text or the tag: with a position.
      {R"({"session_id":"s"})", "missing field `type` at line 1 column 18"},
      {R"({"type":"user","type":"user"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"("system")", "invalid type: string \"system\", expected internally tagged enum StreamEvent at line 1 column 8"},
      {"null", "invalid type: unit value, expected internally tagged enum StreamEvent at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected internally tagged enum StreamEvent at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum StreamEvent at line 1 column 4"},
      {R"({"type":"x"} y)", "trailing characters at line 1 column 14"},
      {R"({"type":"x")", "EOF while parsing an object at line 1 column 11"},
      {"[]", "missing field `type` at line 1 column 2"},
      // About the payload: no position.
      {R"({"type":"assistant","message":{},"session_id":"s"})", "missing field `uuid`"},
      {R"({"type":"assistant","session_id":"s","message":1,"session_id":"s"})", "duplicate field `session_id`"},
      {R"({"type":"system","subtype":"x","session_id":"s","tools":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"type":"system","subtype":"x","session_id":"s","tools":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"type":"result","subtype":"x","session_id":"s"})", "missing field `is_error`"},
      {R"({"type":"result","is_error":"false","subtype":"x","session_id":"s"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"type":"result","is_error":true})", "missing field `subtype`"},
      {R"({"type":"result","subtype":"x","is_error":true,"session_id":"s","num_turns":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"result","subtype":"x","is_error":true,"session_id":"s","duration_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"result","subtype":"x","is_error":true,"session_id":"s","duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"result","subtype":"x","is_error":true,"session_id":"s","total_cost_usd":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"type":"rate_limit_event","session_id":"s","uuid":"u"})", "missing field `rate_limit_info`"},
      // Array forms.
      {R"(["system","x","s"])", "invalid type: sequence, expected struct SystemEventData"},
      {R"(["result","x",true,"s"])", "invalid type: sequence, expected struct ResultEventData"},
      {R"(["assistant",{},"s"])", "invalid length 2, expected struct AssistantEventData with 4 elements"},
      {R"(["user",{},"s"])", "invalid length 2, expected struct UserEventData with 3 elements"},
      {R"(["rate_limit_event"])", "invalid length 0, expected struct RateLimitEventData with 3 elements"},
      {R"(["user",{},"s","u","extra"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["assistant",{},"s","u","p",6])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    StreamLine got = parse_stream_line(c.line);
    // Has to stop the test here, because the next line reads the error.
    ASSERT_TRUE(got.error.has_value()) << c.line;
    EXPECT_EQ(std::string(got.error->what()), c.message) << c.line;
  }
}

TEST(StreamEvent, ArrayForms) {
  EXPECT_EQ(event_of(R"(["assistant",{"a":1},"s","u"])"),
            StreamEvent(AssistantEventData{.message = Value::object({{"a", 1}}), .session_id = "s", .uuid = "u"}));
  // The fourth element after the tag is optional: without it the event has no parent id.
  EXPECT_EQ(std::get<AssistantEventData>(event_of(R"(["assistant",null,"s","u","p"])")).parent_tool_use_id, "p");
  EXPECT_EQ(event_of(R"(["user",1,"s","u"])"), StreamEvent(UserEventData{.message = 1, .session_id = "s", .uuid = "u"}));
  // An unknown tag is accepted as an array only if nothing follows it.
  EXPECT_TRUE(std::holds_alternative<OtherEvent>(event_of(R"(["ping"])")));
}

TEST(StreamEvent, NestingLimit) {
  // The event object is the first level; `message` holds the rest.
  auto line_with_depth = [](int depth) {
    // The object takes one level, so a depth of 127 means 126 nested arrays. That is the deepest
    // line accepted; one more level is refused.
    const int inner = depth - 1;
    return R"({"type":"user","session_id":"s","uuid":"u","message":)" + std::string(inner, '[') +
           std::string(inner, ']') + "}";
  };
  EXPECT_TRUE(std::holds_alternative<UserEventData>(event_of(line_with_depth(127))));
  StreamLine deep = parse_stream_line(line_with_depth(128));
  ASSERT_TRUE(deep.error.has_value());
  // message() gives the text without the position, which is why the position is checked on its
  // own.
  EXPECT_EQ(deep.error->message(), "recursion limit exceeded");
  EXPECT_TRUE(deep.error->has_position());
}

}  // namespace
}  // namespace kiv::external_agents
