// The four health operations: where health data comes from. They never fail; every outcome,
// a failure of the Fitbit client included, is an envelope or a status.
//
// probe_healthkit_status: runs `swift -e` with the one-line HealthKit script (swift by the program
// rule: KIV_SWIFT_BIN as given, else on macOS PATH, else /usr/bin/swift; elsewhere only through
// the setting), stdin the null device, output captured, environment and working directory
// inherited, no time limit. Available (and paired) only when the child started, exited with 0 and
// printed "true" (lossy UTF-8, trimmed; case counts); otherwise the probe-failed reason. Without
// swift (another platform, no setting): "HealthKit is available only on macOS". Guidance always.
// With `cancel`, a cancelled token kills the child's group and reaps it (a failed probe).
//
// read_sleep / read_activity: without a configured Fitbit token, unavailable from "healthkit"
// with the no-data reason (on other platforms: the reason that they need KIV_FITBIT_TOKEN).
// With one, from "fitbit":
// - sleep: the UTC dates of the two instants (in the given order, unchecked) in one request. The
//   logs' local times are converted to UTC by the user's time zone from the profile, read once
//   when there is a window; when it cannot be read the times stay as written, and `reason` says
//   so (the answer stays available).
// - activity: first after last gives available and no days, nothing sent. Otherwise one request
//   per day from first, at most 92 days (a longer range is cut), one after the other; the first
//   failure ends the walk and drops the days read before it.
// - a client failure: available false, backend "fitbit", reason its whole text, empty list.
// read_workouts: always unavailable from "healthkit" (workouts are never read).
//
// Nothing is kept between calls. The probe blocks the calling thread; sleep and activity are
// coroutines whose requests stop when the awaiting task is cancelled.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/integrations/health/records.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::integrations {

inline constexpr std::string_view kHealthNoDataReason = "HealthKit data is not available in this macOS user session.";
inline constexpr std::string_view kHealthProbeFailedReason =
    "HealthKit is present, but health data is not available in this macOS user session.";
inline constexpr std::string_view kHealthGuidance =
    "macOS HealthKit requires the host app to ship the com.apple.developer.healthkit entitlement and request "
    "per-type authorization via `kiv permissions request health_read`. Data appears on Mac only when an "
    "iPhone/Apple Watch pair is iCloud-syncing HealthKit.";
inline constexpr std::string_view kHealthKitProbeScript =
    R"(import HealthKit; print(HKHealthStore.isHealthDataAvailable() ? "true" : "false"))";
// The answers where HealthKit does not exist.
inline constexpr std::string_view kHealthKitOnlyOnMacOs = "HealthKit is available only on macOS";
inline constexpr std::string_view kHealthNeedsFitbitToken =
    "HealthKit is available only on macOS; on this platform sleep and activity need KIV_FITBIT_TOKEN "
    "(a Fitbit Web API token)";
// The most days one activity read covers.
inline constexpr std::size_t kMaxActivityDays = 92;

// available false, backend "healthkit", the reason.
Availability healthkit_unavailable(std::string reason);

HealthStatus probe_healthkit_status(const kiv::base::CancellationToken* cancel = nullptr);
boost::asio::awaitable<SleepListing> read_sleep(kiv::json::Timestamp start, kiv::json::Timestamp end);
boost::asio::awaitable<ActivityListing> read_activity(CalendarDate first, CalendarDate last);
WorkoutListing read_workouts();

}  // namespace kiv::integrations
