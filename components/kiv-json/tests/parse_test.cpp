/*
 * Feeds texts to parse and checks either the resulting value or the exact error with its line and
 * column. Rejected texts go through error_of, which turns the outcome into a string, "ok" when
 * nothing is thrown. The tests are independent of each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/json/value.hpp"
#include "test_util.hpp"

namespace kiv::json {
namespace parse_test {

using test::error_of;

struct SyntaxCase {
  std::string text;
  // The full text with the position at its end, unlike message(), which leaves the position out.
  std::string error;
};

TEST(Parse, SyntaxErrorsWithPositions) {
  // Lines count from 1 and columns count the bytes read on the current line, so the column is 0
  // just after a newline or in an empty text. A wrong byte is usually reported at its own column,
  // as the 2 of "[1 2]" at column 4, and an early end at the last byte read. The invalid UTF-8
  // byte is the exception: it stands at column 2 but is reported at the closing quote, column 3.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse(c.text); }), c.error) << c.text;
}

TEST(Parse, ErrorCarriesBareMessageAndPosition) {
  try {
    parse("[1,\n  x]");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "expected value");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 3u);
    EXPECT_TRUE(e.has_position());
  }
}

TEST(Parse, ValuesAndWhitespace) {
  EXPECT_EQ(parse(" \t\r\n{\"a\" : [ 1 , -2 , 3.5 , true , false , null , \"s\" ] } \n"),
            Value::object({{"a", Value::array({1, -2, 3.5, true, false, nullptr, "s"})}}));
  EXPECT_EQ(parse("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\""), Value("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(parse("{\"a\":1,\"a\":2}"), Value::object({{"a", 2}}));  // later member wins
  // A number too small for a double becomes zero without an error, while the too large 1e400 is
  // rejected in the syntax table.
  EXPECT_EQ(parse("1e-400"), Value(0.0));
}

TEST(Parse, NumberClasses) {
  // The largest u64, 2^64 - 1, is still held as an integer. On the negative side the last integer
  // is -2^63, and one below it is a float.
  EXPECT_TRUE(parse("18446744073709551615").is_unsigned());
  EXPECT_TRUE(parse("18446744073709551616").is_float());  // beyond u64: a float
  EXPECT_EQ(parse("-9223372036854775808"), Value::from_i64(std::numeric_limits<std::int64_t>::min()));
  EXPECT_TRUE(parse("-9223372036854775809").is_float());
  EXPECT_EQ(parse("1E2"), Value(100.0));
  EXPECT_EQ(parse("-0.0"), Value(-0.0));
  // An integer zero cannot carry a sign, so "-0" is kept as a float, and the written text shows
  // that the sign survives.
  EXPECT_EQ(to_string(parse("-0")), "-0.0");
  EXPECT_EQ(parse("0"), Value(0));
}

// nested(2) is "[[]]"; levels must not be negative, as the cast would make it a huge length.
std::string nested(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

TEST(Parse, DepthLimit) {
  // 127 open containers are accepted, and the 128th fails at its opening bracket, here column 128.
  EXPECT_EQ(error_of([&] { parse(nested(127)); }), "ok");
  EXPECT_EQ(error_of([&] { parse(nested(128)); }), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 127; ++i) objects += "}";
  EXPECT_EQ(error_of([&] { parse(objects); }), "ok");
  // Arrays and objects share one depth count: the outer bracket takes the first level, so the
  // 127th object is the 128th. Its brace comes after 1 + 126 * 5 bytes, at column 632.
  EXPECT_EQ(error_of([&] { parse("[" + objects + "]"); }), "recursion limit exceeded at line 1 column 632");
  // A very deep text fails cleanly instead of exhausting the stack.
  EXPECT_EQ(error_of([&] { parse(std::string(100000, '[')); }), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace kiv::json
