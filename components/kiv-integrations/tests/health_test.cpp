/*
 * Pins down the exact text that health records, calendar dates and platform errors take when they
 * are written out. The records test builds values by hand and compares their JSON as whole
 * strings, so key order, null members and number formatting are all part of what is checked. The
 * date test goes both ways, from a date to text and from text to a date or a refusal with a given
 * message. The error test compares the plain text and the JSON object of the same error. The tests
 * share no state and start no program, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/integrations/health/records.hpp"
#include "kiv/integrations/records/date_time.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/integrations/records/results.hpp"

namespace kiv::integrations {
namespace health_test {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

TEST(HealthRecords, WrittenForms) {
  const kiv::json::Timestamp start = parse_date_time("2024-03-01T23:10:30Z");
  const kiv::json::Timestamp end = parse_date_time("2024-03-02T06:40:00.25Z");
  // JSON has no way to write NaN, so the workout below uses this as its distance to show that it
  // comes out as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // Leaves every optional reading unset. They must still appear as null, so a reader of the JSON
  // always finds the same ten keys.
  DailyActivity bare;
  bare.date = CalendarDate{{year(2025), month(3), day(5)}};
  bare.source = "fitbit";
  EXPECT_EQ(integration_json(bare),
            R"({"active_energy_kcal":null,"date":"2025-03-05","exercise_minutes":null,"hrv_ms":null,)"
            R"("move_minutes":null,"resting_energy_kcal":null,"resting_heart_rate_bpm":null,"source":"fitbit",)"
            R"("standing_minutes":null,"steps":null})");

  DailyActivity full = bare;
  full.steps = 4200;
  full.active_energy_kcal = 310.5;
  // Infinity is not a JSON number either and has to end up as null, just like a reading that was
  // never set.
  full.resting_energy_kcal = std::numeric_limits<double>::infinity();
  // The field holds a float. The float nearest to 0.8 widens to the double 0.800000011920929, and
  // that is what gets written, not 0.8.
  full.hrv_ms = 0.8f;
  EXPECT_EQ(integration_value(full)["hrv_ms"], kiv::json::Value(0.800000011920929));
  EXPECT_TRUE(integration_value(full)["resting_energy_kcal"].is_null());
  EXPECT_EQ(integration_value(full)["steps"], kiv::json::Value(4200));

  // An empty stage map is written as {} and not as null, unlike an unset optional. The start has
  // whole seconds and gets no fraction, while .25 of a second is padded to three digits, .250.
  EXPECT_EQ(integration_json(SleepWindow{start, end, 400, {}, 0.8f, "fitbit"}),
            R"({"asleep_duration_minutes":400,"confidence":0.800000011920929,"end":"2024-03-02T06:40:00.250Z",)"
            R"("source":"fitbit","stage_minutes":{},"start":"2024-03-01T23:10:30Z"})");
  EXPECT_EQ(integration_value(SleepWindow{start, end, {}, {{"rem", 90}, {"deep", 60}}, {}, "fitbit"})["stage_minutes"],
            kiv::json::parse(R"({"deep":60,"rem":90})"));

  // The energy 12.0 keeps its decimal point while the heart rate 150 is written as an integer, so
  // the two number types stay apart in the text.
  EXPECT_EQ(integration_json(Workout{"w", "run", start, end, nan, 12.0, 150, {}, "fitbit"}),
            R"({"active_energy_kcal":12.0,"activity_type":"run","avg_heart_rate_bpm":150,"distance_meters":null,)"
            R"("end":"2024-03-02T06:40:00.250Z","id":"w","max_heart_rate_bpm":null,"source":"fitbit",)"
            R"("start":"2024-03-01T23:10:30Z"})");

  EXPECT_EQ(integration_json(HealthStatus{false, "healthkit", "HealthKit is not available on this platform", false,
                                          "Grant access in the Health app."}),
            R"({"available":false,"backend":"healthkit","guidance":"Grant access in the Health app.","paired":false,)"
            R"("reason":"HealthKit is not available on this platform"})");

  // The inner braces fill the part the listings share: available, backend and reason. In the JSON
  // these stand beside the list itself, not in an object of their own.
  EXPECT_EQ(integration_json(SleepListing{{false, "fitbit", "health backend not available: no KIV_FITBIT_TOKEN"}, {}}),
            R"({"available":false,"backend":"fitbit","reason":"health backend not available: no KIV_FITBIT_TOKEN","windows":[]})");
  // The expected text embeds the JSON of the single record, so a day inside a listing must be
  // written exactly as it is alone.
  EXPECT_EQ(integration_json(ActivityListing{{true, "fitbit", {}}, {bare}}),
            "{\"available\":true,\"backend\":\"fitbit\",\"days\":[" + integration_json(bare) + "],\"reason\":null}");
  EXPECT_EQ(integration_json(WorkoutListing{{true, "healthkit", {}}, {}}),
            R"({"available":true,"backend":"healthkit","reason":null,"workouts":[]})");
}

TEST(HealthRecords, CalendarDates) {
  EXPECT_EQ(calendar_date_text(CalendarDate{{year(2024), month(3), day(1)}}), "2024-03-01");
  // A negative year keeps four digits after its sign, so -1 becomes -0001.
  EXPECT_EQ(calendar_date_text(CalendarDate{{year(-1), month(1), day(2)}}), "-0001-01-02");
  EXPECT_EQ(parse_calendar_date("2024-02-29"), (CalendarDate{{year(2024), month(2), day(29)}}));
  // Each row fails for a different reason. 2023 is no leap year and there is no month 13, so those
  // are range errors; in 2024-3-01 a dash stands where the second month digit belongs; the T is
  // left over after a complete date.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"2023-02-29", "input is out of range"},    {"2024-13-01", "input is out of range"},
      {"2024-3-01", "input contains invalid characters"}, {"2024/03/01", "input contains invalid characters"},
      {"2024-03-01T", "trailing input"},          {"", "premature end of input"},
      {"2024-03", "premature end of input"},
  };
  for (const auto& c : refused) {
    try {
      (void)parse_calendar_date(c.text);
      // Reached only when the text was accepted. Without this line a parser that refuses nothing
      // would pass the test.
      ADD_FAILURE() << c.text;
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(PlatformErrors, TextsAndBridgeObjects) {
  // Each row makes the same error twice, once for its text and once for its JSON, whose message
  // must repeat that text in full. The prefix depends on the error type for unavailable and
  // backend, but both types share "not yet implemented". The row with quotes shows that they are
  // escaped in the JSON only.
  const struct {
    std::string text;
    std::string json;
    std::string expected_text;
    std::string expected_json;
  } cases[] = {
      {IntegrationError::unavailable("Notes is available only on macOS").text(),
       integration_error_json(IntegrationError::unavailable("Notes is available only on macOS")),
       "backend not available: Notes is available only on macOS",
       R"({"code":"unavailable","message":"backend not available: Notes is available only on macOS"})"},
      {IntegrationError::backend("osascript failed: \"x\"").text(),
       integration_error_json(IntegrationError::backend("osascript failed: \"x\"")),
       "integration backend error: osascript failed: \"x\"",
       R"({"code":"backend","message":"integration backend error: osascript failed: \"x\""})"},
      {IntegrationError::not_implemented("calendar on Linux").text(),
       integration_error_json(IntegrationError::not_implemented("calendar on Linux")),
       "not yet implemented: calendar on Linux",
       R"({"code":"not_implemented","message":"not yet implemented: calendar on Linux"})"},
      {HealthError::unavailable("no KIV_FITBIT_TOKEN").text(),
       health_error_json(HealthError::unavailable("no KIV_FITBIT_TOKEN")),
       "health backend not available: no KIV_FITBIT_TOKEN",
       R"({"code":"unavailable","message":"health backend not available: no KIV_FITBIT_TOKEN"})"},
      {HealthError::backend("HTTP 500").text(), health_error_json(HealthError::backend("HTTP 500")),
       "health backend error: HTTP 500", R"({"code":"backend","message":"health backend error: HTTP 500"})"},
      {HealthError::not_implemented("workouts").text(), health_error_json(HealthError::not_implemented("workouts")),
       "not yet implemented: workouts", R"({"code":"not_implemented","message":"not yet implemented: workouts"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected_text);
    EXPECT_EQ(c.json, c.expected_json);
  }
}

}  // namespace
}  // namespace kiv::integrations
