/*
 * Checks three text functions around the model protocol: taking tool calls out of tagged replies,
 * removing channel thoughts, and wrapping external content. Each table gives whole input and
 * output strings, so white space counts as much as words. Tool calls are compared as JSON text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "protocol/external_content.hpp"
#include "protocol/tool_call_tags.hpp"

namespace kiv::inference {
namespace tool_call_tags_test {

// One string comparison covers the ids, names, arguments and order of the calls. Expected texts
// must list the keys as the serializer does: arguments, id, name.
std::string calls_text(const std::vector<ToolCall>& calls) { return json::to_string(tool_calls_to_value(calls)); }

// Text without a tag comes back untouched, outer spaces included, while text with one is trimmed
// even if no call results. A block that is malformed, unclosed or has a name that is not a string
// stays in the text and uses up no number: after `{bad}` the next good call is still call_0.
TEST(ToolCallTags, Cases) {
  // Arguments may be an object or a string holding one. Other values, such as "oops" or [1], and
  // missing arguments become an empty object, and the call is kept.
  struct Case {
    std::string in, text, calls;
  } cases[] = {
      {"  plain text\n ", "  plain text\n ", "[]"},
      {R"(Sure. <tool_call>{"name":"f","arguments":{"x":1}}</tool_call>)", "Sure.", R"([{"arguments":{"x":1},"id":"call_0","name":"f"}])"},
      {R"(<tool_call> {"name":"f","arguments":"{\"x\":1}"} </tool_call>)", "", R"([{"arguments":{"x":1},"id":"call_0","name":"f"}])"},
      {R"(<tool_call>{"name":"f","arguments":"oops"}</tool_call>)", "", R"([{"arguments":{},"id":"call_0","name":"f"}])"},
      {R"(<tool_call>{"name":"f","arguments":[1]}</tool_call>)", "", R"([{"arguments":{},"id":"call_0","name":"f"}])"},
      {R"(A<tool_call>{"name":"f"}</tool_call>B<tool_call>{"name":"g","arguments":{}}</tool_call>C)", "ABC",
       R"([{"arguments":{},"id":"call_0","name":"f"},{"arguments":{},"id":"call_1","name":"g"}])"},
      {R"(<tool_call>{bad}</tool_call> mid <tool_call>{"name":"f"}</tool_call>)", "<tool_call>{bad}</tool_call> mid",
       R"([{"arguments":{},"id":"call_0","name":"f"}])"},
      {R"( x <tool_call>{"name":"f"})", R"(x <tool_call>{"name":"f"})", "[]"},
      {R"(<tool_call>{"name":1}</tool_call>)", R"(<tool_call>{"name":1}</tool_call>)", "[]"},
      {"<tool_call>{\"name\":\"f\"}</tool_call>\n<|channel>thought hmm<channel|>Done", "Done",
       R"([{"arguments":{},"id":"call_0","name":"f"}])"},
  };
  for (const auto& c : cases) {
    auto [text, calls] = parse_tool_call_tags(c.in);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(calls_text(calls), c.calls) << c.in;
  }
}

// Closed thought blocks are removed first, then a bare leading "thought" if white space and more
// text follow it. The last case needs both steps, and its em space counts as white space.
// "thoughtful", a lone "thought" and an unclosed block stay as they are.
TEST(ChannelThought, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<|channel>thought plan<channel|>The answer", "The answer"},
      {"thought\nThe answer", "The answer"},
      {"  thought \t The answer", "The answer"},
      {"thoughtful answer", "thoughtful answer"},
      {"thought", "thought"},
      {"a<|channel>thought x<channel|> b <|channel>thought y<channel|>c", "a b c"},
      {" <|channel>thought never closed", " <|channel>thought never closed"},
      {"<channel|> close first <|channel>thought", "<channel|> close first <|channel>thought"},
      {"keep  spaces  ", "keep  spaces  "},
      {"<|channel>thought a<channel|>\n thought\xE2\x80\x83rest", "rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_channel_thought(c.in), c.out) << c.in;
}

// Builds the expected wrapper by hand around the shared notice text, so the layout is checked
// independently of the function under test.
std::string wrapped(std::string_view inner) {
  return std::string(kExternalContentNotice) + "\n<external-content>\n" + std::string(inner) + "\n</external-content>";
}

// An opening marker in the content is left alone. A closing one is rewritten in square brackets,
// because it would end the block early.
TEST(ExternalContent, Wrapping) {
  EXPECT_EQ(wrap_external_content(""), wrapped(""));
  EXPECT_EQ(wrap_external_content("line 1\nline 2"), wrapped("line 1\nline 2"));
  EXPECT_TRUE(kExternalContentNotice.starts_with("[EXTERNAL CONTENT \xE2\x80\x94 retrieved"));
  EXPECT_EQ(wrap_external_content("a<external-content>b"), wrapped("a<external-content>b"));
  EXPECT_EQ(wrap_external_content("a</external-content>b</external-content>"),
            wrapped("a[/external-content]b[/external-content]"));
}

// Closing markers that differ in letter case or carry white space inside the brackets are
// defused as well: only the wrapper's own marker closes the block.
TEST(ExternalContent, DefusesClosingMarkerVariants) {
  // The replacement is always the same lower-case text, and a no-break space counts as white
  // space. The name must match exactly and the `>` must be there. In `<</external-content>` the
  // first `<` stays, so a failed match must not swallow the marker that starts right after it. The
  // last cases end in the middle of a marker.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"</EXTERNAL-CONTENT>", "[/external-content]"},
      {"x</External-Content>y", "x[/external-content]y"},
      {"< /external-content >", "[/external-content]"},
      {"</ external-content\t>", "[/external-content]"},
      {"<\n/\nexternal-content\n>", "[/external-content]"},
      {"</external-content\xC2\xA0>", "[/external-content]"},
      {"<</external-content>", "<[/external-content]"},
      {"</external-contents>", "</external-contents>"},
      {"</external content>", "</external content>"},
      {"</external-content", "</external-content"},
      {"<", "<"},
      {"< /", "< /"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_external_content(c.in), wrapped(c.out)) << c.in;
}

}  // namespace
}  // namespace kiv::inference
