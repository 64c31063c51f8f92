/*
 * Pins the exact texts and digests produced by the JSON library's helpers: RFC 3339 times, base64,
 * SipHash-1-3, generated ids and member lookups. Most tests walk a table of inputs and expected
 * outputs, and an expected failure is compared by its full message, so rewording a message breaks
 * a test. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "kiv/json/base64.hpp"
#include "kiv/json/json.hpp"
#include "kiv/json/member.hpp"
#include "kiv/json/short_id.hpp"
#include "kiv/json/siphash.hpp"
#include "kiv/json/timestamp.hpp"
#include "test_util.hpp"

namespace kiv::json {
namespace helpers_test {

using test::error_of;
using namespace std::chrono;

// The nanoseconds are added to the seconds, also before the epoch: at(-1, 500000000) is half a
// second before 1970, written as 23:59:59.500 and not as a negative fraction.
Timestamp at(std::int64_t secs, std::int64_t nanos = 0) { return Timestamp(seconds(secs) + nanoseconds(nanos)); }

TEST(Timestamp, WritingTable) {
  struct Case {
    Timestamp t;
    FractionDigits digits;
    const char* z;
    const char* offset;
  };
  // With `automatic` the fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing:
  // 250000000 ns gives .250, 1000 ns gives .000001. A fixed count cuts and does not round:
  // 123456789 ns in micros is .123456, where rounding would give .123457.
  const Case cases[] = {
      {at(0), FractionDigits::automatic, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {at(1740816000, 250000000), FractionDigits::automatic, "2025-03-01T08:00:00.250Z", "2025-03-01T08:00:00.250+00:00"},
      {at(1740816000, 1000), FractionDigits::automatic, "2025-03-01T08:00:00.000001Z", "2025-03-01T08:00:00.000001+00:00"},
      {at(1740816000, 1), FractionDigits::automatic, "2025-03-01T08:00:00.000000001Z", "2025-03-01T08:00:00.000000001+00:00"},
      {at(1740816000, 123456789), FractionDigits::millis, "2025-03-01T08:00:00.123Z", "2025-03-01T08:00:00.123+00:00"},
      {at(1740816000), FractionDigits::millis, "2025-03-01T08:00:00.000Z", "2025-03-01T08:00:00.000+00:00"},
      {at(1740816000, 123456789), FractionDigits::micros, "2025-03-01T08:00:00.123456Z", "2025-03-01T08:00:00.123456+00:00"},
      {at(1740816000, 5), FractionDigits::nanos, "2025-03-01T08:00:00.000000005Z", "2025-03-01T08:00:00.000000005+00:00"},
      {at(1740816000, 5), FractionDigits::none, "2025-03-01T08:00:00Z", "2025-03-01T08:00:00+00:00"},
      {at(951782400), FractionDigits::automatic, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {at(-1, 500000000), FractionDigits::automatic, "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.digits), c.z);
    EXPECT_EQ(format_rfc3339_offset(c.t, c.digits), c.offset);
  }
}

TEST(Timestamp, ReadingTable) {
  struct Case {
    const char* text;
    const char* utc;  // or the error message
  };
  // The offset is subtracted to reach UTC, so 00:30 at -01:30 becomes 02:00, and fraction digits
  // past the ninth are dropped. The last rows probe the span of 64-bit nanoseconds around 1970,
  // which ends on 2262-04-11 and begins on 1677-09-21: well-formed dates outside it are errors
  // too.
  const Case cases[] = {
      {"2025-03-01T08:00:00Z", "2025-03-01T08:00:00Z"},
      {"2025-03-01T10:00:00.250+02:00", "2025-03-01T08:00:00.250Z"},
      {"2025-03-01T00:30:00-01:30", "2025-03-01T02:00:00Z"},
      {"2025-03-01t08:00:00z", "2025-03-01T08:00:00Z"},
      {"2025-03-01 08:00:00+00:00", "2025-03-01T08:00:00Z"},
      {"2025-03-01T08:00:00UTC", "2025-03-01T08:00:00Z"},
      {"2025-03-01T08:00:00.1234567891234Z", "2025-03-01T08:00:00.123456789Z"},
      {"2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59.500Z"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T08:00:00", "premature end of input"},
      {"2025-03-01X08:00:00Z", "input contains invalid characters"},
      {"2025-3-01T08:00:00Z", "input contains invalid characters"},
      {"2025-03-01T08:00:00Zx", "trailing input"},
      {"2025-13-01T08:00:00Z", "input is out of range"},
      {"2023-02-29T08:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T08:00:00+24:00", "input is out of range"},
      {"", "premature end of input"},
      {"1012-03-01T10:00:00Z", "input is out of range"},
      {"2262-04-12T00:00:00Z", "input is out of range"},
      {"1677-09-22T00:00:00Z", "1677-09-22T00:00:00Z"},
  };
  // A parsed time is formatted again and an error gives its message, so both kinds of row end in
  // one string comparison. Formatting also normalizes: an input fraction of .5 comes back as .500.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = format_rfc3339(parse_rfc3339(c.text));
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.utc) << c.text;
  }
  Timestamp t;
  EXPECT_FALSE(try_parse_rfc3339("nope", t));
  EXPECT_TRUE(try_parse_rfc3339("1970-01-01T00:00:01Z", t));
  EXPECT_EQ(t, at(1));
  // Catches a clock with the wrong unit or epoch; the constant is 2025-03-01T08:00:00Z.
  EXPECT_LT(at(1740816000), now());
}

TEST(Base64, EncodeAndDecode) {
  // Inputs of 1, 2 and 3 bytes cover the three padding forms. The last row passes its length
  // because a plain literal would end at the zero byte, and its output uses '/', which the URL
  // alphabet replaces with '_'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text), raw);
  }
  EXPECT_EQ(base64url_encode_nopad(std::string("\xff\xfe\x00\x01", 4)), "__4AAQ");
  EXPECT_EQ(base64url_decode_nopad("__4AAQ"), std::string("\xff\xfe\x00\x01", 4));
  // 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
  // '=', so 44 with padding and 43 without.
  std::string key(32, '\x07');
  EXPECT_EQ(base64_encode(key).size(), 44u);
  EXPECT_EQ(base64url_encode_nopad(key).size(), 43u);
}

TEST(Base64, StrictDecodingMessages) {
  // Symbols are reported as decimal byte values with offsets from 0, so 61 is '='. One leftover
  // symbol holds 6 bits, too few for a byte, hence the length errors. In "Zh==" the 'h' is 33
  // (100001), and its low four bits belong to no output byte; they must be zero, so that each byte
  // string has a single accepted encoding. For misplaced padding the offset is that of the first
  // '=', as in "Zg=a".
  const std::pair<const char*, const char*> cases[] = {
      {"Zg=", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9vYg=", "Invalid padding"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { base64_decode(text); }), message) << text;
  EXPECT_EQ(error_of([&] { base64url_decode_nopad("Zg=="); }), "Invalid padding");
  // The non-throwing form reports the same message through the pointer.
  std::string out, message;
  EXPECT_FALSE(try_base64_decode("Zg", out, &message));
  EXPECT_EQ(message, "Invalid padding");
}

// Expected digests: SipHash-1-3 with an all-zero key, as computed by CPython's
// bytes hash (its default algorithm) with PYTHONHASHSEED=0.
TEST(SipHash, KnownVectors) {
  EXPECT_EQ(siphash13("abc"), 0xc03bc3a0042630f2ULL);
  // The digest of "abc" with a 0xFF byte after it equals content_digest("abc") on the next line:
  // content_digest hashes the text plus that terminator.
  EXPECT_EQ(siphash13(std::string_view("abc\xff", 4)), 0xef09e0f4895a251dULL);
  EXPECT_EQ(content_digest("abc"), 0xef09e0f4895a251dULL);
  EXPECT_EQ(siphash13("hello world, this is longer than 8 bytes"), 0x95be67d18faf7abbULL);
  // 64 bytes fill the 8-byte blocks of SipHash exactly, leaving no tail, and the first byte is
  // zero, so a length taken from a terminator would show.
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(siphash13(bytes), 0x75e05fd5bbc870c6ULL);
  // The cache-key digest of {"q":"x"}: its compact text followed by 0xFF.
  EXPECT_EQ(value_digest(parse(R"({"q":"x"})")), 0xb9948422ff93cc11ULL);
  EXPECT_EQ(hex_digest(0xb9948422ff93cc11ULL), "b9948422ff93cc11");
  // hex_digest drops leading zeros, while hex_digest16 pads to 16 digits.
  EXPECT_EQ(hex_digest(0x0fULL), "f");
  EXPECT_EQ(hex_digest(0), "0");
  EXPECT_EQ(hex_digest16(0x0fULL), "000000000000000f");
}

TEST(SipHash, StreamingEqualsOneShot) {
  std::string text = "the quick brown fox jumps over the lazy dog";
  // Splits at every position, both ends included, so that empty writes and partly filled 8-byte
  // blocks carried between writes are covered.
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SipHasher13 h;
    h.write(std::string_view(text).substr(0, split));
    h.write(std::string_view(text).substr(split));
    EXPECT_EQ(h.finish(), siphash13(text)) << split;
  }
  SipHasher13 h;
  // write_str ends each string with 0xFF, which keeps "name", "desc" apart from "named", "esc".
  // The expected literal is in two pieces because the 'd' would otherwise be read as part of the
  // hex escape.
  h.write_str("name");
  h.write_str("desc");
  EXPECT_EQ(h.finish(), siphash13(std::string("name\xff" "desc\xff")));
  SipHasher13 l;
  // The integer goes in as eight bytes, lowest first and without a terminator, so 8 + 3 makes the
  // 11 bytes expected below.
  l.write_u64_le(3);
  l.write("abc");
  EXPECT_EQ(l.finish(), siphash13(std::string("\x03\0\0\0\0\0\0\0abc", 11)));
}

TEST(Ids, ShapeAndUniqueness) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits of a version 4 UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    std::string s = short_id();
    EXPECT_EQ(s.size(), 12u);
    EXPECT_EQ(s[8], '-');
    // insert answers false for an id already seen, so a single repeat among the 1000 short ids
    // fails.
    EXPECT_TRUE(seen.insert(s).second);
  }
}

}  // namespace
}  // namespace kiv::json

namespace kiv::json {
namespace member_test {

TEST(Members, StringMembersAndOptionalTexts) {
  const Value object = parse(R"({"s":"text","n":1,"z":null,"e":""})");
  // A string and a null value stand beside the object: looking up a member in a non-object gives
  // the same answer as an absent or non-string member, with no exception.
  for (const Value& v : {object, Value("s"), Value()}) {
    EXPECT_EQ(string_member(v, "n"), nullptr);
    EXPECT_EQ(string_member(v, "z"), nullptr);
    EXPECT_EQ(string_member(v, "absent"), nullptr);
    EXPECT_EQ(string_member_or_empty(v, "n"), "");
  }
  ASSERT_NE(string_member(object, "s"), nullptr);
  EXPECT_EQ(*string_member(object, "s"), "text");
  EXPECT_EQ(string_member_or_empty(object, "s"), "text");
  EXPECT_EQ(optional_string(object.find("s")), std::optional<std::string>("text"));
  // An empty string stays a present value; only a missing or non-string member becomes nullopt.
  // optional_text keeps the same distinction the other way, with null for nullopt.
  EXPECT_EQ(optional_string(object.find("e")), std::optional<std::string>(""));
  EXPECT_EQ(optional_string(object.find("n")), std::nullopt);
  EXPECT_EQ(optional_string(nullptr), std::nullopt);
  EXPECT_EQ(optional_text("a"), Value("a"));
  EXPECT_EQ(optional_text(""), Value(""));
  EXPECT_EQ(optional_text(std::nullopt), Value());
}

}  // namespace member_test
}  // namespace kiv::json
