// The checked binding: text signatures generated from body parameter lists, and the parameter
// lists that cannot bind (entry<&body> static_asserts BindableBody). Everything here is
// decided at compile time; the bodies are only declared.
#include "kiv/ffi_python/binding.hpp"

#include <gtest/gtest.h>

namespace kiv::ffi_python::binding_fixtures {

Output no_arguments();
Output execute_like(Text<"proposal_json">, Texts<"tool_names">, Object<"tool_fn">);
Output optional_tail(Text<"mode">, OptionalObject<"agent_fn">, OptionalText<"budget_json">, OptionalU32<"max_rounds">);
Output flags(Text<"label">, BoolOr<"include_health", false>, BoolOr<"window_complete", true>);
Output method(Self, Text<"key">, OptionalU64<"limit">);
Output keyword_only(Text<"repo">, Text<"intent">, KeywordOnly<OptionalText<"engine">>, KeywordOnly<OptionalU32<"max_iterations">>);
Output numbers(U32<"a">, U64<"b">, F64<"c">, Bool<"d">, OptionalTexts<"e">);
// The last default is 2^64 - 1, the largest 64-bit unsigned value. It shows that a default is
// written out unsigned and in full, and "zero" that a default of 0 is still printed.
Output limits(Self, Text<"query">, U64Or<"limit", 50>, U64Or<"zero", 0>, U64Or<"most", 18446744073709551615ull>);

// Each of the next five lists breaks one rule. The sixth binds: as in Python, a required
// keyword-only parameter may follow an optional positional one, because it is passed by name and
// leaves no gap in the positions.
Output duplicate(Text<"key">, OptionalText<"key">);
Output required_after_optional(OptionalText<"a">, Text<"b">);
Output self_not_first(Text<"a">, Self);
Output not_an_identifier(Text<"tool-names">);
Output positional_after_keyword_only(KeywordOnly<Text<"a">>, Text<"b">);
Output keyword_only_required_after_optional(OptionalText<"a">, KeywordOnly<Text<"b">>);

}  // namespace kiv::ffi_python::binding_fixtures

namespace kiv::ffi_python {
namespace binding_test {

using namespace binding_fixtures;

// Each row pairs one feature of a list with its text: a Self parameter becomes $self, an optional
// one gets =None, a default is printed as a Python literal (False, not false), and a single *
// stands before the first keyword-only parameter, however many follow it.
TEST(Binding, TheTextSignatureIsGeneratedFromTheParameterList) {
  struct Case {
    std::string_view generated, expected;
  };
  const Case cases[] = {
      {ParametersOf<&no_arguments>::signature(), "()"},
      {ParametersOf<&execute_like>::signature(), "(proposal_json, tool_names, tool_fn)"},
      {ParametersOf<&optional_tail>::signature(), "(mode, agent_fn=None, budget_json=None, max_rounds=None)"},
      {ParametersOf<&flags>::signature(), "(label, include_health=False, window_complete=True)"},
      {ParametersOf<&method>::signature(), "($self, key, limit=None)"},
      {ParametersOf<&keyword_only>::signature(), "(repo, intent, *, engine=None, max_iterations=None)"},
      {ParametersOf<&numbers>::signature(), "(a, b, c, d, e=None)"},
      {ParametersOf<&limits>::signature(), "($self, query, limit=50, zero=0, most=18446744073709551615)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.generated, c.expected);
}

// A body written in its row as a lambda gets its text signature the same way.
TEST(Binding, ABodyWrittenAsALambdaHasTheSameSignature) {
  // The lambdas are never called. Only their types are used, through decltype, so what they return
  // does not matter here.
  auto method_body = [](Self, Text<"query">, U64Or<"limit", 50>) -> Output { return None{}; };
  auto keyword_body = [](Text<"repo">, KeywordOnly<OptionalText<"engine">>) -> Output { return None{}; };
  // A lambda with a bad list still compiles, and so does asking for its problem. The fault is held
  // as a text that can be compared, which lets this test look at it without stopping the build.
  auto duplicate_body = [](Text<"key">, OptionalText<"key">) -> Output { return None{}; };
  EXPECT_EQ(LambdaParameters<decltype(method_body)>::signature(), "($self, query, limit=50)");
  EXPECT_EQ(LambdaParameters<decltype(keyword_body)>::signature(), "(repo, *, engine=None)");
  EXPECT_EQ(LambdaParameters<decltype(duplicate_body)>::problem, "a parameter name is used twice");
}

// Gives the concept's answer as a plain bool for a body's address. A list that does not bind
// yields false here instead of a compile error, so the refusals can be asserted with a simple
// negation.
template <auto Body>
constexpr bool binds = BindableBody<Body>;

TEST(Binding, ParameterListsThatCannotBeASignatureDoNotBind) {
  // These assertions stop the build when broken, before a test can run. They fix only whether a
  // list binds; the table below also fixes the reason given.
  static_assert(binds<&execute_like> && binds<&method> && binds<&keyword_only_required_after_optional>);
  static_assert(!binds<&duplicate> && !binds<&required_after_optional> && !binds<&self_not_first> &&
                !binds<&not_an_identifier> && !binds<&positional_after_keyword_only>);
  struct Case {
    std::string_view problem, expected;
  };
  // Each refused list is expected to report its own rule, so two checks that swapped their
  // messages would show here. The last row is the list that binds, and its problem is the empty
  // text.
  const Case cases[] = {
      {ParametersOf<&duplicate>::problem, "a parameter name is used twice"},
      {ParametersOf<&required_after_optional>::problem, "a required parameter follows an optional one"},
      {ParametersOf<&self_not_first>::problem, "$self must be the first parameter"},
      {ParametersOf<&not_an_identifier>::problem, "a parameter name is not an identifier"},
      {ParametersOf<&positional_after_keyword_only>::problem, "a positional parameter follows a keyword-only one"},
      {ParametersOf<&keyword_only_required_after_optional>::problem, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problem, c.expected);
}

}  // namespace
}  // namespace kiv::ffi_python
