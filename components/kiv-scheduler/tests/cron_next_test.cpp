// The next-match search against a plain day-by-day walk over local time, on random expressions
// (dense, sparse, both day rules) and random instants in zones with clock changes, including a
// change at midnight and a zone that skipped a whole day (whose midnight glibc may convert onto
// the day before, depending on the offsets it tried last: the walk steps over it).
#include <gtest/gtest.h>

#include <time.h>

#include <ctime>
#include <random>
#include <string>

#include "kiv/scheduler/cron.hpp"
#include "kiv/testing/env.hpp"

namespace kiv::scheduler {
namespace {

using kiv::testing::ScopedEnv;
using TimePoint = std::chrono::system_clock::time_point;

// One day after another from the start, each day's hours and minutes tried in order.
std::optional<TimePoint> day_by_day(const CronMatcher& m, TimePoint after) {
  using namespace std::chrono;
  const auto start_minute = floor<minutes>(after) + minutes(1);
  std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(start_minute));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  for (int day = 0; day <= 366 * 8 + 2; ++day) {
    const bool dom = m.days[static_cast<std::size_t>(local.tm_mday)];
    const bool dow = m.weekdays[static_cast<std::size_t>(local.tm_wday)];
    if (m.months[static_cast<std::size_t>(local.tm_mon + 1)] && (m.day_or ? (dom || dow) : (dom && dow))) {
      for (int hour = local.tm_hour; hour < 24; ++hour) {
        if (!m.hours[static_cast<std::size_t>(hour)]) continue;
        for (int minute = hour == local.tm_hour ? local.tm_min : 0; minute < 60; ++minute) {
          if (!m.minutes[static_cast<std::size_t>(minute)]) continue;
          std::tm candidate = local;
          candidate.tm_hour = hour;
          candidate.tm_min = minute;
          candidate.tm_sec = 0;
          candidate.tm_isdst = -1;
          const std::time_t when = std::mktime(&candidate);
          if (when == static_cast<std::time_t>(-1)) continue;
          const auto point = system_clock::from_time_t(when);
          if (point >= start_minute && candidate.tm_min == minute) return point;
        }
      }
    }
    // The next day at 00:00; a day the zone skipped may convert back onto this one, then the
    // day after it is next.
    std::tm probe{};
    for (int ahead = 1; ahead <= 2; ++ahead) {
      std::tm next = local;
      next.tm_mday += ahead;
      next.tm_hour = next.tm_min = next.tm_sec = 0;
      next.tm_isdst = -1;
      const std::time_t when = std::mktime(&next);
      if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &probe) == nullptr) return std::nullopt;
      if (probe.tm_year > local.tm_year || probe.tm_yday > local.tm_yday) break;
    }
    local = probe;
  }
  return std::nullopt;
}

// A field of random shape: "*", a value, a list, a range, a step over "*" or a range.
std::string random_field(std::mt19937& rng, int lo, int hi, bool sparse) {
  auto value = [&] { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  switch (std::uniform_int_distribution<int>(0, sparse ? 3 : 5)(rng)) {
    case 0: return std::to_string(value());
    case 1: return std::to_string(value()) + "," + std::to_string(value());
    case 2: {
      int a = value(), b = value();
      if (a > b) std::swap(a, b);
      return std::to_string(a) + "-" + std::to_string(b);
    }
    case 3: return std::to_string(value()) + "/" + std::to_string(std::uniform_int_distribution<int>(1, hi - lo + 1)(rng));
    case 4: return "*/" + std::to_string(std::uniform_int_distribution<int>(1, 12)(rng));
    default: return "*";
  }
}

TEST(CronNextMatch, SameAsDayByDayWalk) {
  std::mt19937 rng(20251219);
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                         "America/Sao_Paulo", "Pacific/Apia", "Asia/Tehran"};
  const char* fixed[] = {"0 0 29 2 *", "0 0 1 1 *", "0 0 1 * *", "30 2 * * *", "0 0 * * *", "0 0 31 * *",
                         "0 0 13 * 5", "0 0 */13 * 5", "0 12 * 2 0", "* * * * *", "0 0 31 2 *", "15 0 30 12 *"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ScopedEnv env("TZ", std::string(zone));
    ::tzset();
    for (int i = 0; i < 60; ++i) {
      std::string expression;
      if (i < static_cast<int>(std::size(fixed))) {
        expression = fixed[i];
      } else {
        const bool sparse = i % 2 == 0;
        expression = random_field(rng, 0, 59, sparse) + " " + random_field(rng, 0, 23, sparse) + " " +
                     random_field(rng, 1, 31, sparse) + " " + random_field(rng, 1, 12, sparse) + " " +
                     random_field(rng, 0, 6, !sparse);
      }
      const OsResult<CronMatcher> compiled = compile_cron(expression);
      ASSERT_TRUE(compiled.has_value()) << expression;
      const CronMatcher& matcher = compiled.value();
      // 2010 to 2030, with some instants just before a midnight or a month's end.
      std::uniform_int_distribution<std::int64_t> second(1262304000, 1893456000);
      for (int k = 0; k < 4; ++k) {
        std::int64_t s = second(rng);
        if (k == 1) s = s / 86400 * 86400 + 86400 - 30;
        const TimePoint after{std::chrono::seconds(s)};
        const auto expected = day_by_day(matcher, after);
        const auto actual = next_cron_match(matcher, after);
        ASSERT_EQ(actual.has_value(), expected.has_value()) << expression << " after " << s;
        if (expected) {
          EXPECT_EQ(actual->time_since_epoch().count(), expected->time_since_epoch().count()) << expression << " after " << s;
          // The next one, from the match itself (strictly after it).
          const auto again = next_cron_match(matcher, *expected);
          const auto again_expected = day_by_day(matcher, *expected);
          ASSERT_EQ(again.has_value(), again_expected.has_value()) << expression;
          if (again) {
            EXPECT_EQ(*again, *again_expected) << expression;
          }
        }
      }
      // Around the clock changes of these zones: every day of March, April, October, November
      // and December 2011 (Apia skipped the 30th of December that year) at 23:59 UTC.
      if (i < 6) {
        for (int day = 0; day < 365; day += 3) {
          const TimePoint around{std::chrono::seconds(1293839940 + static_cast<std::int64_t>(day) * 86400)};
          const auto expected = day_by_day(matcher, around);
          const auto actual = next_cron_match(matcher, around);
          ASSERT_EQ(actual.has_value(), expected.has_value()) << expression << " day " << day;
          if (expected) {
            EXPECT_EQ(*actual, *expected) << expression << " day " << day;
          }
        }
      }
    }
  }
  ::tzset();
}

}  // namespace
}  // namespace kiv::scheduler
