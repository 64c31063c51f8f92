// The daemon's pushes and the proposal and chat-event messages as plain data.
#include "kiv/ffi_common/daemon_push.hpp"

#include <gtest/gtest.h>

#include "kiv/json/value.hpp"

namespace kiv::ffi_common {
namespace daemon_push_test {

using json::parse;

// The call text is compared as a string, so key order and spacing are part of what is checked, not
// only the values.
TEST(ToolCall, HoldsTheFourMembersInKeyOrderWithDefaultsForMissingOrMistypedOnes) {
  struct Case {
    const char* params;
    const char* call_json;
    const char* action_id;
  };
  // The string members fall back to an empty string when missing or of another type: tool 5
  // becomes "". Parameters may be any JSON value, so "p" is kept, and only a missing one becomes
  // null. The last row shows that params which are not an object count as having no members.
  const Case cases[] = {
      {R"({"tool":"lookup","parameters":{"q":[1]},"action_id":"a1","request_id":"r1"})",
       R"({"action_id":"a1","params":{"q":[1]},"request_id":"r1","tool":"lookup"})", "a1"},
      {R"({"tool":"t"})", R"({"action_id":"","params":null,"request_id":"","tool":"t"})", ""},
      {R"({"tool":5,"action_id":7,"request_id":null,"parameters":"p"})",
       R"({"action_id":"","params":"p","request_id":"","tool":""})", ""},
      {"null", R"({"action_id":"","params":null,"request_id":"","tool":""})", ""},
  };
  for (const Case& c : cases) {
    ToolCall call = tool_call_from_params(parse(c.params));
    EXPECT_EQ(call.call_json, c.call_json) << c.params;
    EXPECT_EQ(call.action_id, c.action_id) << c.params;
  }
}

TEST(ToolResult, AnyJsonValueIsTheResultAndOtherTextARuntimeError) {
  EXPECT_EQ(*decode_tool_result(R"( {"b":1} )"), parse(R"({"b":1})"));
  EXPECT_EQ(*decode_tool_result(R"("text")"), json::Value("text"));
  // Text that does not parse is a runtime_error here, while proposal_submit_params reports bad
  // JSON as a value_error.
  auto broken = decode_tool_result("{nope");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, ErrorKind::runtime_error);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with the prefix. The parser's own text after it is left open.
  EXPECT_EQ(broken.error().message.rfind("invalid tool result JSON: ", 0), 0u) << broken.error().message;
}

TEST(Pushes, CancelIdsVoiceEventsAndChatParams) {
  EXPECT_EQ(tools_cancel_request_id(parse(R"({"request_id":"r-1"})")), "r-1");
  // An empty id is treated like a missing one, so a caller gets either a usable id or nothing.
  for (const char* params : {R"({"request_id":""})", R"({"request_id":7})", "{}", "null"}) {
    EXPECT_EQ(tools_cancel_request_id(parse(params)), std::nullopt) << params;
  }
  struct Case {
    const char* params;
    const char* session_id;
    const char* event_json;
  };
  // A missing event gives empty text, but an explicit null gives the text "null", so the two cases
  // stay distinguishable. A session_id that is not a string becomes empty without spoiling the
  // event.
  const Case voice[] = {
      {R"({"session_id":"s","event":{"z":1,"a":"x"}})", "s", R"({"a":"x","z":1})"},
      {"{}", "", ""},
      {R"({"session_id":5,"event":"hi"})", "", R"("hi")"},
      {R"({"event":null})", "", "null"},
  };
  for (const Case& c : voice) {
    VoiceEvent item = voice_event_from_params(parse(c.params));
    EXPECT_EQ(item.session_id, c.session_id) << c.params;
    EXPECT_EQ(item.event_json, c.event_json) << c.params;
  }
  // Keys are sorted at each level, the nested context included: b, a comes out as a, b.
  EXPECT_EQ(chat_params_text(parse(R"({"session_id":"s","prompt":"p","context":{"b":1,"a":2}})")),
            R"({"context":{"a":2,"b":1},"prompt":"p","session_id":"s"})");
  EXPECT_EQ(json::to_string(chat_accepted()), R"({"accepted":true})");
}

TEST(ProposalSubmit, ParamsLeaveOutABlankScopeAndKeepAnEmptySession) {
  struct Case {
    const char* proposal;
    std::optional<std::string> session, scope;
    const char* params;
  };
  // Absent and empty differ for the session: nullopt drops the member, "" is kept as "". A scope
  // of only white space is dropped like an absent one, so it never reaches the JSON parser as an
  // error.
  const Case cases[] = {
      {R"({"actions":[]})", std::nullopt, std::nullopt, R"({"proposal":{"actions":[]}})"},
      {"[1]", "", " \t\n ", R"({"proposal":[1],"session_id":""})"},
      {"{}", "s-1", R"({"tenantId":"t"})", R"({"proposal":{},"scope":{"tenantId":"t"},"session_id":"s-1"})"},
  };
  for (const Case& c : cases) {
    auto params = proposal_submit_params(c.proposal, c.session, c.scope);
    // This must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(params.ok()) << c.proposal;
    EXPECT_EQ(json::to_string(*params), c.params);
  }
  // The scope "[" is broken too, so the prefix pins the order: the proposal is parsed first.
  auto bad_proposal = proposal_submit_params("{", std::nullopt, "[");
  ASSERT_FALSE(bad_proposal.ok());
  EXPECT_EQ(bad_proposal.error().kind, ErrorKind::value_error);
  EXPECT_EQ(bad_proposal.error().message.rfind("invalid proposal JSON: ", 0), 0u);
  auto bad_scope = proposal_submit_params("{}", std::nullopt, "[");
  ASSERT_FALSE(bad_scope.ok());
  EXPECT_EQ(bad_scope.error().message.rfind("invalid scope JSON: ", 0), 0u);
}

TEST(ProposalSubmit, ActionIdsAreTheStringIdsOfTheProposalActions) {
  // Of the four actions, the one with the numeric id 2 and the one with no id are skipped, leaving
  // a1 and a3 in proposal order.
  auto params = proposal_submit_params(R"({"actions":[{"id":"a1"},{"id":2},{"tool":"t"},{"id":"a3"}]})",
                                       std::nullopt, std::nullopt);
  EXPECT_EQ(proposal_action_ids(*params), (std::vector<std::string>{"a1", "a3"}));
  // A proposal that is an array has no actions to look through, which gives an empty list, not a
  // failure.
  EXPECT_TRUE(proposal_action_ids(parse(R"({"proposal":[1]})")).empty());
}

TEST(ChatEvent, DeltaIsNullWhenNotGiven) {
  // The delta member is written even when there is none, as null, so the message has the same
  // three keys in both cases.
  EXPECT_EQ(json::to_string(chat_event_params("s", "done", std::nullopt)),
            R"({"delta":null,"kind":"done","session_id":"s"})");
  EXPECT_EQ(json::to_string(chat_event_params("s", "token", "Hel")), R"({"delta":"Hel","kind":"token","session_id":"s"})");
}

}  // namespace
}  // namespace kiv::ffi_common
