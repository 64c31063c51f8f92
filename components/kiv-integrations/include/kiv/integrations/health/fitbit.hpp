// The Fitbit Web API client: the user's sleep logs and daily activity summaries, read with the
// bearer token the user supplies, turned into SleepWindow and DailyActivity records.
//
// Token: KIV_FITBIT_TOKEN by kiv-secrets' `resolve_keychain_api_key` (the environment variable
// when set and not empty, a value of blanks included, else the keychain item of that name). It
// counts as configured when it holds a character that is not Unicode white space; the value sent
// is the value as resolved, untrimmed. Resolved anew for every request.
//
// API base: the setting KIV_FITBIT_API_BASE, else https://api.fitbit.com; scheme and host with no
// trailing slash; a request URL is the base followed by the path. A base that is not https is
// refused unless its host is loopback (kiv-http's credential rule), before anything is sent.
//
// fitbit_get(path): one GET with "Authorization: Bearer {token}" and no other header of its own,
// its own client, 30 s for the answer's head and 30 s more for its body. Failures (HealthError):
//   Unavailable "no KIV_FITBIT_TOKEN"         no configured token; nothing sent
//   Backend "http client: {}"                 the client cannot be built
//   Backend "GET {path}: {}"                  the request cannot be built (a token that is not a
//                                             valid header value), sent or answered in time, or
//                                             the base is refused
//   Backend "GET {path} json: {}"             status 2xx, body not JSON
//   Backend "GET {path} -> {status line}: {body}"  any other status ("401 Unauthorized")
// Texts name the path, never the base URL.
//
// Reading rules: a count is a JSON integer written without fraction or exponent, not negative,
// that fits 32 bits; anything else (12.0, -1, 4294967297, a text) is missing. An energy or an
// efficiency is any JSON number. A missing or malformed member only makes its field absent.
//
// Sleep times are written by Fitbit in the user's local time. `fitbit_sleep` returns them as
// written (taken as UTC); `UserTimeZone` (from the profile's `timezone`, else its
// `offsetFromUTCMillis`) turns them into real UTC instants (ICU time zones: the offset in force
// at that local time; a repeated local time takes the earlier instant, a skipped one the offset
// before the change).
//
// Coroutines on any async runtime; the keychain part of the token lookup runs on the blocking
// pool. Cancelling the awaiting task stops a request in flight. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/integrations/health/records.hpp"
#include "kiv/json/value.hpp"

namespace kiv::integrations {

inline constexpr std::string_view kFitbitTokenName = "KIV_FITBIT_TOKEN";
inline constexpr std::string_view kFitbitApiBaseSetting = "KIV_FITBIT_API_BASE";
inline constexpr std::string_view kDefaultFitbitApiBase = "https://api.fitbit.com";
inline constexpr std::chrono::seconds kFitbitTimeout{30};

// A value or a HealthError.
template <class T>
using HealthResult = base::Expected<T, HealthError>;

// The configured token, or nothing (see above).
boost::asio::awaitable<std::optional<std::string>> fitbit_token();
// The API base by its setting.
std::string fitbit_api_base();

boost::asio::awaitable<HealthResult<kiv::json::Value>> fitbit_get(std::string path);

// The sleep logs of first..last (no check of the order), in the answer's order, times as written.
boost::asio::awaitable<HealthResult<std::vector<SleepWindow>>> fitbit_sleep(CalendarDate first, CalendarDate last);
boost::asio::awaitable<HealthResult<DailyActivity>> fitbit_activity(CalendarDate date);
// The user's profile document ("/1/user/-/profile.json").
boost::asio::awaitable<HealthResult<kiv::json::Value>> fitbit_profile();

// One element of the "sleep" array; nothing when it has no usable start time.
std::optional<SleepWindow> parse_fitbit_sleep(const kiv::json::Value& log);
// The "sleep" array of a sleep answer (an answer without one gives none).
std::vector<SleepWindow> parse_fitbit_sleep_answer(const kiv::json::Value& answer);
// A day's record from its activity answer.
DailyActivity parse_fitbit_activity(const kiv::json::Value& answer, CalendarDate date);

// The user's time zone as the profile gives it.
class UserTimeZone {
 public:
  // From {"user": {"timezone": id, "offsetFromUTCMillis": n}}: a zone id ICU knows, else the
  // fixed offset (an integer number of milliseconds under a day), else nothing.
  static std::optional<UserTimeZone> from_profile(const kiv::json::Value& profile);

  // The UTC instant of a local wall time (held as if it were UTC).
  kiv::json::Timestamp to_utc(kiv::json::Timestamp local) const;
  // The zone id, or empty when the zone is a fixed offset.
  const std::string& zone_id() const noexcept { return zone_id_; }

 private:
  std::string zone_id_;
  std::chrono::milliseconds fixed_offset_{0};
};

}  // namespace kiv::integrations
