// The TOML form of enrollments: a small writer of our own, and reading over toml++ (header-only,
// in this file alone).
#include "kiv/voice/enrollment.hpp"

#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "kiv/base/toml_text.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::voice {

namespace {

// The shortest plain decimal that reads back to `v`, with ".0" on integral values.
void append_toml_float(std::string& out, double v) {
  // NaN and infinity are handled first; otherwise the missing decimal point would turn them into
  // text such as "nan.0".
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation has no exponent, so tiny and huge values need hundreds of characters. The
  // longest shortest-form double stays under 400.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  // Without a point TOML would read the value as an integer, so 1 is written as 1.0.
  if (text.find('.') == std::string_view::npos) out += ".0";
}

// Rust-style description of the first ill-formed sequence.
std::string utf8_problem(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    base::utf8::Decoded d = base::utf8::decode(bytes, i);
    if (!d.valid) {
      // A sequence counts as incomplete only if it runs to the very end of the input and starts
      // with a byte that can lead a multi-byte character. Text ending in a lone E2 is incomplete,
      // while a final FF is invalid, being above F4.
      if (i + d.length == bytes.size() && d.length < 4 && static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
          static_cast<unsigned char>(bytes[i]) <= 0xF4 && (d.length > 1 || i + 1 == bytes.size())) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(d.length) + " bytes from index " + std::to_string(i);
    }
    i += d.length;
  }
  return {};
}

VoiceError parse_failure(std::string message) { return VoiceError::config("enrollment parse: " + std::move(message)); }

std::string at(std::string message, const toml::source_region& where) {
  // A line of 0 means there is no position to report, and the message stays as it was.
  if (where.begin.line != 0) {
    message += " at line " + std::to_string(where.begin.line) + " column " + std::to_string(where.begin.column);
  }
  return message;
}

std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "value";
}

// The position given is that of the offending value, so a bad item inside an array is reported
// where it stands.
VoiceError wrong_type(std::string_view key, std::string_view expected, const toml::node& node) {
  return parse_failure(at("invalid type: " + std::string(type_name(node.type())) + ", expected " +
                              std::string(expected) + " for key `" + std::string(key) + "`",
                          node.source()));
}

}  // namespace

std::string enrollment_toml(const Enrollment& enrollment) {
  // The label has to be written before the [embedding] header, because TOML assigns every key
  // after a header to that table.
  std::string out = "label = ";
  kiv::base::append_toml_string(out, enrollment.label);
  out += "\n\n[embedding]\nvalues = [";
  bool first = true;
  for (float v : enrollment.embedding.values) {
    if (!first) out += ", ";
    first = false;
    // The float is widened first, so the digits are those of the double: 0.1f is written as
    // 0.10000000149011612. That is longer than a float needs, but it reads back to the same float.
    append_toml_float(out, static_cast<double>(v));
  }
  out += "]\nmodel = ";
  kiv::base::append_toml_string(out, enrollment.embedding.model);
  out += '\n';
  return out;
}

// The counterpart of enrollment_toml. Only the label is required: a missing embedding table,
// values or model leaves that part at its default, and unknown keys are ignored. A key that is
// present with the wrong type is an error.
VoiceResult<Enrollment> parse_enrollment(std::string_view bytes) {
  // Checked before parsing so that bad bytes are reported by byte index and not as a TOML syntax
  // error.
  if (!base::utf8::is_valid(bytes)) return VoiceError::config("enrollment not UTF-8: " + utf8_problem(bytes));
  toml::table root;
  try {
    root = toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    return parse_failure(at(std::string(e.description()), e.source()));
  }
  Enrollment out;
  const toml::node* label = root.get("label");
  if (label == nullptr) return parse_failure("missing field `label`");
  if (!label->is_string()) return wrong_type("label", "a string", *label);
  out.label = label->as_string()->get();
  if (const toml::node* embedding = root.get("embedding")) {
    const toml::table* table = embedding->as_table();
    if (table == nullptr) return wrong_type("embedding", "a table", *embedding);
    if (const toml::node* values = table->get("values")) {
      const toml::array* items = values->as_array();
      if (items == nullptr) return wrong_type("values", "a sequence", *values);
      out.embedding.values.reserve(items->size());
      for (const toml::node& item : *items) {
        if (const auto* f = item.as_floating_point()) {
          out.embedding.values.push_back(static_cast<float>(f->get()));
        } else if (const auto* i = item.as_integer()) {
          // TOML keeps integers and floats apart, so a file edited by hand with values = [1, 0.5]
          // needs this branch to load.
          out.embedding.values.push_back(static_cast<float>(i->get()));
        } else {
          return wrong_type("values", "f32", item);
        }
      }
    }
    if (const toml::node* model = table->get("model")) {
      if (!model->is_string()) return wrong_type("model", "a string", *model);
      out.embedding.model = model->as_string()->get();
    }
  }
  return out;
}

}  // namespace kiv::voice
