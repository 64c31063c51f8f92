/*
 * Counts how many bytes a JSON value takes as compact text and turns a count above a limit into an
 * error value. A check passes from validate_a2ui_payload down to value_size, which walks the value
 * recursively and adds up the parts. The counting rules repeat those of the JSON core's writer, so
 * a change to its escapes, separators or number forms has to be made here too. The catalog
 * supplies only the limit to this path.
 */
#include "kiv/a2ui/a2ui.hpp"

#include <algorithm>
#include <string_view>

#include "kiv/base/no_destroy.hpp"

namespace kiv::a2ui {

namespace {

using kiv::json::Value;

// Starts at one so that zero counts as a digit; 1234 is divided three times and gives 4.
std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// A string as the JSON core writes it: quotes, two-byte escapes for the quote, the reverse
// solidus and \b \t \n \f \r, six bytes (\u00XX) for the other control characters.
std::size_t string_size(std::string_view s) {
  // Each byte is counted once here, with the two quotes, so the loop adds only what an escape
  // needs beyond that. A quote followed by a line feed gives 2 + 2 + 1 + 1 = 6.
  std::size_t n = s.size() + 2;
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass the c < 0x20 test
    // as a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      n += 1;
    } else if (c < 0x20) {
      n += 5;
    }
  }
  return n;
}

std::size_t value_size(const Value& v, std::string& scratch) {
  if (v.is_null()) return 4;
  if (v.is_bool()) return v.as_bool() ? 4 : 5;
  if (v.is_unsigned()) return decimal_digits(v.raw_u64());
  // Negating in unsigned arithmetic keeps the lowest value from overflowing: -9223372036854775808
  // gives 19 digits and the sign, 20 bytes.
  if (v.is_negative()) return 1 + decimal_digits(0 - static_cast<std::uint64_t>(v.raw_i64()));
  if (v.is_float()) {
    // append_double adds to the end, so the last number has to go first. One buffer serves the
    // whole walk because its size is read before any other value is visited.
    scratch.clear();
    kiv::json::append_double(scratch, v.raw_f64());
    return scratch.size();
  }
  if (v.is_string()) return string_size(v.as_string());
  if (v.is_array()) {
    const auto& items = v.as_array();
    // Two brackets and a comma between neighbours; the test for empty keeps size() - 1 from
    // wrapping round. [1,[2,[]],{}] gives 4 + 1 + 6 + 2 = 13.
    std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
    for (const Value& item : items) n += value_size(item, scratch);
    return n;
  }
  const auto& members = v.as_object();
  std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
  // The 1 is the colon. {"a":[1,2]} gives 2 + 3 + 1 + 5 = 11.
  for (const auto& [key, member] : members) n += string_size(key) + 1 + value_size(member, scratch);
  return n;
}

}  // namespace

A2uiCatalog a2ui_component_catalog() {
  A2uiCatalog catalog;
  catalog.components = {"Text",   "Row",          "Column",      "List",      "Card",          "Divider",
                        "Button", "TextField",    "CheckBox",    "ChoicePicker", "Select",     "Slider",
                        "Image",  "Icon",         "Video",       "AudioPlayer", "DateTimeInput", "Chart",
                        "File",   "FilePicker",   "Spacer",      "Badge",     "Tabs",          "Modal"};
  std::sort(catalog.components.begin(), catalog.components.end());
  return catalog;
}

const A2uiCatalog& process_a2ui_catalog() {
  static const base::NoDestroy<A2uiCatalog> catalog(a2ui_component_catalog());
  return *catalog;
}

std::string A2uiError::display() const {
  switch (kind_) {
    case Kind::unsupported_version:
      return "unsupported A2UI version `" + detail_ + "`";
    case Kind::not_exactly_one_message:
      return "A2UI envelope must contain exactly one message";
    case Kind::unknown_surface:
      return "surface `" + detail_ + "` does not exist";
    case Kind::missing_component_id:
      return "component is missing required string id";
    case Kind::unsupported_catalog:
      return "unsupported A2UI catalog `" + detail_ + "`";
    case Kind::unsupported_component:
      return "unsupported A2UI component `" + detail_ + "`";
    case Kind::limit_exceeded:
      return "A2UI limit exceeded: " + detail_;
    case Kind::validation_failed:
      return "A2UI validation failed: " + detail_;
    case Kind::invalid_pointer:
      return "JSON pointer `" + detail_ + "` is invalid for update";
    case Kind::parse_failed:
      return "failed to parse A2UI payload: " + detail_;
  }
  // Reached only if kind_ holds none of the enumerators, as each case above returns.
  return detail_;
}

std::size_t compact_json_size(const Value& value) {
  std::string scratch;  // one number's text at a time
  return value_size(value, scratch);
}

std::optional<A2uiError> check_a2ui_payload_size(std::size_t limit, const Value& payload) {
  // The whole value is counted even when it passes the limit early, because the message gives its
  // full size.
  const std::size_t n = compact_json_size(payload);
  if (n > limit) {
    return A2uiError(A2uiError::Kind::limit_exceeded,
                     "payload is " + std::to_string(n) + " bytes; max is " + std::to_string(limit));
  }
  return std::nullopt;
}

std::optional<A2uiError> validate_a2ui_payload(const A2uiCatalog& catalog, const Value& payload) {
  return check_a2ui_payload_size(catalog.max_payload_bytes, payload);
}

}  // namespace kiv::a2ui
