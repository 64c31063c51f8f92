// HTTP status texts: the standard reason phrase of a status code, and the "{code} {phrase}" line
// that error texts quote. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kiv::http {

// The standard reason phrase of the code ("Unauthorized" for 401), or empty for a code without one.
std::string_view canonical_reason(int status) noexcept;

// "{code} {phrase}", or "{code} <unknown status code>" for a code without a standard phrase.
std::string status_line(int status);

}  // namespace kiv::http
