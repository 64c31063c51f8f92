// `IntegrationError`: a failure of the integrations' machinery (a program that cannot be
// run or does not answer in time, output that cannot be read). An unavailable app,
// permission or facility is not an error but an answer (results.hpp).
//
// An ordinary value, returned, never thrown. Its text is the template of its kind with the
// detail in place; its code names the kind in the bridges' error object
// {"code": ..., "message": text}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/base/expected.hpp"

namespace kiv::integrations {

// The kinds of failure of the platform backends, with their codes "unavailable", "backend"
// and "not_implemented".
enum class FailureKind : std::uint8_t { unavailable, backend, not_implemented };
std::string_view failure_code(FailureKind kind) noexcept;
// The compact text {"code":...,"message":...} of a failure.
std::string failure_json(FailureKind kind, std::string_view message);

struct IntegrationError {
  // unavailable: "backend not available: {}"; backend: "integration backend error: {}";
  // not_implemented: "not yet implemented: {}".
  using Kind = FailureKind;
  Kind kind = Kind::backend;
  std::string detail;

  static IntegrationError unavailable(std::string detail) { return {Kind::unavailable, std::move(detail)}; }
  static IntegrationError backend(std::string detail) { return {Kind::backend, std::move(detail)}; }
  static IntegrationError not_implemented(std::string_view what) {
    return {Kind::not_implemented, std::string(what)};
  }

  std::string text() const;
  std::string_view code() const noexcept { return failure_code(kind); }
  bool operator==(const IntegrationError&) const = default;
};

// The compact text {"code":...,"message":...} the integration bridges fail with.
std::string integration_error_json(const IntegrationError& error);

// A value or an IntegrationError.
template <class T>
using IntegrationResult = base::Expected<T, IntegrationError>;

}  // namespace kiv::integrations
