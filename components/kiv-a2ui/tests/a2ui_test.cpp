/*
 * Tests the catalog, the size count, the limit and the error texts. The count is compared with the
 * length of what the JSON core really writes, so a drift between the two shows up here. The limit
 * tests use strings whose compact size is known to the byte, placed on and just past the boundary.
 */
#include <string>

#include <gtest/gtest.h>

#include "kiv/a2ui/a2ui.hpp"

namespace kiv::a2ui {
namespace a2ui_test {

using kiv::json::parse;
using kiv::json::Value;

TEST(A2uiCatalog, ComponentsAndLimit) {
  const A2uiCatalog catalog = a2ui_component_catalog();
  ASSERT_EQ(catalog.components.size(), 24u);
  EXPECT_TRUE(std::is_sorted(catalog.components.begin(), catalog.components.end()));
  EXPECT_EQ(catalog.components.front(), "AudioPlayer");
  EXPECT_EQ(catalog.components.back(), "Video");
  EXPECT_EQ(catalog.max_payload_bytes, 524288u);
  // Compares addresses, not contents: both calls must return the same object.
  EXPECT_EQ(&process_a2ui_catalog(), &process_a2ui_catalog());
}

TEST(A2uiSize, CountsTheCompactTextAsTheJsonCoreWritesIt) {
  // The samples reach each branch of the count: both ends of the 64-bit integers, a number too
  // long for them, floats, short and six-byte escapes, multi-byte characters, and empty and nested
  // containers.
  const char* texts[] = {
      "null", "true", "false", "0", "18446744073709551615", "-9223372036854775808", "-1", "1.5", "0.0", "-0.0",
      "1e300", "2.5e-7", "123456789012345678901234567890", R"("")", R"("caf\u00e9 \ud83d\ude00")",
      R"("q\" b\\ s/ \b\f\n\r\t \u0001\u001f\u007f")", "[]", "{}", "[1,[2,[]],{}]",
      R"({"b":{"y":[null,true]},"a":"x","\n":1})", R"({"type":"Unknown","children":[{"id":"1"}]})"};
  for (const char* text : texts) {
    const Value value = parse(text);
    EXPECT_EQ(compact_json_size(value), kiv::json::to_string(value).size()) << text;
  }
}

TEST(A2uiSize, LimitBoundaryLayoutAndDuplicates) {
  const A2uiCatalog& catalog = process_a2ui_catalog();
  // A string whose compact form is exactly the limit: its quotes plus the rest.
  const Value at_limit(std::string(524288 - 2, 'x'));
  EXPECT_EQ(validate_a2ui_payload(catalog, at_limit), std::nullopt);
  // One more character than above: 524287 and two quotes make 524289, the smallest size that is
  // refused.
  const Value over(std::string(524288 - 1, 'x'));
  EXPECT_EQ(validate_a2ui_payload(catalog, over)->display(),
            "A2UI limit exceeded: payload is 524289 bytes; max is 524288");

  // An escape counts as written: one line feed is two bytes.
  const Value escaped(std::string(524288 - 3, 'x') + "\n");
  // 524285 letters, two bytes for the escaped line feed and two quotes make 524289, although the
  // string itself holds only 524286 characters.
  EXPECT_EQ(validate_a2ui_payload(catalog, escaped)->display(),
            "A2UI limit exceeded: payload is 524289 bytes; max is 524288");
  // 524280 letters, six bytes for the control character and two quotes land exactly on the limit.
  const Value control(std::string(524288 - 8, 'x') + "\x01");
  EXPECT_EQ(validate_a2ui_payload(catalog, control), std::nullopt);

  // Indentation and repeated keys of the caller's text are not counted.
  const std::string padding(40, ' ');
  const Value spaced = parse("{\n" + padding + "\"a\" :\n [ 1 ,\t2 ]\n}\n");
  // The later value of a repeated key is the one that counts, so this and the indented text both
  // come to {"a":[1,2]}, 11 bytes. Limits of 11 and 10 then pin that size from both sides.
  const Value repeated = parse(R"({"a":"a much longer first value","a":[1,2]})");
  EXPECT_EQ(check_a2ui_payload_size(11, spaced), std::nullopt);
  EXPECT_EQ(check_a2ui_payload_size(11, repeated), std::nullopt);
  EXPECT_EQ(check_a2ui_payload_size(10, repeated)->display(), "A2UI limit exceeded: payload is 11 bytes; max is 10");
}

TEST(A2uiError, DisplayTexts) {
  using K = A2uiError::Kind;
  // One row for each kind, so a new kind needs a row too. The two rows without a detail are the
  // kinds whose text does not use it.
  const std::pair<A2uiError, const char*> cases[] = {
      {{K::unsupported_version, "0.7"}, "unsupported A2UI version `0.7`"},
      {{K::not_exactly_one_message}, "A2UI envelope must contain exactly one message"},
      {{K::unknown_surface, "s1"}, "surface `s1` does not exist"},
      {{K::missing_component_id}, "component is missing required string id"},
      {{K::unsupported_catalog, "c"}, "unsupported A2UI catalog `c`"},
      {{K::unsupported_component, "Blink"}, "unsupported A2UI component `Blink`"},
      {{K::limit_exceeded, "x"}, "A2UI limit exceeded: x"},
      {{K::validation_failed, "y"}, "A2UI validation failed: y"},
      {{K::invalid_pointer, "/a"}, "JSON pointer `/a` is invalid for update"},
      {{K::parse_failed, "z"}, "failed to parse A2UI payload: z"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace kiv::a2ui
