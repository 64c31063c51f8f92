// Agent-to-UI (A2UI) payloads, as far as they are checked in-process.
//
// - `A2uiCatalog`: the 24 component type names of the catalog, in ascending byte order, and the
//   largest accepted payload (524288 bytes of compact JSON). `a2ui_component_catalog()` builds a
//   new one; `process_a2ui_catalog()` is the process's own, built once on first use (safe when
//   several threads arrive together) and only read afterwards.
// - `A2uiError`: the error vocabulary of the A2UI layer, a value with its display text. The
//   in-process check produces only LimitExceeded and ParseFailed; the other kinds belong to the
//   surface operations of the daemon.
// - `check_a2ui_payload_size(limit, payload)`: the length of the payload's compact JSON text as
//   the JSON core writes it (objects in key order, no white space, the core's escapes and number
//   forms) against the limit, counted without building the text, so a payload near the limit
//   costs no second copy. `validate_a2ui_payload` is that check with the catalog's limit; the
//   component names are not consulted.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"

namespace kiv::a2ui {

struct A2uiCatalog {
  std::vector<std::string> components;  // ascending byte order
  std::size_t max_payload_bytes = 524288;
};

A2uiCatalog a2ui_component_catalog();
const A2uiCatalog& process_a2ui_catalog();

class A2uiError {
 public:
  enum class Kind {
    unsupported_version,
    not_exactly_one_message,
    unknown_surface,
    missing_component_id,
    unsupported_catalog,
    unsupported_component,
    limit_exceeded,
    validation_failed,
    invalid_pointer,
    parse_failed,
  };
  A2uiError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "unsupported A2UI version `{}`", "A2UI envelope must contain exactly one message",
  // "surface `{}` does not exist", "component is missing required string id",
  // "unsupported A2UI catalog `{}`", "unsupported A2UI component `{}`", "A2UI limit exceeded: {}",
  // "A2UI validation failed: {}", "JSON pointer `{}` is invalid for update",
  // "failed to parse A2UI payload: {}".
  std::string display() const;
  bool operator==(const A2uiError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The length in bytes of the compact JSON text of `value`.
std::size_t compact_json_size(const kiv::json::Value& value);

// LimitExceeded "payload is {n} bytes; max is {limit}" when the compact text is longer than
// `limit`; nothing otherwise.
std::optional<A2uiError> check_a2ui_payload_size(std::size_t limit, const kiv::json::Value& payload);
std::optional<A2uiError> validate_a2ui_payload(const A2uiCatalog& catalog, const kiv::json::Value& payload);

}  // namespace kiv::a2ui
