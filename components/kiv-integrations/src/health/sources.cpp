// The health operations: the HealthKit probe through `swift -e`, sleep and activity through the
// Fitbit client, workouts never.
#include "kiv/integrations/health/sources.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "kiv/base/process.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/integrations/health/fitbit.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"

namespace kiv::integrations {
namespace {

#if defined(__APPLE__)
constexpr bool kMacOsHost = true;
#else
constexpr bool kMacOsHost = false;
#endif

// Why sleep and activity are unavailable without a Fitbit token, here.
std::string no_token_reason() {
  return std::string(kMacOsHost ? kHealthNoDataReason : kHealthNeedsFitbitToken);
}

HealthStatus status(bool available, std::optional<std::string> reason) {
  HealthStatus s;
  s.available = available;
  s.backend = "healthkit";
  s.reason = std::move(reason);
  s.paired = available;
  s.guidance = std::string(kHealthGuidance);
  return s;
}

Availability fitbit_failure(const HealthError& error) { return Availability{false, "fitbit", error.text()}; }

Availability fitbit_answer() { return Availability{true, "fitbit", std::nullopt}; }

CalendarDate utc_date(kiv::json::Timestamp t) {
  return CalendarDate{std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t))};
}

}  // namespace

Availability healthkit_unavailable(std::string reason) { return Availability{false, "healthkit", std::move(reason)}; }

HealthStatus probe_healthkit_status(const kiv::base::CancellationToken* cancel) {
  const std::optional<std::filesystem::path> swift = swift_path();
  if (!swift) return status(false, std::string(kHealthKitOnlyOnMacOs));
  kiv::base::ProcessSpec spec;
  spec.program = swift->string();
  spec.args = {"-e", std::string(kHealthKitProbeScript)};
  spec.stdin_mode = kiv::base::Stdio::null;
  std::optional<kiv::base::ProcessResult> run;
  try {
    run = run_child(spec, cancel);
  } catch (const kiv::base::ProcessError&) {
    run.reset();
  }
  const bool available = run && run->exit_code == 0 &&
                         kiv::base::utf8::trim_white_space(kiv::base::utf8::lossy(run->stdout_data)) == "true";
  if (available) return status(true, std::nullopt);
  return status(false, std::string(kHealthProbeFailedReason));
}

boost::asio::awaitable<SleepListing> read_sleep(kiv::json::Timestamp start, kiv::json::Timestamp end) {
  std::optional<std::string> token = co_await fitbit_token();
  if (!token) co_return SleepListing{healthkit_unavailable(no_token_reason()), {}};
  HealthResult<std::vector<SleepWindow>> windows = co_await fitbit_sleep(utc_date(start), utc_date(end));
  if (!windows) co_return SleepListing{fitbit_failure(windows.error()), {}};
  SleepListing listing{fitbit_answer(), std::move(windows).value()};
  if (listing.windows.empty()) co_return listing;
  // Fitbit writes the logs in the user's local time.
  HealthResult<kiv::json::Value> profile = co_await fitbit_profile();
  std::optional<UserTimeZone> zone;
  std::string why;
  if (!profile) {
    why = profile.error().text();
  } else if (!(zone = UserTimeZone::from_profile(profile.value()))) {
    why = "the profile names no time zone";
  }
  if (!zone) {
    listing.reason = "sleep times are the user's local times as Fitbit wrote them, not converted to UTC: " + why;
    co_return listing;
  }
  for (SleepWindow& w : listing.windows) {
    w.start = zone->to_utc(w.start);
    w.end = zone->to_utc(w.end);
  }
  co_return listing;
}

boost::asio::awaitable<ActivityListing> read_activity(CalendarDate first, CalendarDate last) {
  std::optional<std::string> token = co_await fitbit_token();
  if (!token) co_return ActivityListing{healthkit_unavailable(no_token_reason()), {}};
  ActivityListing listing{fitbit_answer(), {}};
  std::chrono::sys_days day(first.ymd);
  const std::chrono::sys_days end(last.ymd);
  for (std::size_t taken = 0; day <= end && taken < kMaxActivityDays; ++taken, day += std::chrono::days(1)) {
    HealthResult<DailyActivity> record = co_await fitbit_activity(CalendarDate{std::chrono::year_month_day(day)});
    if (!record) co_return ActivityListing{fitbit_failure(record.error()), {}};
    listing.days.push_back(std::move(record).value());
  }
  co_return listing;
}

WorkoutListing read_workouts() {
  return WorkoutListing{healthkit_unavailable(std::string(kMacOsHost ? kHealthNoDataReason : kHealthKitOnlyOnMacOs)), {}};
}

}  // namespace kiv::integrations
