// The TOML form of agent manifests: decoding over toml++ (header-only, in this file alone) through
// the manifest's record descriptions, and the writer.
//
// Decoding turns each section's TOML value into a JSON value (a date-time becomes a one-entry
// table under kDateTimeMarker holding its text) and reads it with the section's description, so
// the JSON and TOML forms share one set of rules. Writing walks each section's compact JSON text
// in member order and lays it out as TOML tables.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <type_traits>

#include "kiv/base/toml_text.hpp"
#include "kiv/json/record.hpp"
#include "kiv/registry/manifest.hpp"

namespace kiv::registry {

namespace {

constexpr std::string_view kDateTimeMarker = "$__kiv_toml_datetime";

template <class T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

kiv::json::Value to_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      kiv::json::Object members;
      for (const auto& [key, value] : *node.as_table()) members.insert_or_assign(std::string(key.str()), to_value(value));
      return kiv::json::Value(std::move(members));
    }
    case toml::node_type::array: {
      kiv::json::Value items = kiv::json::Value::array();
      for (const toml::node& item : *node.as_array()) items.push_back(to_value(item));
      return items;
    }
    case toml::node_type::string:
      return kiv::json::Value(std::string(node.as_string()->get()));
    case toml::node_type::integer:
      return kiv::json::Value::from_i64(node.as_integer()->get());
    case toml::node_type::floating_point:
      return kiv::json::Value::from_f64(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return kiv::json::Value(node.as_boolean()->get());
    case toml::node_type::date:
      return kiv::json::Value::object({{std::string(kDateTimeMarker), toml_text(node.as_date()->get())}});
    case toml::node_type::time:
      return kiv::json::Value::object({{std::string(kDateTimeMarker), toml_text(node.as_time()->get())}});
    case toml::node_type::date_time:
      return kiv::json::Value::object({{std::string(kDateTimeMarker), toml_text(node.as_date_time()->get())}});
    case toml::node_type::none:
      break;
  }
  return {};
}

std::string at_position(std::string message, const toml::source_region& where) {
  message += " at line " + std::to_string(where.begin.line) + " column " + std::to_string(where.begin.column);
  return message;
}

ManifestError invalid_toml(std::string message) { return {ManifestErrorKind::invalid_toml, std::move(message)}; }

template <class Section>
void read_section(const toml::node& node, Section& out) {
  kiv::json::Value value = to_value(node);
  // A plain section given positionally ignores items beyond its last key (a transport does not).
  if constexpr (!std::is_same_v<Section, TransportSpec>) {
    if (value.is_array()) {
      const std::size_t keys = kiv::json::detail::type_info_of<Section>().fields.size();
      kiv::json::Array& items = value.as_array();
      if (items.size() > keys) items.resize(keys);
    }
  }
  out = kiv::json::from_value<Section>(value);
}

}  // namespace

ManifestSection match_manifest_section_key(std::string_view key) {
  if (key == "agent") return ManifestSection::agent;
  if (key == "publisher") return ManifestSection::publisher;
  if (key == "runtime") return ManifestSection::runtime;
  if (key == "lifecycle") return ManifestSection::lifecycle;
  if (key == "transport") return ManifestSection::transport;
  if (key == "capabilities") return ManifestSection::capabilities;
  return ManifestSection::skip;
}

ManifestResult<AgentManifest> parse_manifest_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return invalid_toml(at_position(std::string(e.description()), e.source()));
  }
  std::optional<AgentIdentity> agent;
  std::optional<TransportSpec> transport;
  AgentManifest manifest;
  // toml++ keeps a table's keys ordered by name; the walk goes by position in the text.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : root) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& l = a.second->source().begin;
    const auto& r = b.second->source().begin;
    return l.line != r.line ? l.line < r.line : l.column < r.column;
  });
  for (const auto& [key, node] : entries) {
    try {
      switch (match_manifest_section_key(key->str())) {
        case ManifestSection::agent: read_section(*node, agent.emplace()); break;
        case ManifestSection::publisher: read_section(*node, manifest.publisher.emplace()); break;
        case ManifestSection::runtime: read_section(*node, manifest.runtime.emplace()); break;
        case ManifestSection::lifecycle: read_section(*node, manifest.lifecycle.emplace()); break;
        case ManifestSection::transport: read_section(*node, transport.emplace()); break;
        case ManifestSection::capabilities: read_section(*node, manifest.capabilities.emplace()); break;
        case ManifestSection::skip: break;
      }
    } catch (const kiv::json::Error& e) {
      return invalid_toml(at_position(e.message(), node->source()));
    }
  }
  if (!agent) return invalid_toml(kiv::json::missing_field_error("agent").message);
  if (!transport) return invalid_toml(kiv::json::missing_field_error("transport").message);
  manifest.agent = std::move(*agent);
  manifest.transport = std::move(*transport);
  return manifest;
}

namespace {

// A key as TOML writes it: bare when it can be, else a basic string.
void append_key(std::string& out, std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare) out += key;
  else kiv::base::append_toml_string(out, key);
}

struct TomlOutOfRange {};

// One scalar or array value of the section's JSON text, as TOML.
void append_value(std::string& out, kiv::json::Reader& reader) {
  using Kind = kiv::json::Reader::Kind;
  switch (reader.peek()) {
    case Kind::string:
      kiv::base::append_toml_string(out, reader.read_string());
      return;
    case Kind::boolean:
      out += reader.read_bool() ? "true" : "false";
      return;
    case Kind::number: {
      const std::uint64_t n = reader.read_u64(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw TomlOutOfRange{};
      out += std::to_string(n);
      return;
    }
    case Kind::array: {
      reader.begin_array("a sequence");
      out += '[';
      bool first = true;
      while (reader.next_element()) {
        if (!first) out += ", ";
        first = false;
        append_value(out, reader);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      // Only a restart policy's {"name": null} form could land here; the writer never makes it.
      reader.begin_object("a map");
      out += '{';
      std::string key;
      bool first = true;
      while (reader.next_key(key)) {
        if (!first) out += ", ";
        first = false;
        append_key(out, key);
        out += " = ";
        append_value(out, reader);
      }
      out += '}';
      return;
    }
    case Kind::null:
      reader.skip_value();  // never written: absent members are left out
      return;
  }
}

void append_table_text(std::string& out, const std::string& path, const std::string& json);

// The section's compact JSON text as the TOML table [path]: plain keys first, then each object
// member as the sub-table [path.key].
void append_table(std::string& out, const std::string& path, kiv::json::Reader& reader) {
  out += '[';
  out += path;
  out += "]\n";
  std::vector<std::pair<std::string, std::string>> sub_tables;  // key, its JSON text
  reader.begin_object("a map");
  std::string key;
  while (reader.next_key(key)) {
    if (reader.peek() == kiv::json::Reader::Kind::object) {
      kiv::json::Value member;
      reader.read_value(member);
      sub_tables.emplace_back(key, kiv::json::write(member));
      continue;
    }
    if (reader.peek() == kiv::json::Reader::Kind::null) {
      reader.skip_value();
      continue;
    }
    append_key(out, key);
    out += " = ";
    append_value(out, reader);
    out += '\n';
  }
  for (const auto& [name, json] : sub_tables) {
    std::string sub_path = path + '.';
    append_key(sub_path, name);
    append_table_text(out, sub_path, json);
  }
}

void append_table_text(std::string& out, const std::string& path, const std::string& json) {
  std::pair<std::string*, const std::string*> args(&out, &path);
  kiv::json::detail::read_text(
      json,
      [](kiv::json::Reader& r, void* target) {
        auto* a = static_cast<std::pair<std::string*, const std::string*>*>(target);
        append_table(*a->first, *a->second, r);
      },
      &args);
}

template <class Section>
void append_section(std::string& out, const char* name, const Section& section) {
  if (!out.empty()) out += '\n';
  append_table_text(out, name, kiv::json::write(section));
}

}  // namespace

ManifestResult<std::string> manifest_to_toml(const AgentManifest& manifest) {
  std::string out;
  try {
    append_section(out, "agent", manifest.agent);
    if (manifest.publisher) append_section(out, "publisher", *manifest.publisher);
    if (manifest.runtime) append_section(out, "runtime", *manifest.runtime);
    if (manifest.lifecycle) append_section(out, "lifecycle", *manifest.lifecycle);
    append_section(out, "transport", manifest.transport);
    if (manifest.capabilities) append_section(out, "capabilities", *manifest.capabilities);
  } catch (const kiv::json::Error& e) {
    return invalid_toml(e.message());
  } catch (const TomlOutOfRange&) {
    return invalid_toml("out-of-range value for u64 type");
  }
  return out;
}

}  // namespace kiv::registry
