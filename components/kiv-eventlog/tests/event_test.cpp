/*
 * Pins the text form of a single event and the functions that read it back. Kind names are checked
 * against their ordinals, written events against literal JSON, and the reader against forms it
 * must accept or refuse. Most of the writing tests start from basic_event, whose fixed kind and
 * timestamp make the expected text constant, while read_event and read_error turn a reading into a
 * value or a message. The last tests cover the metering readings and the line-by-line reader,
 * which counts bad lines instead of throwing.
 */
#include "kiv/eventlog/event.hpp"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "kiv/json/error.hpp"
#include "test_support.hpp"

namespace kiv::eventlog {
namespace event_test {

using kiv::json::Value;
using testing::ts;

// The 46 kinds in ordinal order.
constexpr std::string_view kNames[] = {
    "proposal_received", "action_validated", "action_rejected", "action_executing", "action_succeeded",
    "action_failed", "action_skipped", "action_retrying", "action_deduplicated", "policy_violation",
    "state_changed", "state_snapshot", "state_rollback", "skill_distilled", "skill_evolved",
    "skill_deprecated", "evolution_triggered", "candidate_promoted", "candidate_rejected", "consolidated",
    "proactive_memory_maintained", "proactive_memory_intervention", "replan_attempted",
    "replan_proposal_received", "replan_rejected", "replan_exhausted", "voice_fast_turn_started",
    "voice_fast_turn_ended", "voice_sidecar_resolved", "voice_sidecar_failed", "voice_sidecar_timed_out",
    "voice_turn_cancelled", "voice_bridge_played", "gate_accepted", "gate_rejected", "session_scope",
    "permission_decision", "approval_recorded", "branch_decision", "alternative_rejected", "inference_metered",
    "transaction_conflict", "admission_gate_decision", "tool_receipt_hallucination", "goal_evaluated",
    "turn_completed"};
// A kind added to the enum without a name in this table stops the build. The loops below run over
// the table, so they would otherwise skip the new kind.
static_assert(std::size(kNames) == kEventKindCount);

Event read_event(std::string_view text) { return kiv::json::read<Event>(text); }

// Returns the message of a failed reading, or a marker text when the reading succeeds, so one
// comparison covers both that it failed and why. Exceptions of other types pass through and fail
// the test.
std::string read_error(std::string_view text) {
  try {
    (void)read_event(text);
  } catch (const kiv::json::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// Leaves both ids and both hashes absent, so the written form has just kind, data and timestamp
// unless a test sets more.
Event basic_event(EventData data = {}) {
  Event e;
  e.kind = EventKind::action_failed;
  e.data = std::move(data);
  e.timestamp = ts("2026-03-01T12:00:00.5Z");
  return e;
}

// ---- Kinds ---------------------------------------------------------------------

TEST(EventKindTest, OrdinalsNamesAndJsonAgree) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // Going from the ordinal ties each name to its position: a kind inserted in the middle of the
    // enum fails here even if the names themselves are right.
    const auto kind = static_cast<EventKind>(i);
    EXPECT_EQ(event_kind_name(kind), kNames[i]);
    EXPECT_EQ(event_kind_from_name(kNames[i]), kind);
    EXPECT_EQ(kiv::json::write(kind), "\"" + std::string(kNames[i]) + "\"");
    EXPECT_EQ(kiv::json::read<EventKind>("\"" + std::string(kNames[i]) + "\""), kind);
    seen.insert(kNames[i]);
  }
  // A name listed twice would make the set smaller than the table.
  EXPECT_EQ(seen.size(), kEventKindCount);
}

TEST(EventKindTest, NamesMatchExactly) {
  // The lookup does not fold case, convert other spellings or trim blanks; a near miss gives an
  // absent result.
  EXPECT_EQ(event_kind_from_name("ActionFailed"), std::nullopt);
  EXPECT_EQ(event_kind_from_name("ACTION_FAILED"), std::nullopt);
  EXPECT_EQ(event_kind_from_name("action_failed "), std::nullopt);
  EXPECT_EQ(event_kind_from_name(""), std::nullopt);
}

// ---- Writing ---------------------------------------------------------------------

TEST(EventWriteTest, MinimalEventHasThreeMembersInOrder) {
  // Absent ids and hashes are left out rather than written as null, while empty data is still
  // written as an object.
  EXPECT_EQ(kiv::json::write(basic_event()),
            R"({"kind":"action_failed","data":{},"timestamp":"2026-03-01T12:00:00.500Z"})");
}

TEST(EventWriteTest, FullEventWritesSevenMembersInDeclarationOrder) {
  Event e = basic_event({{"error", Value("boom")}});
  e.action_id = "a1";
  e.proposal_id = "p1";
  // Empty but present, so it must be written. Dropping it would make the first event of a chain
  // look unchained when read back.
  e.prev_hash = "";
  e.hash = std::string(64, 'f');
  EXPECT_EQ(kiv::json::write(e), R"({"kind":"action_failed","action_id":"a1","proposal_id":"p1",)"
                                 R"("data":{"error":"boom"},"timestamp":"2026-03-01T12:00:00.500Z",)"
                                 R"("prev_hash":"","hash":")" +
                                     std::string(64, 'f') + R"("})");
}

TEST(EventWriteTest, TimestampFractionDigits) {
  struct Case {
    std::int64_t nanos;
    std::string_view text;
  };
  // The fraction is written in groups of three digits, using the fewest that lose nothing: none
  // for 0, three for 500000000 ns, six for 500000 ns and nine for 5 ns.
  for (const Case& c : {Case{0, "2026-03-01T12:00:00Z"}, Case{500000000, "2026-03-01T12:00:00.500Z"},
                        Case{500000, "2026-03-01T12:00:00.000500Z"}, Case{5, "2026-03-01T12:00:00.000000005Z"},
                        Case{123456789, "2026-03-01T12:00:00.123456789Z"}}) {
    Event e = basic_event();
    e.timestamp = ts("2026-03-01T12:00:00Z") + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(kiv::json::write(e),
              R"({"kind":"action_failed","data":{},"timestamp":")" + std::string(c.text) + R"("})")
        << c.nanos;
  }
}

TEST(EventWriteTest, DataValuesUseTheCompactForms) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {Value(1.0), "1.0"},
      {Value(1e16), "1e+16"},
      {Value(0.00000015), "1.5e-7"},
      {Value(0.00001), "0.00001"},
      {Value(100.0), "100.0"},
      {Value(2.5), "2.5"},
      {Value(-0.5), "-0.5"},
      {Value(3), "3"},
      {Value(-3), "-3"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(true), "true"},
      {Value("tab\there \"q\" \u00e9 /"), "\"tab\\there \\\"q\\\" \u00e9 /\""},
      {Value(std::string("\x1f\x08\x0c\n\r\\")), "\"\\u001f\\b\\f\\n\\r\\\\\""},
      {Value::array({1, "x", nullptr}), "[1,\"x\",null]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::json::write(basic_event({{"v", c.value}})),
              R"({"kind":"action_failed","data":{"v":)" + std::string(c.text) +
                  R"(},"timestamp":"2026-03-01T12:00:00.500Z"})");
  }
}

TEST(EventWriteTest, NestedObjectMembersInByteOrder) {
  // Members are set in the order b, a, é, Z and must come out as Z, a, b, é: capitals sort before
  // small letters, and the UTF-8 bytes of é lie above ASCII.
  Value nested;
  nested.set("b", 1);
  nested.set("a", 2);
  nested.set("\u00e9", 3);
  nested.set("Z", 4);
  EXPECT_EQ(kiv::json::write(basic_event({{"n", nested}})),
            R"({"kind":"action_failed","data":{"n":{"Z":4,"a":2,"b":1,"é":3}},"timestamp":"2026-03-01T12:00:00.500Z"})");
}

// ---- Reading ---------------------------------------------------------------------

TEST(EventReadTest, RoundTripKeepsEveryField) {
  Event e = basic_event({{"error", Value("boom")}, {"n", Value::object({{"x", 1.5}})}});
  e.action_id = "a1";
  e.proposal_id = "p1";
  e.prev_hash = "";
  e.hash = std::string(64, '0');
  // Compares the whole event, so an empty prev_hash that came back as absent would fail.
  EXPECT_EQ(read_event(kiv::json::write(e)), e);
}

TEST(EventReadTest, KindOnlyTakesDefaults) {
  // A missing timestamp is filled in with the time of reading, so the value can only be bracketed
  // between two clock readings.
  const auto before = kiv::json::now();
  const Event e = read_event(R"({"kind":"state_changed"})");
  const auto after = kiv::json::now();
  EXPECT_EQ(e.kind, EventKind::state_changed);
  EXPECT_FALSE(e.action_id || e.proposal_id || e.prev_hash || e.hash);
  EXPECT_TRUE(e.data.empty());
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
}

TEST(EventReadTest, AcceptedForms) {
  // Extra members are dropped and do not come back.
  Event e = read_event(R"({"kind":"action_failed","extra":{"deep":[1,2]},"timestamp":"2026-03-01T12:00:00.5Z"})");
  EXPECT_EQ(kiv::json::write(e), R"({"kind":"action_failed","data":{},"timestamp":"2026-03-01T12:00:00.500Z"})");

  // Null ids read as absent.
  e = read_event(R"({"kind":"action_failed","action_id":null,"proposal_id":null,"hash":null})");
  EXPECT_FALSE(e.action_id || e.proposal_id || e.hash);

  // A kind given as a one-member object with a null value.
  EXPECT_EQ(read_event(R"({"kind":{"state_changed":null}})").kind, EventKind::state_changed);

  // Array form, short and full.
  e = read_event(R"(["action_failed"])");
  EXPECT_EQ(e.kind, EventKind::action_failed);
  EXPECT_TRUE(e.data.empty());
  e = read_event(R"(["action_failed","a","p",{"k":1},"2026-03-01T12:00:00Z","","h"])");
  EXPECT_EQ(e.action_id, "a");
  EXPECT_EQ(e.proposal_id, "p");
  EXPECT_EQ(e.data.at("k"), Value(1));
  EXPECT_EQ(e.prev_hash, "");
  EXPECT_EQ(e.hash, "h");

  // A repeated name inside data keeps its last value.
  e = read_event(R"({"kind":"action_failed","data":{"k":1,"k":2}})");
  EXPECT_EQ(e.data.at("k"), Value(2));
}

TEST(EventReadTest, TimestampWithOffsetIsHeldInUtc) {
  // The offset is applied and then forgotten: 14:00 at +02:00 is stored as 12:00 UTC and written
  // back with Z.
  const Event e = read_event(R"({"kind":"action_failed","timestamp":"2026-03-01T14:00:00.25+02:00"})");
  EXPECT_EQ(e.timestamp, ts("2026-03-01T12:00:00.25Z"));
  EXPECT_EQ(kiv::json::write(e), R"({"kind":"action_failed","data":{},"timestamp":"2026-03-01T12:00:00.250Z"})");
}

TEST(EventReadTest, Failures) {
  // The message for an unknown kind lists the accepted names in ordinal order, so the expected
  // text is built from the table instead of being repeated here.
  std::string expected_kinds = "one of ";
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (i > 0) expected_kinds += ", ";
    expected_kinds += "`" + std::string(kNames[i]) + "`";
  }
  // A repeated member of the event itself is an error, unlike a repeated name inside data, where
  // the last value wins.
  EXPECT_EQ(read_error(R"({"kind":"action_failed","kind":"action_failed"})"), "duplicate field `kind`");
  EXPECT_EQ(read_error(R"({"data":{}})"), "missing field `kind`");
  EXPECT_EQ(read_error(R"({"kind":"StateChanged"})"), "unknown variant `StateChanged`, expected " + expected_kinds);
  // An empty array fails because kind has no default; one element is enough, as the short array
  // form shows.
  EXPECT_EQ(read_error("[]"), "invalid length 0, expected struct Event with 7 elements");

  // Each of these fails; the reader's own message is not pinned here.
  for (std::string_view bad : {
           R"(["action_failed",null,null,{},"2026-03-01T12:00:00Z",null,null,1])",  // eight elements
           R"({"kind":"action_failed","data":null})",
           R"({"kind":"action_failed","data":[]})",
           R"({"kind":"action_failed","timestamp":"yesterday"})",
           R"({"kind":"action_failed","timestamp":12})",
           R"({"kind":"action_failed","action_id":7})",
           R"({"kind":{"state_changed":1}})",
           R"("action_failed")",
           R"({"kind":"action_failed"} {})",
       }) {
    EXPECT_THROW(read_event(bad), kiv::json::Error) << bad;
  }
}

TEST(EventReadTest, NestingDepthIsLimited) {
  auto nested = [](int depth_in_data) {
    // The event's own object is level 1 and data is level 2.
    std::string inner;
    // With 125 brackets the total is 2 + 125 = 127 levels, which still reads. One more makes 128
    // and throws.
    for (int i = 0; i < depth_in_data; ++i) inner += "[";
    for (int i = 0; i < depth_in_data; ++i) inner += "]";
    return R"({"kind":"action_failed","data":{"k":)" + (inner.empty() ? std::string("1") : inner) + "}}";
  };
  EXPECT_NO_THROW(read_event(nested(125)));  // 127 levels in all
  EXPECT_THROW(read_event(nested(126)), kiv::json::Error);
}

// ---- Metering readings ------------------------------------------------------------

TEST(MeteringReadingTest, TypesDecideWhatReads) {
  struct Case {
    Value value;
    std::optional<double> as_float;
    std::optional<std::uint64_t> as_count;
  };
  // The float readings take any number, integers included. The counts take just non-negative
  // integers, so 7.0 gives no count although its value is whole. Strings and booleans are not
  // converted.
  const Case cases[] = {
      {Value(7), 7.0, 7},
      {Value(-7), -7.0, std::nullopt},
      {Value(7.5), 7.5, std::nullopt},
      {Value(7.0), 7.0, std::nullopt},
      {Value("7"), std::nullopt, std::nullopt},
      {Value(true), std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The same value goes under all four keys, so one case shows that duration and cost follow one
    // rule and both token counts the other.
    const Event e = basic_event(
        {{"duration_ms", c.value}, {"cost_usd", c.value}, {"tokens_in", c.value}, {"tokens_out", c.value}});
    // Adds the value to any failure message, since the checks below do not say which case they
    // belong to.
    SCOPED_TRACE(kiv::json::to_string(c.value));
    EXPECT_EQ(duration_ms(e), c.as_float);
    EXPECT_EQ(cost_usd(e), c.as_float);
    EXPECT_EQ(tokens_in(e), c.as_count);
    EXPECT_EQ(tokens_out(e), c.as_count);
  }
  const Event empty = basic_event();
  // A missing key reads as absent, the same result as a value of the wrong type.
  EXPECT_FALSE(duration_ms(empty) || cost_usd(empty) || tokens_in(empty) || tokens_out(empty));
}

// ---- Tail reader ---------------------------------------------------------------------

constexpr std::string_view kLine = R"({"kind":"action_failed","timestamp":"2026-03-01T12:00:00Z"})";

TEST(ReadEventsJsonlTest, CountsUnreadableLinesAndSkipsBlankOnes) {
  const std::string l(kLine);
  struct Case {
    std::string text;
    std::size_t events;
    std::uint64_t errors;
  };
  // Errors are counted per line, so two events on one line give one error and no event. A line is
  // blank if it holds nothing but Unicode white space, but around a value JSON white space alone
  // is allowed: a no-break space by itself is skipped, and in front of an event it spoils the
  // line. The cut-short case ends inside the kind string. A kind that is not known also costs just
  // its own line.
  const Case cases[] = {
      {"", 0, 0},
      {"\n\n  \t\n", 0, 0},
      {l + "\n\ngarbage\n", 1, 1},
      {l + "\r\n" + l + "\r\n", 2, 0},
      {l, 1, 0},                                 // no final line feed
      {"  " + l + "\t\n", 1, 0},                 // JSON white space around the value
      {l + l + "\n", 0, 1},                      // two events on one line
      {"\u00a0\u2003\u3000\n", 0, 0},            // Unicode white space only: blank
      {"\xC0\xA0\n", 0, 1},                       // an overlong space is not white space
      {"\u00a0" + l + "\n", 0, 1},               // read unchanged: not JSON white space
      {l + "\n" + l.substr(0, 20), 1, 1},        // a line cut short
      {"{\"kind\":\"no_such_kind\"}\n" + l, 1, 1},
  };
  for (const Case& c : cases) {
    const EventsRead r = read_events_jsonl(c.text);
    EXPECT_EQ(r.events.size(), c.events) << c.text;
    EXPECT_EQ(r.parse_errors, c.errors) << c.text;
  }
}

TEST(ReadEventsJsonlTest, KeepsLineOrder) {
  const EventsRead r = read_events_jsonl(
      "{\"kind\":\"action_failed\",\"action_id\":\"1\"}\nbad\n{\"kind\":\"action_retrying\",\"action_id\":\"2\"}\n");
  // Asserted before indexing. The bad line in the middle leaves no placeholder, so the event after
  // it moves up to index 1.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].action_id, "1");
  EXPECT_EQ(r.events[1].kind, EventKind::action_retrying);
  EXPECT_EQ(r.parse_errors, 1u);
}

}  // namespace
}  // namespace kiv::eventlog
