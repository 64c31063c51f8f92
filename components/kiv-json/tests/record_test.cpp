/*
 * Drives the JSON record codec with small literal inputs and compares the results exactly, down to
 * the wording and column of each error. Most tests hold a table of Case rows and loop over it,
 * passing a lambda to error_of, which yields the error's text or "ok". The same types are read by
 * two routes, read from text and from_value from a parsed value, which differ in positions,
 * duplicates and some messages. Successful reads are then checked member by member and written
 * back with write, write_pretty or write_sorted. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/json/codec.hpp"
#include "kiv/json/record.hpp"
#include "sample_records.hpp"
#include "test_util.hpp"

namespace kiv::json {
namespace record_test {

using namespace sample;
using test::error_of;

// One table row: the input and the complete text expected from error_of. The whole message is
// compared, so changing a word, a quote mark or a column in the codec breaks the rows that show
// it.
struct Case {
  std::string text;
  std::string error;  // from text ("ok" when it reads)
};

// Reads a record written as an object, where members may come in any order, unknown ones are
// skipped and the first fault ends the read.
TEST(Record, ObjectFormFromText) {
  // The column depends on the kind of fault. A wrong scalar is reported at its last character: in
  // `{"name":"a","count":-1}` the value fills columns 21 and 22, so 22. A wrong array or object is
  // reported just before its opening bracket, column 20 for `[1]` in the same place. A missing
  // field is only known at the closing brace, so `{"count":1}` gives 11. A number with a fraction
  // or exponent is a floating point even when whole: `2.0` is refused for a u32, and `1e3` is
  // quoted as `1000.0`.
  const Case cases[] = {
      {R"({"name":"a","count":1})", "ok"},
      {R"({"count":1,"name":"a","zzz":{"deep":[[[[{}]]]]},"note":null})", "ok"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"a","name":"a","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 23"},
      {R"({"name":"a","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 20"},
      {R"({"name":"a","count":{}})", "invalid type: map, expected u32 at line 1 column 20"},
      {R"({"name":"a","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 24"},
      {R"({"name":null,"count":1})", "invalid type: unit value, expected a string at line 1 column 12"},
      {R"({"name":"a","count":1,"ratio":null})", "invalid type: unit value, expected f64 at line 1 column 34"},
      {R"({"name":"a","count":1,"points":null})", "invalid type: unit value, expected a sequence at line 1 column 35"},
      {R"({"name":"a","count":1,"points":[{"y":1}]})", "missing field `x` at line 1 column 39"},
      {R"({"name":"a","count":1,"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `light_blue` at line 1 column 35"},
      {R"({"name":"a","count":1,"color":5})", "expected value at line 1 column 31"},
      {R"({"name":"a","count":1,"color":{"red":1}})", "invalid type: integer `1`, expected unit at line 1 column 38"},
      {R"({"name":"a","count":1,"color":{"red":null,"green":null}})", "expected value at line 1 column 41"},
      {R"({"name":"a","count":1,})", "trailing comma at line 1 column 23"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"a","count":1}  )", "ok"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(null)", "invalid type: unit value, expected struct Sample at line 1 column 4"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
  };
  // The lambda defers the read so that error_of can run it and catch what it throws. The input is
  // streamed after the check so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Sample>(c.text); }), c.error) << c.text;
}

// The kind, member, expectation and found value are set where the error is made, the same from
// text and from a parsed value, and survive the positioning of an error found below the text.
TEST(Record, ErrorsCarryTheirKindAndMember) {
  // A row here checks the parts of an error instead of its text. strict chooses the type to read:
  // Strict, which refuses unknown members, or Sample, which skips them.
  struct KindCase {
    std::string text;
    bool strict;
    ErrorKind kind;
    std::string member, expected, found;
  };
  // member names the member only for missing, duplicate and unknown fields, and holds the given
  // name for an unknown variant. It stays empty when a value has the wrong type, even though that
  // value belongs to a member such as `count`. found holds the description without the value:
  // "string", where the message says `string "1"`. For the alias `alpha`, the duplicate is
  // reported under the member's own name, `a`.
  const KindCase cases[] = {
      {R"({"count":1})", false, ErrorKind::missing_field, "name", "", ""},
      {R"({"name":"a","name":"a","count":1})", false, ErrorKind::duplicate_field, "name", "", ""},
      {R"({"name":"a","count":"1"})", false, ErrorKind::invalid_type, "", "u32", "string"},
      {R"({"name":"a","count":1.5})", false, ErrorKind::invalid_type, "", "u32", "floating point"},
      {R"({"name":"a","count":{}})", false, ErrorKind::invalid_type, "", "u32", "map"},
      {R"({"name":null,"count":1})", false, ErrorKind::invalid_type, "", "a string", "unit value"},
      {R"({"name":"a","count":-1})", false, ErrorKind::invalid_value, "", "u32", "integer"},
      {R"({"name":"a","count":1,"color":"Red"})", false, ErrorKind::unknown_variant, "Red",
       "one of `red`, `green`, `light_blue`", ""},
      {R"({"name":"a","count":1,"points":[{"y":1}]})", false, ErrorKind::missing_field, "x", "", ""},
      {R"({"a":"x","c":1})", true, ErrorKind::unknown_field, "c", "`a` or `b`", ""},
      {R"({"a":"x","alpha":"y"})", true, ErrorKind::duplicate_field, "a", "", ""},
  };
  for (const auto& c : cases) {
    // Each row runs by both routes, so the two must agree on all the parts and differ only in
    // whether there is a position.
    for (const bool from_text : {true, false}) {
      if (!from_text && c.kind == ErrorKind::duplicate_field) continue;  // a parsed object keeps one member of a name
      try {
        if (c.strict) {
          // Both arms are cast to void because the records themselves are not needed; only the
          // exception matters.
          from_text ? (void)read<Strict>(c.text) : (void)from_value<Strict>(parse(c.text));
        } else {
          from_text ? (void)read<Sample>(c.text) : (void)from_value<Sample>(parse(c.text));
        }
        // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the loop go
        // on, so the remaining rows are still checked.
        ADD_FAILURE() << c.text << " read";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_EQ(e.member(), c.member) << c.text;
        EXPECT_EQ(e.expected(), c.expected) << c.text;
        EXPECT_EQ(e.found(), c.found) << c.text;
        // The one part that depends on the route: an error from text knows where it happened,
        // while a parsed value no longer has any text to point into.
        EXPECT_EQ(e.has_position(), from_text) << c.text;
      }
    }
  }
  // Errors of the text itself, and a reader's own message, are of no kind a caller decides on.
  try {
    // The members are all valid here and only the comma before the brace is wrong, so this is a
    // syntax error and not a record error.
    read<Sample>(R"({"name":"a","count":1,})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::other);
    EXPECT_TRUE(e.member().empty());
  }
}

// The makers for hand-written readers give the records' own errors: text, kind and parts.
TEST(Record, HandWrittenReadersErrors) {
  // The makers return an ErrorDetail and throw nothing, so its fields can be compared directly,
  // without a try block.
  struct MakerCase {
    ErrorDetail made;
    std::string message;
    ErrorKind kind;
    std::string member, expected, found;
  };
  // The expected text for variants depends on how many there are: two give "`global` or `domain`",
  // three give "one of `a`, `b`, `c`". In the type errors, NullName::null changes both the message
  // and found to "null", and described_invalid_type_error takes the found description as given,
  // for cases where there is no Value to describe.
  const MakerCase cases[] = {
      {missing_field_error("backend"), "missing field `backend`", ErrorKind::missing_field, "backend", "", ""},
      {duplicate_field_error("reason"), "duplicate field `reason`", ErrorKind::duplicate_field, "reason", "", ""},
      {invalid_length_error(1, "a tuple of size 2"), "invalid length 1, expected a tuple of size 2",
       ErrorKind::invalid_length, "", "a tuple of size 2", ""},
      {invalid_type_error(Value(), "a boolean", NullName::null), "invalid type: null, expected a boolean",
       ErrorKind::invalid_type, "", "a boolean", "null"},
      {invalid_type_error(Value(std::string("x")), "a boolean"), R"(invalid type: string "x", expected a boolean)",
       ErrorKind::invalid_type, "", "a boolean", "string"},
      {invalid_type_error(parse("[1]"), "a string"), "invalid type: sequence, expected a string",
       ErrorKind::invalid_type, "", "a string", "sequence"},
      {described_invalid_type_error("unit variant", "newtype variant"),
       "invalid type: unit variant, expected newtype variant", ErrorKind::invalid_type, "", "newtype variant",
       "unit variant"},
      {unknown_variant_error("local", {"global", "domain"}), "unknown variant `local`, expected `global` or `domain`",
       ErrorKind::unknown_variant, "local", "`global` or `domain`", ""},
      {unknown_variant_error("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`",
       ErrorKind::unknown_variant, "x", "one of `a`, `b`, `c`", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.made.message, c.message);
    EXPECT_EQ(c.made.kind, c.kind) << c.message;
    EXPECT_EQ(c.made.member, c.member) << c.message;
    EXPECT_EQ(c.made.expected, c.expected) << c.message;
    EXPECT_EQ(c.made.found, c.found) << c.message;
  }
  // The same error as the records' reader makes for the same fault.
  try {
    read<Sample>(R"({"count":1})");
    ADD_FAILURE();
  } catch (const Error& e) {
    const ErrorDetail made = missing_field_error("name");
    EXPECT_EQ(e.message(), made.message);
    EXPECT_EQ(e.kind(), made.kind);
    EXPECT_EQ(e.member(), made.member);
  }
  // A name past the excerpt bound is quoted as the enumerations' reader quotes it.
  const std::string long_name(300, 'v');
  try {
    // The name is only the letter v, so putting quotes around it gives valid JSON with no
    // escaping.
    read<Provenance>('"' + long_name + '"');
    ADD_FAILURE();
  } catch (const Error& e) {
    // The maker gets the full name and shortens it itself. A hand-written reader should therefore
    // pass the name as it read it, not cut it first.
    const ErrorDetail made = unknown_variant_error(long_name, {"internal", "external"});
    EXPECT_EQ(e.message(), made.message);
    EXPECT_EQ(e.kind(), made.kind);
    EXPECT_EQ(e.member(), made.member);
    EXPECT_EQ(e.expected(), made.expected);
  }
}

// A huge value in the input makes a short message: its start and its length.
TEST(Record, MessagesQuoteABoundedExcerptOfTheInput) {
  // One million bytes against a bound of 200. The message keeps the first 200 and states the full
  // length, so its size doesn't grow with the input.
  const std::string huge(1'000'000, 'q');
  const std::string shown(200, 'q');
  const std::string note = " (first 200 of 1000000 bytes)";
  // The excerpt shortens only the message; columns still count the real input. The string starts
  // at column 21 and takes 1000000 bytes and two quotes, so it ends at 20 + 1000002 = 1000022. For
  // color, 30 characters come first, which gives 1000032.
  const Case cases[] = {
      {R"({"name":"a","count":")" + huge + "\"}",
       "invalid type: string \"" + shown + "\"" + note + ", expected u32 at line 1 column 1000022"},
      {R"({"name":"a","count":1,"color":")" + huge + "\"}",
       "unknown variant `" + shown + "`" + note + ", expected one of `red`, `green`, `light_blue` at line 1 column 1000032"},
  };
  // The input is not streamed here as in the other tables, because a failure would then print a
  // megabyte.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Sample>(c.text); }), c.error);
  // The bound also holds when the message is built straight from a Value, with no reading
  // involved.
  EXPECT_EQ(invalid_type_message(Value(huge), "a boolean"), "invalid type: string \"" + shown + "\"" + note + ", expected a boolean");
}

// A read may name an unexpected null "null"; every other description stays the same.
TEST(Record, NullNamedNull) {
  // Only the word for null changes: the columns equal those of the default naming, and the boolean
  // row shows that other descriptions are left alone.
  const Case cases[] = {
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":1,"points":null})", "invalid type: null, expected a sequence at line 1 column 35"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"({"name":"a","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Sample>(c.text, NullName::null); }), c.error) << c.text;
  // The option must also reach a record with a flattened part, and the members read inside it.
  // `{"items":` takes 9 characters, so null ends at column 13.
  EXPECT_EQ(error_of([&] { read<Listing>(R"({"items":null,"available":true,"backend":"x"})", NullName::null); }),
            "invalid type: null, expected a sequence at line 1 column 13");
  // Without the argument, null is described as "unit value"; the next check passes NullName::null
  // and gets "null".
  EXPECT_EQ(invalid_type_message(Value(), "a boolean"), "invalid type: unit value, expected a boolean");
  EXPECT_EQ(invalid_type_message(Value(), "a boolean", NullName::null), "invalid type: null, expected a boolean");
  // The string is escaped again when quoted: the value is a"b, and the message shows it as JSON
  // would write it, with the backslash.
  EXPECT_EQ(invalid_type_message(parse(R"("a\"b")"), "a boolean"), R"(invalid type: string "a\"b", expected a boolean)");
  EXPECT_EQ(invalid_type_message(parse("[1]"), "a string"), "invalid type: sequence, expected a string");
  EXPECT_EQ(invalid_type_message(parse("{}"), "a string"), "invalid type: map, expected a string");
  EXPECT_EQ(invalid_type_message(Value(2.5), "u64"), "invalid type: floating point `2.5`, expected u64");
}

TEST(Record, ValuesAndDefaults) {
  // Covers the looser inputs that still read: members out of order, the integer 2 for a
  // floating-point member, an enumeration as an object with one null member, and note and points
  // left out.
  Sample s = read<Sample>(R"({"count":3,"name":"n","ratio":2,"color":{"green":null},"extra":{"b":[1],"a":1.0}})");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.count, 3u);
  EXPECT_FALSE(s.note.has_value());
  EXPECT_EQ(s.ratio, 2.0);
  EXPECT_EQ(s.color, Color::green);
  EXPECT_EQ(s.extra, Value::object({{"a", 1.0}, {"b", Value::array({1})}}));
  // Leaves out all the members that may be absent, to show what they become: ratio is 0.5, not
  // zero, and extra is null.
  Sample d = read<Sample>(R"({"name":"n","count":0,"color":"light_blue"})");
  EXPECT_EQ(d.ratio, 0.5);
  EXPECT_TRUE(d.extra.is_null());
  EXPECT_EQ(d.color, Color::light_blue);
  // Absent members are not all written alike. note and extra appear as null, while the empty
  // points is left out altogether.
  EXPECT_EQ(write(d), R"({"name":"n","count":0,"note":null,"ratio":0.5,"color":"light_blue","extra":null})");
  s.points = {{1, -2}};
  s.note = "x";
  // ratio was read from `2` and is written as `2.0`, so it stays a floating point when read again.
  // Members follow the record's own order, while those inside extra are sorted by name.
  EXPECT_EQ(write(s),
            R"({"name":"n","count":3,"note":"x","ratio":2.0,"points":[{"x":1,"y":-2}],"color":"green","extra":{"a":1.0,"b":[1]}})");
  // Reading a written record gives the same record.
  Sample back = read<Sample>(write(s));
  // The records are compared through their written text, so any member that write shows must
  // survive the round trip.
  EXPECT_EQ(write(back), write(s));
  // The same round trip through a Value, with no text parsed in between.
  EXPECT_EQ(write(from_value<Sample>(to_value(s))), write(s));
}

// Reads a record written as an array, where position alone decides which member an element fills:
// name, count, note, ratio, points, color, extra.
TEST(Record, ArrayForm) {
  // Only trailing elements may be left out, and the first three are required. note may be missing
  // from an object, but here `["a",1]` fails with length 2 because its place must be filled, if
  // only by null. From ratio on, an element may be absent but not null: the null at columns 13 to
  // 16 is refused as an f64. An eighth element is reported as trailing characters at column 29,
  // where it starts.
  const Case cases[] = {
      {R"(["a",1,null])", "ok"},
      {R"(["a",1,"n",0.25,[[3]],"green",{"k":1}])", "ok"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 7 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
      {R"(["a",1,null,0.5,[],"red",{},1])", "trailing characters at line 1 column 29"},
      {R"(["a",1,null,0.5,[],"red",{},])", "trailing comma at line 1 column 29"},
      {R"(["a",1,null,0.5,[],"red",{} 1])", "expected `,` or `]` at line 1 column 29"},
      {R"(["a",1,null,null])", "invalid type: unit value, expected f64 at line 1 column 16"},
      {R"([1,1,null])", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Sample>(c.text); }), c.error) << c.text;
  // The point inside is in array form too: `[3]` gives x and leaves y at its default of 0.
  Sample s = read<Sample>(R"(["a",1,"n",0.25,[[3]],"green",{"k":1}])");
  EXPECT_EQ(s.note, "n");
  EXPECT_EQ(s.ratio, 0.25);
  // An ASSERT, not an EXPECT, because the next lines index points[0], which must not happen on an
  // empty vector.
  ASSERT_EQ(s.points.size(), 1u);
  EXPECT_EQ(s.points[0].x, 3u);
  EXPECT_EQ(s.points[0].y, 0);
  EXPECT_EQ(read<Sample>(R"(["a",1,null])").ratio, 0.5);
}

// Reads the same record from a parsed value, where errors have no position and some faults look
// different.
TEST(Record, FromValueHasNoPositionAndCollapsedDuplicates) {
  // Parsing has already merged repeated members, so the first row reads although the same kind of
  // text fails in read. A wrong color form is described by type, where the text reader only says
  // "expected value". An array that is too long is reported by its full length, 8, since the whole
  // array is at hand.
  const Case cases[] = {
      {R"({"name":"a","name":"b","count":1})", "ok"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":1,"color":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"name":"a","count":1,"color":{"red":null,"green":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","count":1,"color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","count":1,"color":"x"})", "unknown variant `x`, expected one of `red`, `green`, `light_blue`"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 7 elements"},
      {R"(["a",1,null,0.5,[],"red",{},1])", "invalid length 8, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { from_value<Sample>(parse(c.text)); }), c.error) << c.text;
  // The last of the repeated members is the one that is kept.
  EXPECT_EQ(from_value<Sample>(parse(R"({"name":"a","name":"b","count":1})")).name, "b");
}

// Tries each integer width at its limits and one step beyond. Each row gives only some members, so
// it also relies on members of Widths being optional.
TEST(Record, IntegerWidths) {
  // A number out of range for the member but still held as an integer is an invalid value:
  // 9223372036854775808 is one above the i64 maximum yet fits in 64 unsigned bits.
  // 18446744073709551616 is one above the u64 maximum, so it is held as a floating point and fails
  // as an invalid type, quoted in its rounded form.
  const Case cases[] = {
      {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,"i64":-9223372036854775808})", "ok"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i32":1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 10"},
      {R"({"f32":"1"})", "invalid type: string \"1\", expected f32 at line 1 column 10"},
      {R"({"u32":1e-7})", "invalid type: floating point `0.0000001`, expected u32 at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Widths>(c.text); }), c.error) << c.text;
  Widths w = read<Widths>(R"({"f32":3,"i64":-5})");
  EXPECT_EQ(w.f32, 3.0f);
  EXPECT_EQ(w.i64, -5);
  // 0.8 has no exact 32-bit form. The stored float is widened before it is written, so the text
  // shows the nearest float's value, 0.800000011920929. The members not given are written as
  // zeros.
  EXPECT_EQ(write(read<Widths>(R"({"f32":0.8})")),
            R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f32":0.800000011920929})");
}

TEST(Record, DepthCountsReadValuesNotSkippedMembers) {
  // 200 levels, well past the depth limit, which shows below that the limit is not applied to a
  // member the record skips.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(error_of([&] { read<Sample>(R"({"name":"a","count":1,"skip":)" + deep + "}"); }), "ok");
  // extra is read: the record's object is level 1, so 126 nested arrays fit and 127 do not.
  auto with_extra = [](int n) {
    return R"({"name":"a","count":1,"extra":)" + std::string(static_cast<std::size_t>(n), '[') +
           std::string(static_cast<std::size_t>(n), ']') + "}";
  };
  EXPECT_EQ(error_of([&] { read<Sample>(with_extra(126)); }), "ok");
  // The record and 126 arrays make 127 levels, which are allowed; one more makes 128 and fails. 30
  // characters come before the first bracket, so the 127th bracket is at column 157, where the
  // error is raised.
  EXPECT_EQ(error_of([&] { read<Sample>(with_extra(127)); }), "recursion limit exceeded at line 1 column 157");
  // A skipped member with broken syntax still fails.
  EXPECT_EQ(error_of([&] { read<Sample>(R"({"name":"a","count":1,"skip":[1,}])"); }),
            "expected value at line 1 column 33");
}

// Reads a union whose variant is named by the member `kind`, or by the first element in array
// form.
TEST(Record, TaggedUnionFromText) {
  // The tag may come after other members, as in the first row, so these have to be held until it
  // is known. That splits the errors in two: a second `kind` is found while reading the text and
  // has a column, while a second `r` is found afterwards and has none. Syntax errors keep their
  // position, as the text is read first. In array form the counts leave out the tag: `["rect",1]`
  // has length 1 of 3.
  const Case cases[] = {
      {R"({"r":1.5,"kind":"circle"})", "ok"},
      {R"({"kind":"rect","w":1,"h":2,"other":[1]})", "ok"},
      {R"({"kind":"empty","x":[1]})", "ok"},
      {R"(["rect",1,2])", "ok"},
      {R"(["rect",1,2,"l"])", "ok"},
      {R"(["empty"])", "ok"},
      {R"({"kind":"square"})", "unknown variant `square`, expected one of `circle`, `rect`, `empty` at line 1 column 16"},
      {R"({"r":1})", "missing field `kind` at line 1 column 7"},
      {R"({"kind":"circle","kind":"rect"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum Shape at line 1 column 4"},
      // Errors in the variant's members, found once the tag is known, carry no position at top level.
      {R"({"kind":"circle"})", "missing field `r`"},
      {R"({"kind":"circle","r":1,"r":2})", "duplicate field `r`"},
      {R"({"kind":"rect","w":-1,"h":1})", "invalid value: integer `-1`, expected u32"},
      {R"(["rect",1])", "invalid length 1, expected struct variant Shape::Rect with 3 elements"},
      {R"(["rect",1,2,null,5])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["empty",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["circle",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"circle","r":1,)", "EOF while parsing a value at line 1 column 23"},
      {R"({"kind":"circle","r":1,})", "trailing comma at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Shape>(c.text); }), c.error) << c.text;
  Shape s = read<Shape>(R"({"h":2,"kind":"rect","w":1})");
  // Stops the test if the wrong variant was read, as std::get would then throw.
  ASSERT_TRUE(std::holds_alternative<Rect>(s));
  EXPECT_EQ(std::get<Rect>(s).h, 2u);
  // The tag is written first and the members follow in the variant's order, whatever order the
  // input had.
  EXPECT_EQ(write(s), R"({"kind":"rect","w":1,"h":2,"label":null})");
  EXPECT_EQ(write(Shape{Empty{}}), R"({"kind":"empty"})");
  EXPECT_EQ(write(read<Shape>(write(Shape{Circle{2.5}}))), R"({"kind":"circle","r":2.5})");
}

TEST(Record, TaggedUnionNestedGetsPositionOfItsEnd) {
  // Inside a larger value, an error without a position is given the place where the union ends.
  // The object fills columns 2 to 18, so the missing `r` is reported at 18.
  EXPECT_EQ(error_of([&] { read<std::vector<Shape>>(R"([{"kind":"circle"}])"); }), "missing field `r` at line 1 column 18");
  // The position is that of the failing element and not of the list: the first shape fills columns
  // 12 to 34 and `["rect"]` fills 36 to 43.
  EXPECT_EQ(error_of([&] { read<Layer>(R"({"shapes":[{"kind":"circle","r":1},["rect"]]})"); }),
            "invalid length 0, expected struct variant Shape::Rect with 3 elements at line 1 column 43");
}

TEST(Record, TaggedUnionFromValueAndContent) {
  // A tag given as an integer is refused here, even 0. The index form works only for members
  // buffered inside another union, as tested below.
  const Case cases[] = {
      {R"({"kind":"circle"})", "missing field `r`"},
      {R"({"kind":0,"r":1})", "invalid type: integer `0`, expected variant identifier"},
      {R"(["rect",1,2,null,5])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"r":1})", "missing field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { from_value<Shape>(parse(c.text)); }), c.error) << c.text;
  // Inside another union's variant the members were buffered: a tag may be given as its index.
  Drawing d = read<Drawing>(R"({"type":"layer","shapes":[{"kind":0,"r":1},{"kind":"empty"}]})");
  ASSERT_EQ(std::get<Layer>(d).shapes.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Circle>(std::get<Layer>(d).shapes[0]));
  // Shape has three variants, so the valid indexes are 0 to 2 and 3 is the first one refused.
  // Drawing is itself a tagged union at top level, so the error has no position.
  EXPECT_EQ(error_of([&] { read<Drawing>(R"({"type":"layer","shapes":[{"kind":3}]})"); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(error_of([&] { read<Drawing>(R"({"type":"layer","shapes":[{"kind":"circle","r":null}]})"); }),
            "invalid type: unit value, expected f64");
  // Buffered members count toward the depth limit, whether read or not.
  auto skipped = [](int n) {
    return R"({"kind":"empty","x":)" + std::string(static_cast<std::size_t>(n), '[') +
           std::string(static_cast<std::size_t>(n), ']') + "}";
  };
  // Empty has no use for `x`, yet its 126 levels and the object make up the full 127. This differs
  // from Sample, whose skipped member may be 200 levels deep. With 127 arrays, the last bracket is
  // at 20 + 127 = 147.
  EXPECT_EQ(error_of([&] { read<Shape>(skipped(126)); }), "ok");
  EXPECT_EQ(error_of([&] { read<Shape>(skipped(127)); }), "recursion limit exceeded at line 1 column 147");
}

TEST(Record, EnumerationForms) {
  // The two enumerations follow different rules: provenance takes a variant's index, while color
  // refuses even 0 and wants a string or a map. Most errors here lack a position because the
  // members are read from the buffer after the tag.
  const Case cases[] = {
      {R"({"type":"note","provenance":"external","color":{"green":null}})", "ok"},
      {R"({"type":"note","provenance":1,"color":{"green":{}}})", "ok"},  // buffered: {} is a unit value too
      {R"({"type":"note","provenance":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"note","provenance":{"a":null,"b":null}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"note","provenance":"x"})", "unknown variant `x`, expected `internal` or `external`"},
      {R"({"type":"note","provenance":true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"type":"note","provenance":"internal","color":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type":"note","provenance":"internal","color":{"red":[]}})", "invalid type: sequence, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Memo>(c.text); }), c.error) << c.text;
  Memo m = read<Memo>(R"({"type":"note","provenance":1,"color":{"light_blue":{}}})");
  EXPECT_EQ(std::get<Note>(m).provenance, Provenance::external);
  EXPECT_EQ(std::get<Note>(m).color, Color::light_blue);
  // The input forms are not kept: the index 1 and the object `{"light_blue":{}}` are both written
  // back as plain names.
  EXPECT_EQ(write(m), R"({"type":"note","provenance":"external","color":"light_blue"})");
  // The catch-all variant takes unknown tags (and its own), with or without members.
  for (const char* text : {R"({"type":"Note","x":[1]})", R"({"type":"other"})", R"(["zzz"])"}) {
    // Tags are matched by exact case, so "Note" is an unknown tag and not the variant "note".
    EXPECT_TRUE(std::holds_alternative<Unknown>(read<Memo>(text))) << text;
  }
  // Extra members of an object are ignored for an unknown tag, but extra array elements are not:
  // the catch-all variant accepts zero elements.
  EXPECT_EQ(error_of([&] { read<Memo>(R"(["zzz",1])"); }), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(error_of([&] { read<Memo>(R"({"type":1})"); }),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  // The unknown tag itself is not kept. Any such memo is written as "other", so reading and
  // writing one doesn't give back its text.
  EXPECT_EQ(write(Memo{Unknown{}}), R"({"type":"other"})");
  // Read directly from text, an empty object is not a unit value.
  EXPECT_EQ(error_of([&] { read<Note>(R"({"provenance":{"internal":{}}})"); }),
            "invalid type: map, expected unit at line 1 column 26");
  // The index form of provenance also works straight from text, without buffering, and there an
  // index out of range does get a column.
  EXPECT_EQ(error_of([&] { read<Note>(R"({"provenance":0})"); }), "ok");
  EXPECT_EQ(error_of([&] { read<Note>(R"({"provenance":5})"); }),
            "invalid value: integer `5`, expected variant index 0 <= i < 2 at line 1 column 15");
}

// Reads a record that has another record's members mixed in with its own at the same level; in
// code they sit in the nested availability.
TEST(Record, FlattenedRecord) {
  // Faults in the record's own members are found at once: the second `items` is reported where its
  // name ends, column 19. Faults in the flattened members show only once the object has been read,
  // so the second `available` is reported at the closing brace, column 61. Repeated unknown
  // members such as `chats` are accepted. There is no array form, and an array is refused at
  // column 0, before anything is consumed.
  const Case cases[] = {
      {R"({"available":true,"backend":"x","items":[]})", "ok"},
      {R"({"items":["a"],"reason":null,"backend":"x","available":false,"chats":[1],"chats":2})", "ok"},
      {R"({"items":[],"available":true})", "missing field `backend` at line 1 column 29"},
      {R"({"available":true,"backend":"x"})", "missing field `items` at line 1 column 32"},
      {R"({"items":[],"available":true,"available":false,"backend":"x"})", "duplicate field `available` at line 1 column 61"},
      {R"({"items":[],"items":[]})", "duplicate field `items` at line 1 column 19"},
      {R"({"items":[],"available":"true","backend":"x"})", "invalid type: string \"true\", expected a boolean at line 1 column 45"},
      {R"({"items":null,"available":true,"backend":"x"})", "invalid type: unit value, expected a sequence at line 1 column 13"},
      {R"([[],true,"x"])", "invalid type: sequence, expected struct Listing at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read<Listing>(c.text); }), c.error) << c.text;
  Listing l = read<Listing>(R"({"items":["a"],"backend":"b","available":true,"reason":"r"})");
  EXPECT_EQ(l.availability.backend, "b");
  EXPECT_EQ(l.availability.reason, "r");
  EXPECT_EQ(write(l), R"({"items":["a"],"available":true,"backend":"b","reason":"r"})");
  // Unknown members are buffered and so count toward the depth limit.
  auto nested_member = [](int n) {
    return R"({"items":[],"available":true,"backend":"x","big":)" + std::string(static_cast<std::size_t>(n), '[') +
           std::string(static_cast<std::size_t>(n), ']') + "}";
  };
  // The object and 126 arrays reach the limit of 127 levels. 49 characters come before the first
  // bracket, so the 127th is at column 176.
  EXPECT_EQ(error_of([&] { read<Listing>(nested_member(126)); }), "ok");
  EXPECT_EQ(error_of([&] { read<Listing>(nested_member(127)); }), "recursion limit exceeded at line 1 column 176");
}

TEST(Record, RestCollectsUnknownMembers) {
  // `x` appears twice but counts once in rest, with the last value, 3. A repeated unknown member
  // is therefore not an error here.
  Open o = read<Open>(R"({"x":1,"id":"a","y":{"z":2},"x":3})");
  EXPECT_EQ(o.id, "a");
  EXPECT_EQ(o.rest.size(), 2u);
  EXPECT_EQ(o.rest["x"], Value(3));
  // The collected members are written beside `id`, at the same level, with no member called rest.
  EXPECT_EQ(write(o), R"({"id":"a","x":3,"y":{"z":2}})");
  EXPECT_EQ(error_of([&] { read<Open>(R"(["a"])"); }), "invalid type: sequence, expected struct Open at line 1 column 0");
}

TEST(Record, DenyUnknownFields) {
  // The error is raised at the end of the unknown member's name, column 12, before its value is
  // read.
  EXPECT_EQ(error_of([&] { read<Strict>(R"({"a":"x","c":1})"); }), "unknown field `c`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(error_of([&] { from_value<Strict>(parse(R"({"a":"x","c":1})")); }), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(error_of([&] { read<Strict>(R"({"a":"x","b":null})"); }), "ok");
  // An alias reads as its member; both together are a duplicate of the member.
  EXPECT_EQ(read<Strict>(R"({"alpha":"y"})").a, "y");
  EXPECT_EQ(error_of([&] { read<Strict>(R"({"a":"x","alpha":"y"})"); }), "duplicate field `a` at line 1 column 16");
  // The alias is for reading only: the member is written under its own name.
  EXPECT_EQ(write(read<Strict>(R"({"alpha":"y"})")), R"({"a":"y","b":null})");
}

TEST(Record, Timestamps) {
  Stamped s = read<Stamped>(R"({"at":"2025-03-01T10:00:00.250+02:00"})");
  // Times are written in UTC: 10:00 at +02:00 becomes 08:00Z, and the milliseconds are kept.
  EXPECT_EQ(write(s), R"({"at":"2025-03-01T08:00:00.250Z","seen":null})");
  // A date alone is not enough. The error comes from the time's own parsing but still gets a
  // column, that of the string's closing quote.
  EXPECT_EQ(error_of([&] { read<Stamped>(R"({"at":"2025-03-01"})"); }), "premature end of input at line 1 column 18");
  EXPECT_EQ(error_of([&] { read<Stamped>(R"({"at":5})"); }),
            "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp at line 1 column 7");
  EXPECT_EQ(error_of([&] { from_value<Stamped>(parse(R"({"at":"x"})")); }), "input contains invalid characters");
}

TEST(Record, WriteOptions) {
  Written w;
  w.list = {1, 2};
  w.params = {{"b", Value(1)}, {"a", Value::array({})}};
  // gone is unset and disappears, while kept is written as null. hidden is not written at all,
  // though the last read in this test shows that it is still read. params comes out sorted
  // although `b` was put in first.
  EXPECT_EQ(write(w), R"({"kept":null,"list":[1,2],"params":{"a":[],"b":1}})");
  w.gone = "g";
  // An empty list is left out like an unset gone, but the empty array inside params is kept, since
  // that is data and not a member of the record.
  w.list.clear();
  EXPECT_EQ(write(w), R"({"gone":"g","kept":null,"params":{"a":[],"b":1}})");
  EXPECT_EQ(write_pretty(w), "{\n  \"gone\": \"g\",\n  \"kept\": null,\n  \"params\": {\n    \"a\": [],\n    \"b\": 1\n  }\n}");
  Written r = read<Written>(R"({"hidden":"z"})");
  EXPECT_EQ(r.hidden, "z");
}

// Sorted writing gives the text of the value, for plain, nested, flattened and tagged records.
TEST(Record, WriteSortedIsTheValuesText) {
  const Sample sample = read<Sample>(
      R"({"name":"n","count":2,"note":"x","ratio":0.5,"points":[{"x":1,"y":-2}],"color":"light_blue","extra":{"z":1,"a":[]}})");
  // Names are sorted at every level, including inside extra and the points, whereas write keeps
  // the record's own order.
  EXPECT_EQ(write_sorted(sample),
            R"({"color":"light_blue","count":2,"extra":{"a":[],"z":1},"name":"n","note":"x","points":[{"x":1,"y":-2}],"ratio":0.5})");
  EXPECT_EQ(write_sorted(sample), to_string(to_value(sample)));
  const Listing listing = read<Listing>(R"({"items":["a"],"backend":"b","available":true})");
  // The flattened members are sorted together with the record's own, so `available` and `backend`
  // come before `items`.
  EXPECT_EQ(write_sorted(listing), R"({"available":true,"backend":"b","items":["a"],"reason":null})");
  const Drawing drawing = read<Drawing>(R"({"type":"layer","shapes":[{"kind":"rect","w":1,"h":2},{"kind":"circle","r":1.5}]})");
  EXPECT_EQ(write_sorted(drawing), to_string(to_value(drawing)));
  Written w;
  w.params = {{"b", Value(1)}, {"a", Value::array({})}};
  EXPECT_EQ(write_sorted(std::vector<Written>{w, w}), to_string(to_value(std::vector<Written>{w, w})));
}

TEST(Record, ContainersAndValues) {
  using IntMap = std::map<std::string, int>;
  // A map lets a later entry replace an earlier one with the same key, while a record's own
  // members are refused when repeated.
  EXPECT_EQ(read<IntMap>(R"({"a":1,"a":2})").at("a"), 2);
  EXPECT_EQ(error_of([&] { read<std::vector<int>>(R"([1,"x"])"); }), "invalid type: string \"x\", expected i32 at line 1 column 6");
  EXPECT_EQ(error_of([&] { read<IntMap>(R"([])"); }), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(read<std::optional<int>>("null"), std::nullopt);
  EXPECT_EQ(read<Value>(R"({"a":[1]})"), parse(R"({"a":[1]})"));
  EXPECT_EQ(write(std::vector<std::optional<double>>{1.0, std::nullopt}), "[1.0,null]");
  EXPECT_EQ(write_pretty(std::vector<int>{}), "[]");
  EXPECT_EQ(error_of([&] { read<bool>("1"); }), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // Empty input is an error even for a string, and it is at column 0 because no character was
  // read.
  EXPECT_EQ(error_of([&] { read<std::string>(""); }), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(to_value(std::vector<int>{1, -2}), Value::array({1, -2}));
}

}  // namespace
}  // namespace kiv::json
