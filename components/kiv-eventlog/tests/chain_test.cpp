#include "kiv/eventlog/chain.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "chain_text.hpp"
#include "test_support.hpp"

namespace kiv::eventlog {
namespace chain_test {

using kiv::json::Value;
using testing::ts;

std::string text_of(std::string_view prev, EventKind kind, std::optional<std::string_view> action_id,
                    std::optional<std::string_view> proposal_id, const EventData& data, Timestamp t) {
  std::string out;
  detail::append_chain_text(out, prev, kind, action_id, proposal_id, data, t);
  return out;
}

// The first chained event of a log: action_failed, no ids, {"error": "boom"}, 12:00:00.5 on
// 1 March 2026 UTC. Digest computed independently over the bytes below.
TEST(ChainHashTest, WorkedExample) {
  const EventData data{{"error", Value("boom")}};
  const Timestamp t = ts("2026-03-01T12:00:00.5Z");
  const std::string expected_text =
      "\x1e\"action_failed\"\x1e\x1e\x1e"
      "error=\"boom\"\x1e"
      "2026-03-01T12:00:00.500+00:00";
  EXPECT_EQ(text_of("", EventKind::action_failed, std::nullopt, std::nullopt, data, t), expected_text);
  EXPECT_EQ(chain_hash("", EventKind::action_failed, std::nullopt, std::nullopt, data, t),
            "a6991040db73efb9e75159b9a5b84c4eaa91e7135ac5b90502748adc6898d1b7");
}

TEST(ChainHashTest, SecondLinkCoversPreviousHashIdsAndSortedData) {
  const std::string prev = "a6991040db73efb9e75159b9a5b84c4eaa91e7135ac5b90502748adc6898d1b7";
  const EventData data{{"tokens_in", Value(7)}, {"duration_ms", Value(12.5)}};
  const Timestamp t = ts("2026-03-01T12:00:01Z");
  EXPECT_EQ(text_of(prev, EventKind::action_succeeded, "a1", "p1", data, t),
            prev + "\x1e\"action_succeeded\"\x1e" "a1\x1ep1\x1e" "duration_ms=12.5\x1ftokens_in=7\x1e"
                   "2026-03-01T12:00:01+00:00");
  EXPECT_EQ(chain_hash(prev, EventKind::action_succeeded, "a1", "p1", data, t),
            "d5e8c5308a338bf62144a652b1044738b8c9e952309fd69b32c12d14ad959711");
}

TEST(ChainHashTest, TextRules) {
  const Timestamp t = ts("2026-03-01T12:00:00Z");
  // An empty data map leaves two record separators side by side.
  EXPECT_EQ(text_of("p", EventKind::state_changed, std::nullopt, std::nullopt, {}, t),
            "p\x1e\"state_changed\"\x1e\x1e\x1e\x1e" "2026-03-01T12:00:00+00:00");

  // Keys are written bare, values as JSON; keys sort in byte order; nested objects too.
  Value nested;
  nested.set("b", 1);
  nested.set("a", Value::array({1.0, "x"}));
  const EventData data{{"k\"ey", Value("t\tb")}, {"\u00e9", 1}, {"Z", nested}, {"a", nullptr}};
  EXPECT_EQ(text_of("", EventKind::state_changed, std::nullopt, std::nullopt, data, t),
            "\x1e\"state_changed\"\x1e\x1e\x1e"
            "Z={\"a\":[1.0,\"x\"],\"b\":1}\x1f" "a=null\x1f" "k\"ey=\"t\\tb\"\x1f\u00e9=1\x1e"
            "2026-03-01T12:00:00+00:00");

  // Fraction digits: 3 for whole milliseconds, 6 for microseconds, 9 otherwise.
  EXPECT_EQ(text_of("", EventKind::state_changed, "", "", {}, t + std::chrono::microseconds(1500)).substr(20),
            "2026-03-01T12:00:00.001500+00:00");
  EXPECT_EQ(text_of("", EventKind::state_changed, "", "", {}, t + std::chrono::nanoseconds(7)).substr(20),
            "2026-03-01T12:00:00.000000007+00:00");
}

TEST(ChainHashTest, WhatChangesTheHash) {
  const Timestamp t = ts("2026-03-01T12:00:00.5Z");
  const EventData base{{"k", Value(1)}};
  const std::string h = chain_hash("", EventKind::action_failed, std::nullopt, std::nullopt, base, t);

  // Same hash: absent and empty ids; map built in another order.
  EXPECT_EQ(chain_hash("", EventKind::action_failed, "", "", base, t), h);
  EXPECT_EQ(chain_hash("", EventKind::action_failed, "a", "p", {{"x", 1}, {"y", 2}}, t),
            chain_hash("", EventKind::action_failed, "a", "p", {{"y", 2}, {"x", 1}}, t));

  // Different hash: every field, the number class, and a nanosecond.
  for (const std::string& other : {
           chain_hash("x", EventKind::action_failed, std::nullopt, std::nullopt, base, t),
           chain_hash("", EventKind::action_succeeded, std::nullopt, std::nullopt, base, t),
           chain_hash("", EventKind::action_failed, "a", std::nullopt, base, t),
           chain_hash("", EventKind::action_failed, std::nullopt, "p", base, t),
           chain_hash("", EventKind::action_failed, std::nullopt, std::nullopt, {{"k", Value(1.0)}}, t),
           chain_hash("", EventKind::action_failed, std::nullopt, std::nullopt, base,
                      t + std::chrono::nanoseconds(1)),
       }) {
    EXPECT_NE(other, h);
  }
  // Moving a byte between the two ids changes the hash: the separators keep the fields apart.
  EXPECT_NE(chain_hash("", EventKind::action_failed, "ab", "", base, t),
            chain_hash("", EventKind::action_failed, "a", "b", base, t));

  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace kiv::eventlog
