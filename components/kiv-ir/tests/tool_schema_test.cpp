/*
 * Pins how tool schemas and their rate limits are read from JSON, written back and refused. Tables
 * of input and expected text or message do most of the work, and direct reads compare the
 * resulting structs with tool_schema_named and with literal values. A rate limit must pass a check
 * on its numbers as well as on its types, and the tests try it both inside a schema and on its
 * own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/ir/tool_schema.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::ir {
namespace tool_schema_test {

using kiv::json::Value;
using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// The three members that are none appear as explicit nulls, so a written schema always shows its
// seven keys. Inputs that give just the name are expected to produce exactly this text.
#define NAMED_SEARCH                                                                             \
  "{\"name\":\"search\",\"description\":\"\",\"parameters\":{},\"returns\":null,"                \
  "\"idempotent\":false,\"cache_ttl_secs\":null,\"rate_limit\":null}"

TEST(ToolSchemaCodec, RoundTrips) {
  // Null means different things by member: for parameters it is a schema value of its own and is
  // kept, while for returns, cache_ttl_secs and rate_limit it is none. A cache time of 0 is not
  // none and is written as 0. 18446744073709551615 is the largest u64 and has no exact double, so
  // it must travel as an integer. In the last case the position decides: the third element null is
  // parameters, 7 is returns, and [1,60] is a rate limit in array form.
  expect_round_trips<ToolSchema>({
      {R"({"name":"search"})", NAMED_SEARCH},
      {R"(["search"])", NAMED_SEARCH},
      // Null rate limit, returns and cache time to live are none; unlisted members are skipped.
      {R"({"name":"search","rate_limit":null,"returns":null,"cache_ttl_secs":null,"version":[1,2]})", NAMED_SEARCH},
      // A null parameters schema stays null.
      {R"({"name":"t","parameters":null})",
       R"({"name":"t","description":"","parameters":null,"returns":null,"idempotent":false,"cache_ttl_secs":null,"rate_limit":null})"},
      {R"({"rate_limit":{"interval_secs":2,"max_calls":5},"cache_ttl_secs":0,"idempotent":true,"returns":{"type":"string"},)"
       R"("parameters":{"type":"object","required":["q"]},"description":"d","name":""})",
       R"({"name":"","description":"d","parameters":{"required":["q"],"type":"object"},"returns":{"type":"string"},)"
       R"("idempotent":true,"cache_ttl_secs":0,"rate_limit":{"max_calls":5,"interval_secs":2.0}})"},
      {R"({"name":"t","rate_limit":[4294967295,0.5],"cache_ttl_secs":18446744073709551615})",
       R"({"name":"t","description":"","parameters":{},"returns":null,"idempotent":false,)"
       R"("cache_ttl_secs":18446744073709551615,"rate_limit":{"max_calls":4294967295,"interval_secs":0.5}})"},
      {R"(["t","d",null,7,false,5,[1,60]])",
       R"({"name":"t","description":"d","parameters":null,"returns":7,"idempotent":false,"cache_ttl_secs":5,)"
       R"("rate_limit":{"max_calls":1,"interval_secs":60.0}})"},
  });
}

TEST(ToolSchemaCodec, Failures) {
  // Shared because the object form and the array form of the limit must fail with the same words.
  constexpr const char* kCallsRefused = "invalid value: max_calls 0, expected at least 1 call per interval";
  // Type errors come ahead of the limit check: max_calls -1 fails as a u32, while 0 is a good u32
  // and fails the check. For the interval, being above zero is not enough. With 5 calls in 1e-320
  // seconds the rate would be 5e320, beyond the largest double (about 1.8e308), so it would
  // overflow to infinity.
  expect_failures<ToolSchema>({
      {"{}", "missing field `name`"},
      // Names are case-sensitive: Name is an unlisted member.
      {R"({"Name":"search"})", "missing field `name`"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`", true},
      {R"({"name":null})", "invalid type: unit value, expected a string"},
      {R"({"name":"t","description":null})", "invalid type: unit value, expected a string"},
      {R"({"name":"t","idempotent":null})", "invalid type: unit value, expected a boolean"},
      {R"({"name":"t","cache_ttl_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"t","cache_ttl_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"t","rate_limit":{}})", "missing field `max_calls`"},
      {R"({"name":"t","rate_limit":{"max_calls":3}})", "missing field `interval_secs`"},
      {R"({"name":"t","rate_limit":{"max_calls":4294967296,"interval_secs":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"t","rate_limit":{"max_calls":-1,"interval_secs":1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"t","rate_limit":{"max_calls":2.5,"interval_secs":1}})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"name":"t","rate_limit":{"max_calls":1,"interval_secs":"1"}})", R"(invalid type: string "1", expected f64)"},
      {R"({"name":"t","rate_limit":{"max_calls":1,"interval_secs":1,"max_calls":1}})", "duplicate field `max_calls`",
       true},
      {R"({"name":"t","rate_limit":"fast"})", R"(invalid type: string "fast", expected struct ToolRateLimit)"},
      {R"({"name":"t","rate_limit":[5]})", "invalid length 1, expected struct ToolRateLimit with 2 elements"},
      // Limits that could never grant a call at a finite pace.
      {R"({"name":"t","rate_limit":{"max_calls":0,"interval_secs":1}})", kCallsRefused},
      {R"({"name":"t","rate_limit":[0,1]})", kCallsRefused},
      {R"({"name":"t","rate_limit":{"max_calls":1,"interval_secs":0}})",
       "invalid value: interval_secs 0.0, expected a positive interval with a finite refill rate"},
      {R"({"name":"t","rate_limit":{"max_calls":1,"interval_secs":-1}})",
       "invalid value: interval_secs -1.0, expected a positive interval with a finite refill rate"},
      {R"({"name":"t","rate_limit":{"max_calls":5,"interval_secs":1e-320}})",
       "invalid value: interval_secs 1e-320, expected a positive interval with a finite refill rate"},
      {"[]", "invalid length 0, expected struct ToolSchema with 7 elements"},
      {R"("search")", R"(invalid type: string "search", expected struct ToolSchema)"},
  });
}

// Ties the reader's defaults to tool_schema_named: if one changes without the other, the
// comparison fails. The member checks that follow state what those shared defaults are.
TEST(ToolSchemaCodec, NameAloneMatchesTheNamedSchema) {
  const ToolSchema named = tool_schema_named("search");
  EXPECT_EQ(kiv::json::read<ToolSchema>(R"({"name":"search"})"), named);
  EXPECT_EQ(named.description, "");
  EXPECT_EQ(named.parameters, Value::object());
  EXPECT_EQ(named.returns, std::nullopt);
  EXPECT_FALSE(named.idempotent);
  EXPECT_EQ(named.cache_ttl_secs, std::nullopt);
  EXPECT_EQ(named.rate_limit, std::nullopt);

  // The interval is given as the integer 2 and must arrive as the double 2.0.
  const ToolSchema limited = kiv::json::read<ToolSchema>(R"({"name":"t","rate_limit":{"max_calls":5,"interval_secs":2}})");
  ASSERT_TRUE(limited.rate_limit.has_value());
  EXPECT_EQ(*limited.rate_limit, (ToolRateLimit{5, 2.0}));
}

TEST(ToolSchemaCodec, Lists) {
  EXPECT_TRUE(kiv::json::read<std::vector<ToolSchema>>("[]").empty());
  // Object and array forms may be mixed within one list; "d" lands in description because that is
  // the second member.
  const auto two = kiv::json::read<std::vector<ToolSchema>>(R"([{"name":"a"},["b","d"]])");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].description, "d");
  // One bad element refuses the whole list, even after a good one has been read.
  EXPECT_EQ(kiv::testing::text_error<std::vector<ToolSchema>>(R"([{"name":"a"},{"description":"x"}])"),
            "missing field `name`");
}

// The check on the numbers belongs to the limit record itself, not to the schema that holds it, so
// reading a limit alone must refuse max_calls 0 too.
TEST(ToolRateLimitCodec, ReadsAloneWithTheSameCheck) {
  EXPECT_EQ(kiv::json::read<ToolRateLimit>(R"({"max_calls":5,"interval_secs":0.5})"), (ToolRateLimit{5, 0.5}));
  EXPECT_EQ(kiv::json::write(ToolRateLimit{5, 2.0}), R"({"max_calls":5,"interval_secs":2.0})");
  expect_failures<ToolRateLimit>({
      {R"({"max_calls":0,"interval_secs":3})", "invalid value: max_calls 0, expected at least 1 call per interval"},
      {"[1]", "invalid length 1, expected struct ToolRateLimit with 2 elements"},
  });
}

}  // namespace
}  // namespace kiv::ir
