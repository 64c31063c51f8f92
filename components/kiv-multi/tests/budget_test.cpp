/*
 * Pins how BudgetLimits is read from JSON and written back. A round-trip case pairs an input text
 * with the text expected after reading and writing it, and a failure case pairs a bad input with
 * its error message. NO_CAPS is the written form shared by the inputs that set no cap.
 */
#include <gtest/gtest.h>

#include "kiv/multi/budget.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::multi {
namespace budget_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// An unset cap is written as null rather than left out, so even "{}" comes back with all five
// names. The order matters too: the array input [1,2] fills max_input_tokens and
// max_output_tokens, the first two here, and leaves the rest null.
#define NO_CAPS                                                                                  \
  "{\"max_input_tokens\":null,\"max_output_tokens\":null,\"max_total_tokens\":null,"             \
  "\"max_cost_usd\":null,\"max_agents\":null}"

TEST(BudgetLimitsCodec, RoundTrips) {
  expect_round_trips<BudgetLimits>({
      {"{}", NO_CAPS},
      {"[]", NO_CAPS},
      // An unlisted name sets no cap; null is no cap.
      {R"({"max_tokens":5,"max_agents":null})", NO_CAPS},
      // Zero is a cap; the cost takes any number, negative too.
      {R"({"max_input_tokens":0,"max_output_tokens":18446744073709551615,"max_total_tokens":7,"max_cost_usd":-1,"max_agents":0})",
       R"({"max_input_tokens":0,"max_output_tokens":18446744073709551615,"max_total_tokens":7,"max_cost_usd":-1.0,"max_agents":0})"},
      {R"({"max_cost_usd":0.25,"max_agents":4294967295})",
       R"({"max_input_tokens":null,"max_output_tokens":null,"max_total_tokens":null,"max_cost_usd":0.25,"max_agents":4294967295})"},
      {R"({"max_cost_usd":2})",
       R"({"max_input_tokens":null,"max_output_tokens":null,"max_total_tokens":null,"max_cost_usd":2.0,"max_agents":null})"},
      {"[1,2]",
       R"({"max_input_tokens":1,"max_output_tokens":2,"max_total_tokens":null,"max_cost_usd":null,"max_agents":null})"},
  });
}

// 4294967296 is one past the largest u32, while the round trips accept 4294967295. A repeated name
// fails even when both values agree.
TEST(BudgetLimitsCodec, Failures) {
  expect_failures<BudgetLimits>({
      {R"({"max_agents":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_agents":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"max_total_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_input_tokens":"5"})", R"(invalid type: string "5", expected u64)"},
      {R"({"max_cost_usd":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"max_agents":1,"max_agents":1})", "duplicate field `max_agents`", true},
      {R"("x")", R"(invalid type: string "x", expected struct BudgetLimits)"},
  });
}

}  // namespace
}  // namespace kiv::multi
