// Descriptions of the health records; texts and codes of the health errors.
#include "kiv/integrations/health/records.hpp"

#include <cstdio>

#include "kiv/integrations/records/date_time.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::integrations {

void kiv_json_read(kiv::json::Reader& r, CalendarDate& date) {
  const std::string text = r.read_string("a date");
  try {
    date = parse_calendar_date(text);
  } catch (const kiv::json::Error& e) {
    r.fail(e.message());
  }
}

void kiv_json_write(kiv::json::Writer& w, const CalendarDate& date) { w.string(calendar_date_text(date)); }

std::string calendar_date_text(CalendarDate date) {
  const int year = static_cast<int>(date.ymd.year());
  char buf[32];
  const char* format = year >= 0 && year <= 9999 ? "%04d-%02u-%02u" : "%+05d-%02u-%02u";
  std::snprintf(buf, sizeof buf, format, year, static_cast<unsigned>(date.ymd.month()),
                static_cast<unsigned>(date.ymd.day()));
  return buf;
}

CalendarDate parse_calendar_date(std::string_view text) {
  int parts[3] = {0, 0, 0};
  const std::size_t widths[3] = {4, 2, 2};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= text.size()) throw kiv::json::Error("premature end of input");
      if (text[i++] != '-') throw kiv::json::Error("input contains invalid characters");
    }
    for (std::size_t n = 0; n < widths[k]; ++n, ++i) {
      if (i >= text.size()) throw kiv::json::Error("premature end of input");
      if (text[i] < '0' || text[i] > '9') throw kiv::json::Error("input contains invalid characters");
      parts[k] = parts[k] * 10 + (text[i] - '0');
    }
  }
  if (i != text.size()) throw kiv::json::Error("trailing input");
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                       std::chrono::month(static_cast<unsigned>(parts[1])),
                                       std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!ymd.ok()) throw kiv::json::Error("input is out of range");
  return CalendarDate{ymd};
}

KIV_JSON_DEFINE(SleepWindow, "SleepWindow",
                field("start", &SleepWindow::start).with(&read_date_time, &write_date_time),
                field("end", &SleepWindow::end).with(&read_date_time, &write_date_time),
                field("asleep_duration_minutes", &SleepWindow::asleep_duration_minutes),
                field("stage_minutes", &SleepWindow::stage_minutes).or_default(),
                field("confidence", &SleepWindow::confidence),
                field("source", &SleepWindow::source));

KIV_JSON_DEFINE(DailyActivity, "DailyActivity",
                field("date", &DailyActivity::date),
                field("steps", &DailyActivity::steps),
                field("active_energy_kcal", &DailyActivity::active_energy_kcal),
                field("resting_energy_kcal", &DailyActivity::resting_energy_kcal),
                field("standing_minutes", &DailyActivity::standing_minutes),
                field("exercise_minutes", &DailyActivity::exercise_minutes),
                field("move_minutes", &DailyActivity::move_minutes),
                field("resting_heart_rate_bpm", &DailyActivity::resting_heart_rate_bpm),
                field("hrv_ms", &DailyActivity::hrv_ms),
                field("source", &DailyActivity::source));

KIV_JSON_DEFINE(Workout, "Workout",
                field("id", &Workout::id),
                field("activity_type", &Workout::activity_type),
                field("start", &Workout::start).with(&read_date_time, &write_date_time),
                field("end", &Workout::end).with(&read_date_time, &write_date_time),
                field("distance_meters", &Workout::distance_meters),
                field("active_energy_kcal", &Workout::active_energy_kcal),
                field("avg_heart_rate_bpm", &Workout::avg_heart_rate_bpm),
                field("max_heart_rate_bpm", &Workout::max_heart_rate_bpm),
                field("source", &Workout::source));

KIV_JSON_DEFINE(HealthStatus, "HealthStatus",
                field("available", &HealthStatus::available),
                field("backend", &HealthStatus::backend),
                field("reason", &HealthStatus::reason),
                field("paired", &HealthStatus::paired),
                field("guidance", &HealthStatus::guidance));

std::string HealthError::text() const {
  switch (kind) {
    case Kind::unavailable:
      return "health backend not available: " + detail;
    case Kind::backend:
      return "health backend error: " + detail;
    case Kind::not_implemented:
      return "not yet implemented: " + detail;
  }
  return detail;
}

std::string health_error_json(const HealthError& error) { return failure_json(error.kind, error.text()); }

}  // namespace kiv::integrations
