// Texts and codes of the integration errors.
#include "kiv/integrations/records/errors.hpp"

#include "kiv/json/value.hpp"

namespace kiv::integrations {

// Turns integration errors into readable texts, stable codes and a JSON object of both. The return
// after each switch covers an enum value outside the listed kinds.
std::string IntegrationError::text() const {
  switch (kind) {
    case Kind::unavailable:
      return "backend not available: " + detail;
    case Kind::backend:
      return "integration backend error: " + detail;
    case Kind::not_implemented:
      return "not yet implemented: " + detail;
  }
  return detail;
}

std::string_view failure_code(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::unavailable:
      return "unavailable";
    case FailureKind::backend:
      return "backend";
    case FailureKind::not_implemented:
      return "not_implemented";
  }
  return "backend";
}

// The message is taken as given; no prefix is added here.
std::string failure_json(FailureKind kind, std::string_view message) {
  return kiv::json::to_string(kiv::json::Value::object({{"code", failure_code(kind)}, {"message", message}}));
}

// With kind unavailable and detail "x", code is "unavailable" and message is "backend not
// available: x".
std::string integration_error_json(const IntegrationError& error) { return failure_json(error.kind, error.text()); }

}  // namespace kiv::integrations
