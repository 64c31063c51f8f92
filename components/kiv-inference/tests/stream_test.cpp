/*
 * Checks how streamed provider replies become one StreamedResponse. Raw event text goes through a
 * provider's parser or handler, which yields ProviderStreamEvent values; a StreamAccumulator folds
 * these in arrival order, and finishing it gives the text, tool calls, usage, finish reason and
 * provider output items. Most expectations compare the whole result as one string built by
 * describe, so an unexpected extra call or item fails a test too. Some checks call a parser
 * directly, because a folded result cannot show whether an event was missing or merely had no
 * effect.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kiv/inference/protocol/stream.hpp"
#include "protocol/anthropic.hpp"
#include "protocol/bedrock.hpp"
#include "protocol/gemini.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/openai_responses.hpp"
#include "protocol_fixtures.hpp"

namespace kiv::inference {
namespace stream_test {

using testing::compact;

using Sse = std::vector<std::pair<std::string, std::string>>;  // (event name, data)

// Feeds every event of one reply through the handler.
StreamedResponse fold(const ProtocolHandler& handler, const Sse& events) {
  // One accumulator serves the whole reply, since text, call arguments and usage arrive in pieces
  // spread over several events. finish is called on an rvalue and uses the accumulator up, so a
  // second reply needs a new one.
  StreamAccumulator acc;
  for (const auto& [event, data] : events) acc.feed(handler, event, data);
  return std::move(acc).finish();
}

// Flattens a response into one line for comparison. The usage numbers are input/output/total/cache
// read/cache creation, so 25/90/115/3/0 means 25 in, 90 out and 3 read from cache. Absent usage
// prints as "none", which keeps it distinct from 0/0/0/0/0.
std::string describe(const StreamedResponse& r) {
  std::string out = "text=" + r.text + ";calls=" + compact(tool_calls_to_value(r.tool_calls)) + ";usage=";
  if (r.usage) {
    out += std::to_string(r.usage->input_tokens) + "/" + std::to_string(r.usage->output_tokens) + "/" +
           std::to_string(r.usage->total_tokens) + "/" + std::to_string(r.usage->cache_read_input_tokens) + "/" +
           std::to_string(r.usage->cache_creation_input_tokens);
  } else {
    out += "none";
  }
  return out + ";finish=" + r.finish_reason.value_or("none") + ";items=" + compact(r.provider_output_items);
}

TEST(StreamFixtures, ChatCompletions) {
  // The argument pieces of index 0 join to {"q":1} before they are parsed. The last four lines
  // must add nothing: a data line without the space after its colon, cut-off JSON, plain text and
  // the [DONE] marker. If the first of them were accepted, its content would show up after
  // "Hello".
  const std::vector<std::string> lines = {
      R"(data: {"choices":[{"delta":{"role":"assistant","content":""}}]})",
      R"(data: {"choices":[{"delta":{"content":"Hel"}}]})",
      R"(data: {"choices":[{"delta":{"content":"lo"}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"get","arguments":""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"put","arguments":"{}"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":150}}})",
      R"(data:{"choices":[{"delta":{"content":"no space after the colon"}}]})",
      R"(data: {"choices":[{"delta":{"content":)",
      "not an event",
      "data: [DONE]",
  };
  StreamAccumulator acc;
  for (const auto& line : lines) {
    for (auto& e : parse_openai_stream_chunk(line)) acc.apply(e);
  }
  // Cached tokens are capped at the prompt size and then taken out of the input: 150 cached of 100
  // prompt tokens gives 100 cache reads and 100 - 100 = 0 input. The total is input plus output, 0
  // + 20, without the cache reads.
  EXPECT_EQ(describe(std::move(acc).finish()),
            R"(text=Hello;calls=[{"arguments":{"q":1},"id":"call_a","name":"get"},{"arguments":{},"id":"call_b","name":"put"}];)"
            R"(usage=0/20/20/100/0;finish=tool_calls;items=[])");

  // A usage object whose counts are all zero gives no event here, unlike in the Gemini parser
  // below.
  EXPECT_TRUE(parse_openai_stream_chunk(R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})").empty());
  for (std::string_view line : {"data:", "", "data: [DONE]", "event: x", "DATA: {}"}) {
    EXPECT_TRUE(parse_openai_stream_chunk(line).empty()) << line;
  }
  // The handler takes the data without its "data: ".
  const auto via_handler = openai_chat_handler().parse_stream_event("ignored", R"({"choices":[{"delta":{"content":"x"}}]})");
  // Stops the test on a wrong size, because the next line indexes the vector.
  ASSERT_EQ(via_handler.size(), 1u);
  EXPECT_EQ(via_handler[0], ProviderStreamEvent(TextDeltaEvent{"x"}));
}

TEST(StreamFixtures, Anthropic) {
  // Usage comes in two parts: message_start brings the input and cache counts with a provisional
  // output of 1, and message_delta raises the output to 90. The thinking delta, the ping and the
  // malformed data leave no trace in the result.
  const Sse events = {
      {"message_start", R"({"message":{"usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":3}}})"},
      {"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hi"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"thinking_delta","thinking":"x"}})"},
      {"content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":""}})"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})"},
      {"ping", "{}"},
      {"content_block_delta", "not json"},
      {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":90}})"},
      {"message_stop", "{}"},
  };
  // Cache reads are not subtracted from the input here, in contrast to the OpenAI formats: input
  // stays 25 beside 3 cache reads, and the total is 25 + 90 = 115.
  EXPECT_EQ(describe(fold(anthropic_handler(), events)),
            R"(text=Hi;calls=[{"arguments":{"a":2},"id":"toolu_1","name":"f"}];usage=25/90/115/3/0;finish=tool_use;items=[])");
  EXPECT_TRUE(parse_anthropic_stream_event("message_start", R"({"message":{"usage":{"input_tokens":0}}})").empty());
  EXPECT_TRUE(parse_anthropic_stream_event("message_delta", R"({"delta":{"stop_reason":""},"usage":{}})").empty());
}

// Gemini numbers the parts of every chunk from 0; with one cursor per reply, calls arriving in
// separate chunks keep their own index and arguments.
TEST(StreamFixtures, GeminiCallsInSeparateChunksStayWhole) {
  // The checks at the end of this test pick events by position, so a new event belongs after the
  // third. Call "c" has no args and must end up with an empty object; the zero usage in its chunk
  // must give way to the later 7 and 5.
  const Sse events = {
      {"", R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":{"x":1}}}]}}]})"},
      {"", R"({"candidates":[{"content":{"parts":[{"text":"two "},{"functionCall":{"name":"b","args":{"y":2}}}]}}]})"},
      {"", R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"c"}}]}}],"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0}})"},
      {"", "not json"},
      {"", R"({"candidates":[{"content":{"parts":[{"text":"done"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":5}})"},
  };
  const std::string expected =
      R"(text=two done;calls=[{"arguments":{"x":1},"name":"a"},{"arguments":{"y":2},"name":"b"},{"arguments":{},"name":"c"}];)"
      R"(usage=7/5/12/0/0;finish=STOP;items=[])";
  EXPECT_EQ(describe(fold(gemini_handler(), events)), expected);
  EXPECT_EQ(describe(fold(vertex_ai_handler(), events)), expected);

  // The same cursor has to pass through the chunks in order. The first result is discarded, but
  // the call is needed to move the cursor past that chunk's part.
  StreamCursor cursor;
  (void)parse_gemini_stream_chunk(events[0].second, cursor);
  const auto second = parse_gemini_stream_chunk(events[1].second, cursor);
  // One text event, then a start and an arguments event for the call.
  ASSERT_EQ(second.size(), 3u);
  // Text parts use up an index as well: call "a" took 0, the text "two " took 1, so call "b" gets
  // 2.
  EXPECT_EQ(std::get<ToolCallStartEvent>(second[1]).index, 2u);
  const auto zeros = parse_gemini_stream_chunk(events[2].second, cursor);
  // Usage metadata that is present but zero still yields a usage event, placed last.
  EXPECT_EQ(zeros.back(), ProviderStreamEvent(UsageEvent{}));
}

TEST(StreamFixtures, Responses) {
  // Covers several fallbacks. Output 2 has arguments that join to [1,2], valid JSON but not an
  // object, so they become {}. Output 3 has no call_id, so its item id is used. Output 4 has an
  // empty name, so neither the call nor its arguments survive.
  const Sse events = {
      {"response.created", R"({"response":{"id":"r"}})"},
      {"response.output_item.added", R"({"output_index":0,"item":{"type":"reasoning","id":"rs"}})"},
      {"response.output_item.done", R"({"output_index":0,"item":{"type":"reasoning","id":"rs","encrypted_content":"e"}})"},
      {"response.output_item.done", R"({"output_index":1,"item":{"type":"message","id":"m"}})"},
      {"response.output_text.delta", R"({"delta":"Hel"})"},
      {"response.output_text.delta", R"({"delta":""})"},
      {"response.output_text.delta", R"({"delta":"lo"})"},
      {"response.output_item.added", R"({"output_index":2,"item":{"type":"function_call","call_id":"c1","id":"fc","name":"f"}})"},
      {"response.function_call_arguments.delta", R"({"output_index":2,"delta":"[1,"})"},
      {"response.function_call_arguments.delta", R"({"output_index":2,"delta":"2]"})"},
      {"response.output_item.added", R"({"output_index":3,"item":{"type":"function_call","id":"fc2","name":"g"}})"},
      {"response.function_call_arguments.delta", R"({"output_index":3,"delta":"{\"k\":true}"})"},
      {"response.output_item.added", R"({"output_index":4,"item":{"type":"function_call","name":""}})"},
      {"response.function_call_arguments.delta", R"({"output_index":4,"delta":"{}"})"},
      {"response.output_text.delta", "{broken"},
      {"response.completed",
       R"({"response":{"usage":{"input_tokens":50,"input_tokens_details":{"cached_tokens":80},"output_tokens":9}}})"},
  };
  // Of the finished items only the reasoning one is kept, in its "done" form with the encrypted
  // content; the message item is left out. Cached tokens are capped as in chat completions: 80 of
  // 50 gives 50 cache reads and 0 input. Completion sets no finish reason.
  EXPECT_EQ(describe(fold(openai_responses_handler(), events)),
            R"(text=Hello;calls=[{"arguments":{},"id":"c1","name":"f"},{"arguments":{"k":true},"id":"fc2","name":"g"}];)"
            R"(usage=0/9/9/50/0;finish=none;items=[{"encrypted_content":"e","id":"rs","type":"reasoning"}])");
  // A completed event needs a response object, even an empty one; without it the parser returns
  // nothing.
  const auto completed = parse_responses_stream_event("response.completed", R"({"response":{}})");
  EXPECT_EQ(completed, (std::vector<ProviderStreamEvent>{CompletedEvent{}}));
  EXPECT_TRUE(parse_responses_stream_event("response.completed", R"({"type":"x"})").empty());
}

// Error text is the trimmed message, or a default when it is empty or not a string, followed by
// whichever of type and code are not blank. A top-level error wins over one nested in the
// response. An incomplete reply gives usage if present, then the finish reason, then the error.
TEST(StreamFixtures, ResponsesFailedAndIncomplete) {
  struct Case {
    std::string event, data;
    std::vector<ProviderStreamEvent> expected;
  } cases[] = {
      {"response.failed", R"({"response":{"error":{"message":" boom ","code":"server_error"}}})",
       {ErrorEvent{"boom (code=server_error)"}}},
      {"error", R"({"error":{"type":"invalid_request","code":"  ","message":""}})",
       {ErrorEvent{"managed inference failed (type=invalid_request)"}}},
      {"error", R"({"error":{"message":"m","type":"t","code":"c"},"response":{"error":{"message":"other"}}})",
       {ErrorEvent{"m (type=t, code=c)"}}},
      {"error", R"({"error":{"message":7}})", {ErrorEvent{"managed inference failed"}}},
      {"response.incomplete",
       R"({"response":{"incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":0,"output_tokens":0}}})",
       {UsageEvent{}, FinishEvent{"max_output_tokens"}, ErrorEvent{"managed inference incomplete: max_output_tokens"}}},
      {"response.incomplete", R"({"response":{}})",
       {FinishEvent{"incomplete"}, ErrorEvent{"managed inference incomplete: incomplete"}}},
      {"response.failed", "not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_responses_stream_event(c.event, c.data), c.expected) << c.data;

  // A failed or incomplete reply still folds: the accumulator leaves the errors to the caller.
  StreamAccumulator acc;
  // Taken by position: the incomplete case that carries usage. Inserting a case before it would
  // change what is folded here.
  for (const auto& e : cases[4].expected) acc.apply(e);
  const auto r = std::move(acc).finish();
  EXPECT_EQ(r.finish_reason, "max_output_tokens");
  // Usage of all zeros must still count as present, and the next line dereferences it.
  ASSERT_TRUE(r.usage.has_value());
  EXPECT_EQ(r.usage->total_tokens, 0u);
}

// The handler yields nothing even for well-formed events, so folding gives the same result as an
// empty stream.
TEST(StreamFixtures, BedrockGivesNoEvents) {
  EXPECT_TRUE(bedrock_handler().parse_stream_event("contentBlockDelta", R"({"delta":{"text":"x"}})").empty());
  EXPECT_EQ(describe(fold(bedrock_handler(), {{"messageStop", R"({"stopReason":"end_turn"})"}})),
            "text=;calls=[];usage=none;finish=none;items=[]");
}

TEST(StreamAccumulator, FoldingRules) {
  StreamAccumulator acc;
  // Arguments for index 7 are dropped because no call was started there. The second start at index
  // 3 changes the name but keeps the id and the arguments gathered so far. Usage keeps the largest
  // value seen per field, so input 5 outlasts the later 3 and output 7 the later 6. The last
  // finish reason wins.
  const std::vector<ProviderStreamEvent> events = {
      ToolCallArgsDeltaEvent{7, "{\"orphan\":1}"},
      ToolCallStartEvent{"first", "id-1", 3},
      ToolCallArgsDeltaEvent{3, "{\"a\":"},
      ToolCallStartEvent{"renamed", std::nullopt, 3},
      ToolCallArgsDeltaEvent{3, "1}"},
      ToolCallStartEvent{"broken", std::nullopt, 1},
      ToolCallArgsDeltaEvent{1, "{\"x\":[1,"},
      UsageEvent{5, 0, 0, 0},
      UsageEvent{0, 7, 0, 2},
      UsageEvent{3, 6, 1, 0},
      FinishEvent{"length"},
      FinishEvent{"stop"},
      ErrorEvent{"ignored"},
      CompletedEvent{},
      TextDeltaEvent{"  Sure. <tool_call>{\"name\":\"tag\",\"arguments\":{}}</tool_call>  "},
  };
  for (const auto& e : events) apply_stream_event(acc, e);
  // Calls come out by index, not arrival, so index 1 precedes index 3, and its unfinished JSON
  // becomes {}. The tagged call is cut from the text but not added, since structured calls exist.
  EXPECT_EQ(describe(finish_stream(std::move(acc))),
            R"(text=Sure.;calls=[{"arguments":{},"name":"broken"},{"arguments":{"a":1},"id":"id-1","name":"renamed"}];)"
            R"(usage=5/7/12/1/2;finish=stop;items=[])");

  // With no structured calls, the tagged one is used instead and receives a generated id, call_0.
  // The text on both sides of the tag is joined.
  StreamAccumulator tags_only;
  tags_only.apply(TextDeltaEvent{"A<tool_call>{\"name\":\"f\",\"arguments\":{\"x\":1}}</tool_call>B"});
  auto [text, calls] = std::move(tags_only).finish_text_and_calls();
  EXPECT_EQ(text, "AB");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_0");
  EXPECT_EQ(calls[0].name, "f");

  EXPECT_EQ(describe(StreamAccumulator{}.finish()), "text=;calls=[];usage=none;finish=none;items=[]");
}

}  // namespace
}  // namespace kiv::inference
