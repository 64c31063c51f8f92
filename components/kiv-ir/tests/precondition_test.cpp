/*
 * Checks that evaluating a precondition against a state gives no value when it holds and otherwise
 * a message with the reason. Rows describe what is stored under one key and whether a write to it
 * is pending; the loop builds a small in-memory state from them and compares the full message
 * text, so a change of wording fails here too. Further tests cover how values are displayed, how
 * keys are quoted and how long texts are cut.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/ir/precondition.hpp"

namespace kiv::ir {
namespace precondition_test {

using kiv::json::Value;

// A map-backed view with an optional set of keys that an earlier step writes.
class FakeState : public StateView {
 public:
  // The transparent comparator std::less<> lets find take a string_view without building a
  // std::string first.
  std::map<std::string, Value, std::less<>> values;
  // Independent of values: a key may be pending with or without a stored value, and the table uses
  // both.
  std::set<std::string, std::less<>> pending;

  // A stored null comes back as an optional that holds null, which differs from nullopt for an
  // absent key. The row "exists on null value" depends on this.
  std::optional<Value> get(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view key) const override { return values.find(key) != values.end(); }
  bool is_pending_write(std::string_view key) const override { return pending.find(key) != pending.end(); }
};

// The default key is the one the table loop stores under, so rows name only operator and operand.
// The description keeps its own default.
Precondition pre(std::string op, Value value, std::string key = "k") {
  return Precondition{.key = std::move(key), .op = std::move(op), .value = std::move(value)};
}

struct Case {
  const char* name;
  std::optional<Value> stored;  // value of "k", none when absent
  bool pending;
  Precondition precondition;
  std::optional<std::string> expected;  // none: holds
};

// The rows also fix the order of checks. An absent key is reported before the operator is looked
// at, so "EQ" on an absent key gives "has no value" and not "unknown operator". Equality tells 5
// from 5.0, while gte and lte compare them as numbers and hold. A contains test works on text: 234
// is found in 12345 because both are turned into digits first.
TEST(Precondition, OperatorsAndMessages) {
  const std::optional<std::string> holds;
  // With a pending write, comparisons hold unchecked, even for an unknown operator or when a
  // different value is stored: stored 2 passes eq 1. Two operators differ. A contains test still
  // examines a stored value if there is one, and not_exists fails because the key counts as
  // existing.
  const std::vector<Case> cases = {
      // equality keeps number classes apart; ordering does not
      {"eq int vs float", Value(5), false, pre("eq", 5.0), "'k' is Number(5), need Number(5.0)"},
      {"gte int vs float", Value(5), false, pre("gte", 5.0), holds},
      {"lte int vs float", Value(5), false, pre("lte", 5.0), holds},
      {"eq same", Value(5), false, pre("eq", 5), holds},
      {"eq negative vs float", Value(-2), false, pre("eq", -2.0), "'k' is Number(-2), need Number(-2.0)"},
      {"eq objects in any order", Value::object({{"a", 1}, {"b", Value::array({true, nullptr})}}), false,
       pre("eq", kiv::json::parse(R"({"b":[true,null],"a":1})")), holds},
      {"eq nested class differs", Value::array({1}), false, pre("eq", Value::array({1.0})),
       "'k' is Array [Number(1)], need Array [Number(1.0)]"},
      {"eq strings", Value("open"), false, pre("eq", "closed"), "'k' is String(\"open\"), need String(\"closed\")"},
      {"neq equal", Value("open"), false, pre("neq", "open"), "'k' is String(\"open\"), must not be"},
      {"neq different", Value("open"), false, pre("neq", "closed"), holds},
      {"neq int vs float differ", Value(1), false, pre("neq", 1.0), holds},
      {"gt string digits", Value("10"), false, pre("gt", 5), "cannot compare 'k': String(\"10\") gt Number(5)"},
      {"lt operand not a number", Value(1), false, pre("lt", "2"), "cannot compare 'k': Number(1) lt String(\"2\")"},
      {"gt fails", Value(3), false, pre("gt", 5), "'k' is Number(3), need gt Number(5)"},
      {"gt holds", Value(6), false, pre("gt", 5.5), holds},
      {"lt fails", Value(5), false, pre("lt", 5), "'k' is Number(5), need lt Number(5)"},
      {"lte negative", Value(-7), false, pre("lte", -7), holds},
      {"gte u64 vs negative", Value(0), false, pre("gte", -1), holds},
      {"unknown operator", Value(1), false, pre("EQ", 1), "unknown operator 'EQ'"},
      {"unknown operator on absent key", std::nullopt, false, pre("EQ", 1), "key 'k' has no value"},
      {"eq on absent key", std::nullopt, false, pre("eq", 1), "key 'k' has no value"},
      {"default precondition, null stored", Value(nullptr), false, Precondition{.key = "k"}, holds},
      {"default precondition, other stored", Value(0), false, Precondition{.key = "k"}, "'k' is Number(0), need Null"},
      {"default precondition, absent", std::nullopt, false, Precondition{.key = "k"}, "key 'k' has no value"},
      {"exists on null value", Value(nullptr), false, pre("exists", nullptr), holds},
      {"exists absent", std::nullopt, false, pre("exists", nullptr), "key 'k' does not exist"},
      {"not_exists present", Value(1), false, pre("not_exists", nullptr), "key 'k' exists"},
      {"not_exists absent", std::nullopt, false, pre("not_exists", nullptr), holds},
      // contains: strings as their text, everything else as compact JSON
      {"contains array element", Value::array({"a", "b"}), false, pre("contains", "a"), holds},
      {"contains compact array text", Value::array({"a", "b"}), false, pre("contains", "\"a\",\"b\""), holds},
      {"contains number digits", Value(12345), false, pre("contains", 234), holds},
      {"contains empty needle", Value("abc"), false, pre("contains", ""), holds},
      {"contains too long", Value("abc"), false, pre("contains", "abcd"), "key 'k' does not contain String(\"abcd\")"},
      {"contains object keys sorted", Value::object({{"b", 1}, {"a", 2}}), false, pre("contains", "{\"a\":2,\"b\":1}"), holds},
      {"contains absent", std::nullopt, false, pre("contains", "x"), "key 'k' has no value, cannot check contains"},
      // pending writes
      {"pending contains absent", std::nullopt, true, pre("contains", "x"), holds},
      {"pending contains still tests a value", Value("abc"), true, pre("contains", "z"), "key 'k' does not contain String(\"z\")"},
      {"pending eq", std::nullopt, true, pre("eq", 1), holds},
      {"pending eq with different stored", Value(2), true, pre("eq", 1), holds},
      {"pending unknown operator", std::nullopt, true, pre("EQ", 1), holds},
      {"pending gt", std::nullopt, true, pre("gt", 1), holds},
      {"pending exists", std::nullopt, true, pre("exists", nullptr), holds},
      {"pending not_exists", std::nullopt, true, pre("not_exists", nullptr), "key 'k' exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row, so neither values nor pending keys carry over.
    FakeState state;
    // Tests the optional and not the value inside it, so a row that stores null still creates the
    // key.
    if (c.stored) state.values["k"] = *c.stored;
    if (c.pending) state.pending.insert("k");
    EXPECT_EQ(evaluate_precondition(c.precondition, state), c.expected);
  }
}

TEST(Precondition, MessagesShowValuesInDisplayForm) {
  FakeState state;
  // Holds a newline, double quotes, a backslash and an apostrophe; the expected message escapes
  // all of these except the apostrophe.
  state.values["k"] = Value("line\n\"quoted\" \\ it's");
  EXPECT_EQ(evaluate_precondition(pre("eq", Value::object({{"a", nullptr}, {"b", false}})), state),
            "'k' is String(\"line\\n\\\"quoted\\\" \\\\ it's\"), need Object {\"a\": Null, \"b\": Bool(false)}");
  // Replaces the string under the same key, to show that empty containers print as bare brackets.
  state.values["k"] = Value::array({});
  EXPECT_EQ(evaluate_precondition(pre("eq", Value::object({})), state), "'k' is Array [], need Object {}");
}

// The apostrophes around a key are added without escaping any inside it, so a'b appears as 'a'b'.
TEST(Precondition, KeyAndOperatorAreInsertedAsPlainText) {
  FakeState state;
  state.values["a'b"] = 1;
  EXPECT_EQ(evaluate_precondition(pre("gt", 2, "a'b"), state), "'a'b' is Number(1), need gt Number(2)");
  // The key has to be present here, otherwise the missing value would be reported first.
  EXPECT_EQ(evaluate_precondition(pre("weird op", 2, "a'b"), state), "unknown operator 'weird op'");
}

// A long key, operator or value from the plan or the state is shown by its first 200 bytes and
// its length.
TEST(Precondition, LongKeysAndValuesAreShownByAnExcerpt) {
  const std::string key(2'000'000, 'k');
  // The display form puts String(" in front and ") behind, 8 + 2 bytes, so the length reported is
  // 2000010. The 200 bytes shown include those first 8, which leaves 192 of the text.
  const std::string big(2'000'000, 'v');
  // A key is measured without its quotes, and the closing quote comes before the note on length.
  const std::string quoted_key = "'" + std::string(200, 'k') + "' (first 200 of 2000000 bytes)";
  // The display form of the string: String(" and the first 192 bytes.
  const std::string shown_big = "String(\"" + std::string(192, 'v') + " (first 200 of 2000010 bytes)";
  FakeState state;
  state.values[key] = Value(big);
  state.values["k"] = Value(big);
  state.values["e"] = Value("");
  // Counts are taken after the whole text is built: "absent" uses 6 of the 200 bytes, leaving 194
  // from the key, and the total is 2000006. A long operator is cut in the same way.
  const std::pair<Precondition, std::string> cases[] = {
      {pre("exists", nullptr, "absent" + key),
       "key 'absent" + std::string(194, 'k') + "' (first 200 of 2000006 bytes) does not exist"},
      {pre("eq", 1, key), quoted_key + " is " + shown_big + ", need Number(1)"},
      {pre("eq", Value(big), "e"), "'e' is String(\"\"), need " + shown_big},
      {pre("contains", Value(big + "x")), "key 'k' does not contain String(\"" + std::string(192, 'v') +
                                               " (first 200 of 2000011 bytes)"},
      {pre("gt", 1), "cannot compare 'k': " + shown_big + " gt Number(1)"},
      {pre(std::string(2'000'000, 'o'), 1),
       "unknown operator '" + std::string(200, 'o') + "' (first 200 of 2000000 bytes)"},
  };
  for (const auto& [precondition, message] : cases) EXPECT_EQ(evaluate_precondition(precondition, state), message);
}

}  // namespace
}  // namespace kiv::ir
