// The health records: sleep windows, days of activity, workouts and the HealthKit status,
// and `HealthError`, the error of the health backends.
//
// Every field is always written; an absent value as null. Instants are written in UTC with
// "Z" (date_time.hpp), calendar dates as "YYYY-MM-DD", 32-bit floats widened to double
// (0.8 is written 0.800000011920929), numbers that are not finite as null. The list results
// (sleep windows, days, workouts) are in results.hpp.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/integrations/records/errors.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::integrations {

// A day of the calendar, written as "YYYY-MM-DD".
struct CalendarDate {
  std::chrono::year_month_day ymd;
  bool operator==(const CalendarDate&) const = default;
};
// Read from a JSON string as parse_calendar_date reads it; written as calendar_date_text.
void kiv_json_read(kiv::json::Reader& r, CalendarDate& date);
void kiv_json_write(kiv::json::Writer& w, const CalendarDate& date);

// "2024-03-01"; years outside 0..9999 carry their sign and at least four digits.
std::string calendar_date_text(CalendarDate date);
// Exactly "YYYY-MM-DD" naming a real day; else kiv::json::Error (no position) with "premature
// end of input", "input contains invalid characters", "trailing input" or "input is out of range".
CalendarDate parse_calendar_date(std::string_view text);

// One sleep period.
struct SleepWindow {
  kiv::json::Timestamp start;
  kiv::json::Timestamp end;
  std::optional<std::uint32_t> asleep_duration_minutes;
  std::map<std::string, std::uint32_t> stage_minutes;  // per stage name; {} when none is known
  std::optional<float> confidence;                     // efficiency as a ratio
  std::string source;                                  // producing backend: "fitbit"
  bool operator==(const SleepWindow&) const = default;
};
KIV_JSON_DECLARE(SleepWindow);

// One calendar day of activity.
struct DailyActivity {
  CalendarDate date;
  std::optional<std::uint32_t> steps;
  std::optional<double> active_energy_kcal;
  std::optional<double> resting_energy_kcal;
  std::optional<std::uint32_t> standing_minutes;
  std::optional<std::uint32_t> exercise_minutes;
  std::optional<std::uint32_t> move_minutes;
  std::optional<std::uint32_t> resting_heart_rate_bpm;
  std::optional<float> hrv_ms;
  std::string source;
  bool operator==(const DailyActivity&) const = default;
};
KIV_JSON_DECLARE(DailyActivity);

// One workout.
struct Workout {
  std::string id;
  std::string activity_type;
  kiv::json::Timestamp start;
  kiv::json::Timestamp end;
  std::optional<double> distance_meters;
  std::optional<double> active_energy_kcal;
  std::optional<std::uint32_t> avg_heart_rate_bpm;
  std::optional<std::uint32_t> max_heart_rate_bpm;
  std::string source;
  bool operator==(const Workout&) const = default;
};
KIV_JSON_DECLARE(Workout);

// The answer of the health status: the envelope's three members, then whether health data
// is available in this session (`paired`, equal to `available`) and fixed advice.
struct HealthStatus {
  bool available = false;
  std::string backend = "healthkit";
  std::optional<std::string> reason;
  bool paired = false;
  std::optional<std::string> guidance;
  bool operator==(const HealthStatus&) const = default;
};
KIV_JSON_DECLARE(HealthStatus);

// The error of a health backend. Its text is the template of its kind with the detail in
// place; its code names the kind in the bridges' error object.
struct HealthError {
  // unavailable: "health backend not available: {}"; backend: "health backend error: {}";
  // not_implemented: "not yet implemented: {}".
  using Kind = FailureKind;
  Kind kind = Kind::backend;
  std::string detail;

  static HealthError unavailable(std::string detail) { return {Kind::unavailable, std::move(detail)}; }
  static HealthError backend(std::string detail) { return {Kind::backend, std::move(detail)}; }
  static HealthError not_implemented(std::string_view what) { return {Kind::not_implemented, std::string(what)}; }

  std::string text() const;
  std::string_view code() const noexcept { return failure_code(kind); }
  bool operator==(const HealthError&) const = default;
};

// The compact text {"code":...,"message":...} the health bridges fail with.
std::string health_error_json(const HealthError& error);

}  // namespace kiv::integrations
