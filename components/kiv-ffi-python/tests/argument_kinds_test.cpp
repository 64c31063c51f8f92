// Date-time and day texts as the bodies convert them: UTC instants and days, or ValueError
// "parse {role}: {message}".
#include "argument_kinds.hpp"

#include <gtest/gtest.h>

#include "kiv/ffi_python/frame.hpp"

namespace kiv::ffi_python::body {
namespace {

// Only an EntryError is turned into text, so an exception of another type escapes and fails the
// test. A conversion that succeeds gives "(no error)", which matches none of the expected
// messages.
std::string refusal(auto convert) {
  try {
    convert();
  } catch (const EntryError& e) {
    EXPECT_EQ(e.kind(), PyErrorKind::value_error);
    return e.what();
  }
  return "(no error)";
}

TEST(ArgumentKinds, DateTimeTexts) {
  // The offset is subtracted: 08:00 at +01:00 is 07:00 UTC.
  EXPECT_EQ(date_time_argument("start", "2024-05-01 08:00:00+01:00"), kiv::json::parse_rfc3339("2024-05-01T07:00:00Z"));
  // A lower-case t separates date and time as well as T does, and .250 and .25 are the same
  // fraction.
  EXPECT_EQ(date_time_argument("end", "2024-05-01t09:00:00.250Z"), kiv::json::parse_rfc3339("2024-05-01T09:00:00.25Z"));
  EXPECT_EQ(refusal([] { (void)date_time_argument("start", "2024-05-01"); }), "parse start: premature end of input");
  EXPECT_EQ(refusal([] { (void)date_time_argument("end", "2024-05-01T09:00:00Zx"); }), "parse end: trailing input");
  EXPECT_EQ(refusal([] { (void)date_time_argument("end", "2024-05-01X09:00:00Z"); }),
            "parse end: input contains invalid characters");
}

TEST(ArgumentKinds, DayTexts) {
  EXPECT_EQ(kiv::integrations::calendar_date_text(day_argument("start", "2025-03-05")), "2025-03-05");
  EXPECT_EQ(refusal([] { (void)day_argument("end", "2025/03/05"); }), "parse end: input contains invalid characters");
  // The shape is right but February 2025 has 28 days, so the refusal names the range, not the
  // characters.
  EXPECT_EQ(refusal([] { (void)day_argument("start", "2025-02-30"); }), "parse start: input is out of range");
}

}  // namespace
}  // namespace kiv::ffi_python::body
