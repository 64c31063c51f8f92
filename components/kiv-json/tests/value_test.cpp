/*
 * Checks Value on its own, without records: number classes, access and modification, equality, and
 * the compact, pretty and display texts. A number is unsigned, negative or float, and equality
 * does not cross these classes, so 1 and 1.0 differ both as values and in print. The expected
 * strings are exact, so a change to spacing, key order, escapes or float layout fails here. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "kiv/json/value.hpp"
#include "test_util.hpp"

namespace kiv::json {
namespace value_test {

TEST(Value, NumberClassesStayApart) {
  EXPECT_TRUE(Value(1).is_unsigned());
  EXPECT_TRUE(Value(-1).is_negative());
  EXPECT_TRUE(Value(1.0).is_float());
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(-1));
  EXPECT_EQ(Value(1), Value(1u));
  EXPECT_EQ(Value(static_cast<std::int64_t>(5)), Value::from_u64(5));  // non-negative signed -> unsigned class
  EXPECT_EQ(parse("1"), Value(1));
  EXPECT_EQ(parse("1.0"), Value(1.0));
  EXPECT_NE(parse("1"), parse("1.0"));
  // An exponent or a point makes a number a float even when its value is whole.
  EXPECT_NE(parse("1e0"), parse("1"));
  // Integers have no negative zero, so only the float class can keep the sign.
  EXPECT_TRUE(parse("-0").is_float());
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
}

TEST(Value, ConstructionAndAccess) {
  Value v = Value::object({{"tool", "search"}, {"retries", 3}, {"tags", Value::array({"a", 1.5, nullptr, true})}});
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 3u);
  ASSERT_NE(v.find("tool"), nullptr);
  EXPECT_EQ(v.find("tool")->as_string(), "search");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v["retries"].get_u64(), 3u);
  // Looking up a missing key through a const Value gives null and inserts nothing, which the size
  // check after it confirms. The non-const operator does insert, as the nested assignment to w
  // shows.
  EXPECT_TRUE(std::as_const(v)["nope"].is_null());
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v["tags"][1], Value(1.5));
  EXPECT_TRUE(v["tags"][2].is_null());
  // On a type mismatch the get_ accessors report nothing, as a null pointer or nullopt, while the
  // as_ accessors throw.
  EXPECT_EQ(v.get_string(), nullptr);
  EXPECT_THROW(v.as_string(), std::logic_error);
  EXPECT_THROW(v["tags"][9], std::out_of_range);

  Value w;
  // A null Value becomes an object on its first keyed access: w turns into one, and so does the
  // new null member "a" when "b" is assigned.
  w["a"]["b"] = 1;
  w.set("c", "x");
  EXPECT_EQ(to_string(w), R"({"a":{"b":1},"c":"x"})");
  EXPECT_TRUE(w.erase("c"));
  EXPECT_FALSE(w.erase("c"));
  Value arr;
  // In the same way push_back turns a null Value into an array.
  arr.push_back(1);
  arr.push_back("two");
  EXPECT_EQ(to_string(arr), R"([1,"two"])");

  Value copy = v;
  EXPECT_EQ(copy, v);
  copy["tool"] = "other";
  EXPECT_NE(copy, v);
  Value moved = std::move(copy);
  EXPECT_EQ(moved["tool"], Value("other"));
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.as_object()) keys.push_back(k);
  // Iteration follows the sorted keys, not the order of insertion, which was tool, retries, tags.
  EXPECT_EQ(keys, (std::vector<std::string>{"retries", "tags", "tool"}));
}

TEST(Value, IntegerAccessors) {
  EXPECT_EQ(Value(-5).get_i64(), -5);
  EXPECT_EQ(Value(-5).get_u64(), std::nullopt);
  // A value outside the requested range gives nullopt instead of wrapping: 18446744073709551615 is
  // above the signed maximum.
  EXPECT_EQ(Value::from_u64(std::numeric_limits<std::uint64_t>::max()).get_i64(), std::nullopt);
  EXPECT_EQ(Value(2.5).get_u64(), std::nullopt);
  // The float accessors accept both integer classes, whereas the integer accessors refuse a float
  // such as 2.5.
  EXPECT_EQ(Value(7).as_f64(), 7.0);
  EXPECT_EQ(Value(-7).get_f64(), -7.0);
  EXPECT_THROW(Value("x").as_f64(), std::logic_error);
}

TEST(Value, EqualityIsStructural) {
  EXPECT_EQ(parse(R"({"b":1,"a":[1,2.5,"x"]})"), parse(R"({"a":[1,2.5,"x"],"b":1})"));
  EXPECT_NE(parse(R"({"a":[1,2]})"), parse(R"({"a":[2,1]})"));
  // A member that holds null is not the same as an absent member.
  EXPECT_NE(parse(R"({"a":1})"), parse(R"({"a":1,"b":null})"));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(""), Value());
}

TEST(Value, CompactWriterSortsKeysAndEscapes) {
  Value v = parse(R"({"z":1,"a":{"y":[],"b":{}},"m":"q\"\\\n\r\t\b\f\u0001\u001f/é"})");
  EXPECT_EQ(to_string(v), "{\"a\":{\"b\":{},\"y\":[]},\"m\":\"q\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f/\xC3\xA9\",\"z\":1}");
  EXPECT_EQ(to_string(Value(-3)), "-3");
  EXPECT_EQ(to_string(Value::from_u64(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(to_string(Value::from_i64(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_string(Value(nullptr)), "null");
  // DEL is copied as it is in JSON text, since only control characters below 0x20 need escapes
  // there; the display form does escape it.
  EXPECT_EQ(to_string(Value("\x7f")), "\"\x7f\"");
}

TEST(Value, PrettyWriter) {
  Value v = parse(R"({"b":[1,{"c":null}],"a":{},"e":[]})");
  // Empty containers stay on one line as {} or [], while others put each element on its own line,
  // two spaces deeper.
  EXPECT_EQ(to_string_pretty(v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"e\": []\n}");
  EXPECT_EQ(to_string_pretty(Value(1)), "1");
}

struct FloatCase {
  double value;
  const char* text;
};

TEST(Value, FloatLayoutTable) {
  // The rows fix where the layout changes: 1e-5 and 1e15 are written out in full, 1e-6 and 1e16
  // use an exponent. Whole numbers get ".0" only in the plain layout. Near 1.2e16 neighbouring
  // doubles are 2 apart, so the literal ending in 567 is stored, and printed, as the one ending in
  // 568.
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.2345678901234567e16, "1.2345678901234568e+16"},
      {-2.5e20, "-2.5e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(0.8f), "0.800000011920929"},
      {1500.0, "1500.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parse(c.text), Value(c.value)) << c.text;  // round trip
    }
  }
}

TEST(Value, DisplayForm) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "Null"},
      {Value(true), "Bool(true)"},
      {Value(false), "Bool(false)"},
      {Value(5), "Number(5)"},
      {Value(-3), "Number(-3)"},
      {Value(5.0), "Number(5.0)"},
      {Value(2.5), "Number(2.5)"},
      {Value(1e16), "Number(1e+16)"},
      {Value("10"), "String(\"10\")"},
      {Value("a\"b\\c\n\r\t"), "String(\"a\\\"b\\\\c\\n\\r\\t\")"},
      {Value(std::string("z\0y", 3)), "String(\"z\\0y\")"},
      {Value("\x01\x7f'"), "String(\"\\u{1}\\u{7f}'\")"},
      {Value("caf\xC3\xA9"), "String(\"caf\xC3\xA9\")"},
      {Value("\xC0\x80"), "String(\"\xEF\xBF\xBD\xEF\xBF\xBD\")"},  // overlong NUL: two ill-formed bytes
      {Value::array({1, true}), "Array [Number(1), Bool(true)]"},
      {Value::array({}), "Array []"},
      {Value::object({}), "Object {}"},
      {Value::object({{"b", nullptr}, {"a", 1}}), "Object {\"a\": Number(1), \"b\": Null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.v), c.text);
}

}  // namespace
}  // namespace kiv::json
