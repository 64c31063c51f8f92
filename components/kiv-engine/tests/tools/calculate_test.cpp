/*
 * Checks the arithmetic evaluator directly, and then the tool that wraps it. The evaluator takes a
 * text and gives either a double or an error message, and the tests fix its precedence rules, its
 * exact messages and its limits on length and nesting. The tool takes a JSON object, passes its
 * "expression" on, puts a prefix before evaluation errors and writes results that are not finite
 * as null.
 */
#include "tools/calculate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kiv::engine {
namespace calculate_test {

using ::testing::StartsWith;

// Powers group from the right, so "2 ^ 3 ^ 2" is 2^9 = 512 and not 8^2 = 64, while subtraction
// groups from the left. A power binds tighter than a sign before it, hence "-2^2" is -4. The
// remainder takes the sign of the left operand, and round(2.5) goes up to 3, which makes that row
// 2 + 3 + 3 = 8.
TEST(EvaluateExpression, ArithmeticAndPrecedence) {
  const std::pair<std::string, double> cases[] = {
      {"1 + 2 * 3", 7.0},
      {"(1 + 2) * 3", 9.0},
      {"10 - 4 - 3", 3.0},
      {"2 ^ 3 ^ 2", 512.0},
      {"2 ** 10", 1024.0},
      {"-2^2", -4.0},
      {"2^-1", 0.5},
      {"--3", 3.0},
      {"+4", 4.0},
      {"7 % 3", 1.0},
      {"-7 % 3", -1.0},
      {"1 / 4", 0.25},
      {".5 + 1.25e1", 13.0},
      {"1E3", 1000.0},
      {"sqrt(16) + abs(-2)", 6.0},
      {"max(1, 5, 3) - min(4, 2)", 3.0},
      {"pow(2, 8)", 256.0},
      {"floor(2.7) + ceil(2.1) + round(2.5)", 8.0},
      {"ln(e)", 1.0},
      {"log10(1000) + log2(8)", 6.0},
      {"hypot(3, 4)", 5.0},
      {"\t( 1\n+ 1 )\r", 2.0},
  };
  for (const auto& [text, expected] : cases) {
    auto value = evaluate_expression(text);
    ASSERT_TRUE(value) << text << ": " << value.error();
    EXPECT_DOUBLE_EQ(value.value(), expected) << text;
  }
  EXPECT_DOUBLE_EQ(evaluate_expression("pi").value(), std::numbers::pi);
  EXPECT_DOUBLE_EQ(evaluate_expression("atan2(1, 1) * 4").value(), std::numbers::pi);
}

// Positions are byte offsets counted from zero: in "2 3" the stray digit is at byte 2. A valid
// multi-byte character is reported whole, and blank input counts as empty.
TEST(EvaluateExpression, ErrorsDescribeTheProblem) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"x + 1", "unknown variable 'x'"},
      {"foo(1)", "unknown function 'foo'"},
      {"sqrt(1, 2)", "function 'sqrt' takes 1 argument, got 2"},
      {"atan2(1)", "function 'atan2' takes 2 arguments, got 1"},
      {"max()", "function 'max' takes at least 1 arguments, got 0"},
      {"1 +", "unexpected end of expression"},
      {"(1", "missing ')' at end of expression"},
      {"1)", "unexpected ')' at byte 1"},
      {"2 3", "unexpected '3' at byte 2"},
      {"1 $ 2", "unexpected character '$' at byte 2"},
      {"1 \xC3\xA9", "unexpected character '\xC3\xA9' at byte 2"},
      {"1 \xC0\x80", "unexpected character '\xC0' at byte 2"},  // an overlong form is one byte at a time
  };
  for (const auto& [text, message] : cases) {
    auto value = evaluate_expression(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), message) << text;
  }
}

TEST(EvaluateExpression, LengthLimitIsCheckedBeforeParsing) {
  // "1+1+...+1" padded with spaces to exactly 4096 bytes.
  std::string at_limit = "1";
  while (at_limit.size() + 2 <= 4096) at_limit += "+1";
  // The loop stops at 4095 bytes, which is one "1" and 2047 times "+1", so the sum is 2048. One
  // space then fills the text up to the limit.
  at_limit.resize(4096, ' ');
  auto ok = evaluate_expression(at_limit);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_DOUBLE_EQ(ok.value(), 2048.0);

  // One byte more fails on length alone, even though the text would otherwise be invalid too.
  auto too_long = evaluate_expression(at_limit + "$");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "expression is 4097 bytes long, the limit is 4096");
}

// Brackets are not the only thing that counts as a level. A function call adds one, so sqrt(
// around 32 brackets makes 33, and a chain of 40 signs is refused as well.
TEST(EvaluateExpression, NestingLimitIs32Levels) {
  auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
  auto ok = evaluate_expression(nested(32));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value(), 1.0);
  const std::string deep_error = "expression nests deeper than 32 levels";
  EXPECT_EQ(evaluate_expression(nested(33)).error(), deep_error);
  EXPECT_EQ(evaluate_expression("sqrt(" + nested(32) + ")").error(), deep_error);
  EXPECT_EQ(evaluate_expression(std::string(40, '-') + "1").error(), deep_error);
  // Deep nesting far beyond the limit is refused without exhausting the stack.
  EXPECT_EQ(evaluate_expression(nested(2000)).error(), deep_error);
}

// Whole results keep their fraction, 7.0 and not 7, so the JSON type does not depend on the value.
// JSON has no infinity or NaN, so division by zero, sqrt(-1) and 1e400, which is too large for a
// double, succeed with null instead of failing.
TEST(CalculateTool, ResultIsAFloatOrNull) {
  auto seven = run_calculate_tool(json::Value::object({{"expression", "3 + 4"}}));
  ASSERT_TRUE(seven);
  EXPECT_TRUE(seven.value()["result"].is_float());
  EXPECT_EQ(json::to_string(seven.value()), R"({"result":7.0})");

  for (const char* text : {"1 / 0", "0 / 0", "sqrt(-1)", "-1/0", "1e400"}) {
    auto out = run_calculate_tool(json::Value::object({{"expression", text}}));
    ASSERT_TRUE(out) << text;
    EXPECT_EQ(json::to_string(out.value()), R"({"result":null})") << text;
  }
}

// An absent key, a number, a null, and parameters that are not an object at all share one message.
// Errors from the evaluator keep their own text behind a prefix.
TEST(CalculateTool, ParameterAndEvaluationErrors) {
  for (const json::Value& params :
       {json::Value::object(), json::Value::object({{"expression", 7}}),
        json::Value::object({{"expression", nullptr}}), json::Value("1+1"), json::Value()}) {
    auto out = run_calculate_tool(params);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "missing 'expression' parameter");
  }
  auto unknown = run_calculate_tool(json::Value::object({{"expression", "y * 2"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "failed to evaluate expression: unknown variable 'y'");

  auto too_long =
      run_calculate_tool(json::Value::object({{"expression", std::string(4097, '1')}}));
  ASSERT_FALSE(too_long);
  // Only the start is compared here, as the full length message is already covered by the
  // evaluator's test.
  EXPECT_THAT(too_long.error(), StartsWith("failed to evaluate expression: expression is 4097"));
}

}  // namespace
}  // namespace kiv::engine
