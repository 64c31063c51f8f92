// to_value builds the Value straight from a record's description; it must equal parsing the
// written text back, for every kind of member.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/record.hpp"
#include "sample_records.hpp"
#include "test_util.hpp"

namespace kiv::json {
namespace direct {

// A member with a writer of its own, and a type whose codec is written by hand.
struct Percent {
  // A fraction, while the JSON number is a percentage: 0.125 is written as 12.5.
  double share = 0;
};
void kiv_json_read(Reader& r, Percent& v) { v.share = r.read_f64("a percentage") / 100; }
// Narrowing to float gives the shortest float digits, so a share may lose precision on the way
// through text. The tests compare to_value with the parsed text, not with the original record, so
// this does not disturb them.
void kiv_json_write(Writer& w, const Percent& v) { w.f32_shortest(static_cast<float>(v.share * 100)); }

struct Mixed {
  float level = 0;
  std::optional<Percent> percent;
  std::vector<std::optional<double>> samples;
  std::set<std::string> tags;
  std::unordered_map<std::string, sample::Shape> shapes;
  std::map<std::string, std::vector<sample::Memo>> memos;
  std::string spelled;
  Timestamp at{};
};
KIV_JSON_DECLARE(Mixed);

// Shifts only ASCII a to z, for example 'm' (109) to 'M' (77). Other bytes pass unchanged, so an
// ill-formed byte still reaches the writer, which the failure test below relies on.
void write_upper(Writer& w, const std::string& s) {
  std::string up;
  for (char c : s) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  w.string(up);
}
// Does not undo the upper-casing: "mixed" is written as "MIXED" and would be read as that. A
// to_value that bypassed the member's own writer would yield "mixed" and fail the comparison.
void read_plain(Reader& r, std::string& s) { r.read_string(s, "a string"); }

using namespace dsl;
KIV_JSON_DEFINE(Mixed, "Mixed",
                field("level", &Mixed::level),
                field("percent", &Mixed::percent).skip_if_none(),
                field("samples", &Mixed::samples).or_default(),
                field("tags", &Mixed::tags).or_default(),
                field("shapes", &Mixed::shapes).or_default(),
                field("memos", &Mixed::memos).or_default(),
                field("spelled", &Mixed::spelled).with(&read_plain, &write_upper),
                field("at", &Mixed::at));

}  // namespace direct

namespace to_value_test {

using direct::Mixed;
using direct::Percent;

// Takes two routes to a Value: through the written text and its parse, and directly through
// to_value. No record is read back, so types whose text loses information can be checked too.
template <class T>
void expect_same_as_text(const T& v, const std::string& label) {
  SCOPED_TRACE(label);
  const std::string text = write(v);
  const Value direct = to_value(v);
  EXPECT_EQ(direct, detail::parse_unlimited(text));
  // Same texts too: number classes and member order come out alike.
  EXPECT_EQ(to_string(direct), to_string(parse(text)));
}

TEST(ToValue, EqualsTheTextRoundTrip) {
  using namespace sample;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // The cases are closures because the checked values have different types and could not share one
  // typed table. The label shows which case failed.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"sample, defaults", [] { expect_same_as_text(Sample{}, "s"); }},
      {"sample, full",
       [] {
         // The name holds a quote, a non-ASCII letter and a backslash. The ratio is -0.0, which
         // compares equal to 0.0 as a double; the comparison of texts tells them apart, as they
         // print differently.
         Sample s{"n\"\u00e9\\x", 7, "note", -0.0, {{1, -2}, {3, 4}}, Color::light_blue,
                  Value::object({{"k", Value::array({1, -1, 1.5, "x", nullptr, true})}})};
         expect_same_as_text(s, "s");
       }},
      {"floats",
       [&] {
         // Infinity and NaN have no JSON number and turn into null on both routes. 1e16 is the
         // size at which the text changes to exponent form.
         for (double d : {0.1, 1e300, -1e-7, 123456789012345.0, 1e16, inf, -inf, nan}) {
           Sample s;
           s.ratio = d;
           expect_same_as_text(s, "ratio " + std::to_string(d));
         }
         // The integers are at the limits of their widths, apart from -5. The lowest 64-bit value
         // is spelled as a subtraction because 9223372036854775808 does not fit a long long before
         // the minus applies. Widened to double, 0.8f is 0.800000011920929, so the routes differ
         // if only one of them widens it.
         Widths w{255, 65535, 4294967295u, 18446744073709551615ull, -5, -9223372036854775807ll - 1, 0.8f};
         expect_same_as_text(w, "widths");
         w.f32 = std::numeric_limits<float>::infinity();
         w.i32 = 3;
         expect_same_as_text(w, "widths, inf");
       }},
      {"tagged variants and nesting",
       [] {
         expect_same_as_text(Shape{Circle{2.5}}, "circle");
         expect_same_as_text(Shape{Rect{1, 2, std::nullopt}}, "rect");
         expect_same_as_text(Shape{Empty{}}, "empty");
         expect_same_as_text(Drawing{Layer{{Circle{1}, Rect{3, 4, "l"}, Empty{}}}}, "drawing");
         expect_same_as_text(Memo{Note{Provenance::external, Color::green}}, "memo");
         expect_same_as_text(Memo{Unknown{}}, "unknown");
       }},
      {"flatten, rest and write options",
       [] {
         expect_same_as_text(Listing{{"a", "b"}, {true, "cpu", std::nullopt}}, "listing");
         // A rest member named like a field: the later one wins, as in the text.
         expect_same_as_text(Open{"x", {{"id", Value("y")}, {"z", Value(1)}}}, "open");
         expect_same_as_text(Written{std::nullopt, std::nullopt, {}, {}, "h"}, "written, empty");
         expect_same_as_text(Written{"g", "k", {1, -2}, {{"p", Value::object({{"q", 1.25}})}}, "h"}, "written");
         // All nine digits below the second are nonzero, so precision dropped on one route alone
         // would show.
         expect_same_as_text(Stamped{Timestamp{std::chrono::nanoseconds(1'700'000'000'123'456'789)}, std::nullopt},
                             "stamped");
       }},
      {"custom writers, containers and maps",
       [] {
         Mixed m;
         m.level = 0.3f;
         m.percent = Percent{0.125};
         m.samples = {1.0, std::nullopt, -2.5};
         m.tags = {"b", "a"};
         // An unordered_map iterates in no fixed order; the comparison is not affected, because a
         // Value object keeps its keys sorted.
         m.shapes = {{"one", Circle{1}}, {"two", Rect{2, 3, "r"}}};
         m.memos = {{"m", {Note{}, Unknown{}}}};
         m.spelled = "mixed";
         expect_same_as_text(m, "mixed");
         expect_same_as_text(std::vector<Mixed>{m, Mixed{}}, "vector");
         expect_same_as_text(std::map<std::string, Sample>{{"a", Sample{}}}, "map");
         expect_same_as_text(std::optional<Shape>{}, "none");
       }},
  };
  for (const auto& [label, run] : cases) {
    SCOPED_TRACE(label);
    run();
  }
}

TEST(ToValue, TextThatDoesNotReadBackFailsAsTheRoundTripDoes) {
  using namespace sample;
  // The byte 0xff cannot occur in UTF-8, so the round trip has to fail, and to_value must throw an
  // error with the very same message.
  const std::string bad = "a\xff";
  const auto round_trip = [](const auto& v) { return test::error_of([&] { detail::parse_unlimited(write(v)); }); };
  Sample s;
  s.name = bad;
  // The bad text is placed in turn in a plain field, in a member name taken from the rest map, in
  // a string deep inside a Value, and in a member with its own writer.
  Open o{"x", {{bad, Value(1)}}};
  Written w;
  w.params = {{"p", Value::array({Value(bad)})}};
  Mixed m;
  m.spelled = bad;
  const auto same_failure = [&](const auto& v) {
    EXPECT_EQ(test::error_of([&] { to_value(v); }), round_trip(v));
    // Without this check, two routes that both succeeded would each give "ok" and pass the
    // comparison above.
    EXPECT_NE(round_trip(v), "ok");
  };
  same_failure(s);
  same_failure(o);
  same_failure(w);
  same_failure(m);
}

}  // namespace
}  // namespace kiv::json
