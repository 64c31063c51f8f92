// The Fitbit Web API client over kiv-http, with the token from kiv-secrets.
#include "kiv/integrations/health/fitbit.hpp"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/status.hpp"
#include "kiv/http/url.hpp"
#include "kiv/secrets/secret_store.hpp"

namespace kiv::integrations {
namespace {

using kiv::json::Value;

// The client's failure without its URL: what went wrong, then its causes.
std::string http_error_text(const kiv::http::Error& e) {
  std::string_view what;
  switch (e.kind()) {
    case kiv::http::ErrorKind::build: what = "builder error"; break;
    case kiv::http::ErrorKind::connect:
    case kiv::http::ErrorKind::send: what = "error sending request"; break;
    case kiv::http::ErrorKind::timeout: what = "request timed out"; break;
    case kiv::http::ErrorKind::body: what = "error reading response body"; break;
    case kiv::http::ErrorKind::decode: what = "error decoding response body"; break;
    case kiv::http::ErrorKind::redirect: what = "error following redirect"; break;
    case kiv::http::ErrorKind::status: what = "error status"; break;
  }
  std::string text(what);
  for (const std::string& cause : e.causes()) text += ": " + cause;
  return text;
}

// A field value (RFC 9110): no control character but the horizontal tab.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

// A count: an integer written as one, not negative, within 32 bits.
std::optional<std::uint32_t> count(const Value* v) {
  if (v == nullptr || !v->is_unsigned() || v->raw_u64() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v->raw_u64());
}

std::optional<double> number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->get_f64();
}

// "2024-03-01T23:10:30.000" cut before its first "." and read as "%Y-%m-%dT%H:%M:%S" (UTC).
std::optional<kiv::json::Timestamp> fitbit_time(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view text = v->as_string();
  text = text.substr(0, text.find('.'));
  // Exactly the pattern: the RFC 3339 reader takes the rest once "Z" pins the zone.
  if (text.size() != 19 || text[10] != 'T') return std::nullopt;
  kiv::json::Timestamp t;
  if (!kiv::json::try_parse_rfc3339(std::string(text) + "Z", t)) return std::nullopt;
  return t;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> fitbit_token() {
  std::shared_ptr<const kiv::secrets::SecretStore> store = kiv::secrets::KeychainSecretStore::from_environment();
  std::string name(kFitbitTokenName);
  std::optional<std::string> token = co_await kiv::secrets::resolve_keychain_api_key_async(std::move(name), store);
  if (!token || kiv::base::utf8::trim_white_space(*token).empty()) co_return std::nullopt;
  co_return token;
}

std::string fitbit_api_base() {
  const char* setting = std::getenv(std::string(kFitbitApiBaseSetting).c_str());
  if (setting != nullptr && *setting != '\0') return setting;
  return std::string(kDefaultFitbitApiBase);
}

boost::asio::awaitable<HealthResult<Value>> fitbit_get(std::string path) {
  std::optional<std::string> token = co_await fitbit_token();
  if (!token) co_return HealthError::unavailable("no KIV_FITBIT_TOKEN");
  const std::string url = fitbit_api_base() + path;
  // The token goes to https, or over plain http to this machine only.
  if (!kiv::http::credential_may_travel(url)) {
    co_return HealthError::backend(
        fmt::format("GET {}: refusing to send the Fitbit token: {} must be an https address (plain http only "
                    "to a loopback host)",
                    path, kFitbitApiBaseSetting));
  }
  std::optional<kiv::http::Client> client;
  try {
    client.emplace(kiv::http::ClientOptions{.head_timeout = kFitbitTimeout, .body_timeout = kFitbitTimeout});
  } catch (const kiv::http::Error& e) {
    co_return HealthError::backend("http client: " + http_error_text(e));
  } catch (const std::exception& e) {
    co_return HealthError::backend(std::string("http client: ") + e.what());
  }
  // kiv-http refuses line breaks in a header; any other control character is refused here.
  if (!valid_header_value(*token)) {
    co_return HealthError::backend(fmt::format("GET {}: builder error: invalid header: Authorization", path));
  }
  kiv::http::Request request = kiv::http::get(url);
  request.headers.add("Authorization", "Bearer " + *token);
  kiv::http::Response response;
  try {
    response = co_await client->send(std::move(request));
  } catch (const kiv::http::Error& e) {
    // A refusal whose body could not be read is still reported by its status, with no body text.
    if (e.kind() == kiv::http::ErrorKind::body && e.status() != 0 && (e.status() < 200 || e.status() > 299)) {
      co_return HealthError::backend(fmt::format("GET {} -> {}: ", path, kiv::http::status_line(e.status())));
    }
    co_return HealthError::backend(fmt::format("GET {}: {}", path, http_error_text(e)));
  }
  if (!response.is_success()) {
    co_return HealthError::backend(fmt::format("GET {} -> {}: {}", path, kiv::http::status_line(response.status),
                                               kiv::base::utf8::excerpt(kiv::base::utf8::lossy(response.body))));
  }
  try {
    co_return kiv::json::parse(response.body);
  } catch (const std::exception& e) {
    co_return HealthError::backend(fmt::format("GET {} json: {}", path, e.what()));
  }
}

std::optional<SleepWindow> parse_fitbit_sleep(const Value& log) {
  const std::optional<kiv::json::Timestamp> start = fitbit_time(log.find("startTime"));
  if (!start) return std::nullopt;
  SleepWindow window;
  window.start = *start;
  window.end = fitbit_time(log.find("endTime")).value_or(*start);
  if (const Value* levels = log.find("levels")) {
    if (const Value* summary = levels->find("summary"); summary != nullptr && summary->is_object()) {
      for (const auto& [stage, entry] : summary->as_object()) {
        if (auto minutes = count(entry.find("minutes"))) window.stage_minutes.emplace(stage, *minutes);
      }
    }
  }
  window.asleep_duration_minutes = count(log.find("minutesAsleep"));
  if (auto efficiency = number(log.find("efficiency"))) window.confidence = static_cast<float>(*efficiency / 100.0);
  window.source = "fitbit";
  return window;
}

std::vector<SleepWindow> parse_fitbit_sleep_answer(const Value& answer) {
  std::vector<SleepWindow> windows;
  const Value* logs = answer.find("sleep");
  if (logs == nullptr || !logs->is_array()) return windows;
  for (const Value& log : logs->as_array()) {
    if (auto window = parse_fitbit_sleep(log)) windows.push_back(std::move(*window));
  }
  return windows;
}

DailyActivity parse_fitbit_activity(const Value& answer, CalendarDate date) {
  DailyActivity day;
  day.date = date;
  day.source = "fitbit";
  const Value* summary = answer.find("summary");
  if (summary == nullptr) return day;
  day.steps = count(summary->find("steps"));
  day.active_energy_kcal = number(summary->find("activityCalories"));
  const std::optional<std::uint32_t> fairly = count(summary->find("fairlyActiveMinutes"));
  const std::optional<std::uint32_t> very = count(summary->find("veryActiveMinutes"));
  if (fairly && very) {
    // A sum past 32 bits counts as missing rather than wrapping.
    const std::uint64_t sum = std::uint64_t{*fairly} + *very;
    if (sum <= std::numeric_limits<std::uint32_t>::max()) day.exercise_minutes = static_cast<std::uint32_t>(sum);
  }
  day.move_minutes = count(summary->find("lightlyActiveMinutes"));
  day.resting_heart_rate_bpm = count(summary->find("restingHeartRate"));
  return day;
}

boost::asio::awaitable<HealthResult<std::vector<SleepWindow>>> fitbit_sleep(CalendarDate first, CalendarDate last) {
  std::string path = fmt::format("/1.2/user/-/sleep/date/{}/{}.json", calendar_date_text(first), calendar_date_text(last));
  HealthResult<Value> answer = co_await fitbit_get(std::move(path));
  if (!answer) co_return answer.error();
  co_return parse_fitbit_sleep_answer(answer.value());
}

boost::asio::awaitable<HealthResult<DailyActivity>> fitbit_activity(CalendarDate date) {
  std::string path = fmt::format("/1/user/-/activities/date/{}.json", calendar_date_text(date));
  HealthResult<Value> answer = co_await fitbit_get(std::move(path));
  if (!answer) co_return answer.error();
  co_return parse_fitbit_activity(answer.value(), date);
}

boost::asio::awaitable<HealthResult<Value>> fitbit_profile() {
  std::string path = "/1/user/-/profile.json";
  co_return co_await fitbit_get(std::move(path));
}

std::optional<UserTimeZone> UserTimeZone::from_profile(const Value& profile) {
  const Value* user = profile.find("user");
  if (user == nullptr) return std::nullopt;
  if (const Value* id = user->find("timezone"); id != nullptr && id->is_string() && !id->as_string().empty()) {
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id->as_string())));
    icu::UnicodeString found;
    if (zone != nullptr && zone->getID(found) != icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID) &&
        dynamic_cast<icu::BasicTimeZone*>(zone.get()) != nullptr) {
      UserTimeZone tz;
      tz.zone_id_ = id->as_string();
      return tz;
    }
  }
  if (const Value* offset = user->find("offsetFromUTCMillis"); offset != nullptr) {
    const std::optional<std::int64_t> ms = offset->get_i64();
    constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;
    if (offset->is_integer() && ms && *ms > -kDay && *ms < kDay) {
      UserTimeZone tz;
      tz.fixed_offset_ = std::chrono::milliseconds(*ms);
      return tz;
    }
  }
  return std::nullopt;
}

kiv::json::Timestamp UserTimeZone::to_utc(kiv::json::Timestamp local) const {
  if (zone_id_.empty()) return local - fixed_offset_;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_id_)));
  const auto* basic = dynamic_cast<const icu::BasicTimeZone*>(zone.get());
  if (basic == nullptr) return local;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(local.time_since_epoch());
  std::int32_t raw = 0;
  std::int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  basic->getOffsetFromLocal(static_cast<UDate>(ms.count()), UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER, raw, dst,
                            status);
  if (U_FAILURE(status)) return local;
  return local - std::chrono::milliseconds(std::int64_t{raw} + dst);
}

}  // namespace kiv::integrations
