// Date-time and day arguments, converted by the bodies (no Python calls here).
#include "argument_kinds.hpp"

#include "kiv/ffi_python/frame.hpp"

namespace kiv::ffi_python::body {

kiv::json::Timestamp date_time_argument(std::string_view role, const std::string& text) {
  try {
    return kiv::json::parse_rfc3339(text);
  } catch (const kiv::json::Error& e) {
    throw value_error("parse " + std::string(role) + ": " + e.message());
  }
}

kiv::integrations::CalendarDate day_argument(std::string_view role, const std::string& text) {
  try {
    return kiv::integrations::parse_calendar_date(text);
  } catch (const kiv::json::Error& e) {
    throw value_error("parse " + std::string(role) + ": " + e.message());
  }
}

}  // namespace kiv::ffi_python::body
