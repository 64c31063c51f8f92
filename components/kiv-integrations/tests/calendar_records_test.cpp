/*
 * Feeds JSON texts to the readers of the calendar and contact records and compares what is written
 * back, or the error text, with what is expected. A record row pairs a text with outcome_of for
 * one type and expect_reads does the comparing, so a new case is one more row. The date tests go
 * below that layer and call parse_date_time and the two text functions directly; the parser's
 * messages turn up again in the event rows. The tests share no state beyond the two constant event
 * texts.
 */
#include <gtest/gtest.h>

#include "kiv/integrations/records/calendar_records.hpp"
#include "kiv/integrations/records/date_time.hpp"
#include "read_cases.hpp"

namespace kiv::integrations {
namespace calendar_records_test {

using testing::expect_reads;
using testing::outcome_of;

// The five fields that are enough for an event in object form. The text is also spliced whole into
// a mutation result below, so it has to stay a complete JSON object.
constexpr const char* kEventMinimal =
    R"({"id":"e","calendar_id":"c","title":"t","start":"2024-05-01T09:00:00Z","end":"2024-05-01T10:00:00Z"})";
// Keys are written in alphabetical order and absent fields get defaults: all_day false, attendees
// empty, location and notes null. An absent status leaves no key at all.
constexpr const char* kEventMinimalWritten =
    R"({"all_day":false,"attendees":[],"calendar_id":"c","end":"2024-05-01T10:00:00Z","id":"e",)"
    R"("location":null,"notes":null,"start":"2024-05-01T09:00:00Z","title":"t"})";

// Records are also accepted as arrays, by position. The eight-element event ends at notes and
// still reads, because attendees and status, the two that follow, may be left off.
TEST(CalendarRecords, ReadAndWritten) {
  // The third row ends at 11:00 +02:00, which is 09:00Z and half a second before its start:
  // reading does not check the order of the two instants. The unknown attendee key x is dropped
  // without an error. The c_str() pointers in the mutation row point into temporaries that last
  // until this whole call expression ends, so they must be used up within it.
  expect_reads({
      {&outcome_of<CalendarEvent>, kEventMinimal, kEventMinimalWritten},
      {&outcome_of<CalendarEvent>, R"(["e","c","t","2024-05-01T09:00:00Z","2024-05-01T10:00:00Z",false,null,null])",
       kEventMinimalWritten},
      {&outcome_of<CalendarEvent>,
       R"({"id":"e","calendar_id":"c","title":"","start":"2024-05-01T09:00:00.5Z","end":"2024-05-01 11:00:00 +02:00",)"
       R"("all_day":true,"location":"Room","attendees":[{},[],["N","n@x","accepted","chair",true]],"status":"confirmed"})",
       R"({"all_day":true,"attendees":[{"is_current_user":false},{"is_current_user":false},)"
       R"({"email":"n@x","is_current_user":true,"name":"N","role":"chair","status":"accepted"}],)"
       R"("calendar_id":"c","end":"2024-05-01T09:00:00Z","id":"e","location":"Room","notes":null,)"
       R"("start":"2024-05-01T09:00:00.500Z","status":"confirmed","title":""})"},
      {&outcome_of<Attendee>, R"({"email":"a@b","x":1})", R"({"email":"a@b","is_current_user":false})"},
      {&outcome_of<Attendee>, R"(["A"])", R"({"is_current_user":false,"name":"A"})"},
      {&outcome_of<Calendar>, R"({"id":"c","title":"Home","color":"#FF0000","writable":true})",
       R"({"color":"#FF0000","id":"c","source":null,"title":"Home","writable":true})"},
      {&outcome_of<EventMutationResult>, R"({"ok":false})", R"({"event":null,"ok":false,"reason":null})"},
      {&outcome_of<EventMutationResult>, "[true]", R"({"event":null,"ok":true,"reason":null})"},
      {&outcome_of<EventMutationResult>, R"([false,null,"not found"])",
       R"({"event":null,"ok":false,"reason":"not found"})"},
      {&outcome_of<EventMutationResult>, std::string(R"({"ok":true,"event":)").append(kEventMinimal).append("}").c_str(),
       (std::string(R"({"event":)") + kEventMinimalWritten + R"(,"ok":true,"reason":null})").c_str()},
      {&outcome_of<AuthStatus>, R"({"status":"whatever a newer system says"})",
       R"({"status":"whatever a newer system says"})"},
      {&outcome_of<Container>, R"(["c","iCloud"])", "error: invalid length 2, expected struct Container with 3 elements"},
      {&outcome_of<Container>, R"({"id":"c","name":"iCloud"})", R"({"id":"c","name":"iCloud","source":null})"},
      {&outcome_of<Contact>, R"({"id":"p","display_name":"P"})",
       R"({"container_id":null,"display_name":"P","emails":[],"id":"p","organization":null,"phone_numbers":[]})"},
      {&outcome_of<Contact>, R"(["p",null,"P",["a@b"],["+1"],"Org"])",
       R"({"container_id":null,"display_name":"P","emails":["a@b"],"id":"p","organization":"Org","phone_numbers":["+1"]})"},
  });
}

// Of two problems the earlier field is reported: a text lacking both title and end names title,
// and a bad end comes before the null attendees. Null is not the same as absent here, since a list
// left out reads as empty but a null one is refused.
TEST(CalendarRecords, ReadingErrors) {
  // For an array, the invalid length is the index, from 0, of the first element that had to be
  // there, not the count given. Five event elements give 6: all_day at index 5 falls back to its
  // default, location at index 6 does not. Three contact elements give 5 in the same way.
  expect_reads({
      {&outcome_of<CalendarEvent>, R"({"id":"e","calendar_id":"c","title":"t","start":"2024-05-01T09:00:00Z"})",
       "error: missing field `end`"},
      {&outcome_of<CalendarEvent>, R"({"id":"e","calendar_id":"c","start":"2024-05-01T09:00:00Z"})",
       "error: missing field `title`"},
      {&outcome_of<CalendarEvent>,
       R"({"id":"e","calendar_id":"c","title":"t","start":null,"end":"2024-05-01T09:00:00Z"})",
       "error: invalid type: null, expected an RFC 3339 formatted date and time string"},
      {&outcome_of<CalendarEvent>,
       R"({"id":"e","calendar_id":"c","title":"t","start":"2024-05-01T09:00:00","end":"2024-05-01T09:00:00Z"})",
       "error: premature end of input"},
      {&outcome_of<CalendarEvent>,
       R"({"id":"e","calendar_id":"c","title":"t","start":"2024-05-01T09:00:00Z","end":"x","attendees":null})",
       "error: input contains invalid characters"},
      {&outcome_of<CalendarEvent>,
       R"({"id":"e","calendar_id":"c","title":"t","start":"2024-05-01T09:00:00Z","end":"2024-05-01T09:00:00Z","attendees":null})",
       "error: invalid type: null, expected a sequence"},
      {&outcome_of<CalendarEvent>, R"(["e","c","t","2024-05-01T09:00:00Z","2024-05-01T10:00:00Z"])",
       "error: invalid length 6, expected struct Event with 10 elements"},
      {&outcome_of<CalendarEvent>, "7", "error: invalid type: integer `7`, expected struct Event"},
      {&outcome_of<Attendee>, R"(["A",null,null,null,false,1])", "error: trailing characters"},
      {&outcome_of<Calendar>, R"({"id":"c","title":"Home"})", "error: missing field `writable`"},
      {&outcome_of<EventMutationResult>, R"({"event":null})", "error: missing field `ok`"},
      {&outcome_of<EventMutationResult>, R"({"ok":true,"event":[]})",
       "error: invalid length 0, expected struct Event with 10 elements"},
      {&outcome_of<AuthStatus>, "[]", "error: invalid length 0, expected struct AuthStatus with 1 element"},
      {&outcome_of<AuthStatus>, R"({"status":1})", "error: invalid type: integer `1`, expected a string"},
      {&outcome_of<Contact>, R"({"id":"p","display_name":"P","emails":null})",
       "error: invalid type: null, expected a sequence"},
      {&outcome_of<Contact>, R"(["p",null,"P"])", "error: invalid length 5, expected struct Contact with 6 elements"},
  });
}

TEST(DateTime, EquivalentSpellingsAndRefusals) {
  const kiv::json::Timestamp nine = parse_date_time("2024-05-01T09:00:00Z");
  // These texts all name one instant. For the last, 08:59 on the 2nd less 23:59 is 09:00 on the
  // 1st. The bytes E2 88 92 are the Unicode minus sign in UTF-8; the literal is split after them
  // because the hex escape would otherwise take in the digits 01 that follow.
  for (const char* text : {"2024-05-01t09:00:00z", "2024-05-01 09:00:00 UTC", "2024-05-01T09:00:00uTc",
                           "2024-05-01T11:00:00+02:00", "2024-05-01T11:00:00+0200", "2024-05-01T11:00:00 +02 00",
                           "2024-05-01T07:30:00\xE2\x88\x92"
                           "01:30",
                           "2024-05-01T07:30:00-01:30", "2024-05-01T09:00:00.000000000000Z ",
                           "2024-05-02T08:59:00+23:59"}) {
    EXPECT_EQ(parse_date_time(text), nine) << text;
  }
  // The message tells a text that stops too early from one with a wrong character: 09:00 ends
  // where the seconds are due, 09:00Z has a Z in that place. Offset minutes of 60 count as wrong
  // characters, but offset hours of 24 as out of range, like month 13.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"2024-05-01T09:00:00", "premature end of input"},
      {"2024-05-01T09:00Z", "input contains invalid characters"},
      {"2024-05-01T09:00", "premature end of input"},
      {"x", "input contains invalid characters"},
      {"2024-05-01T09:00:00+02", "premature end of input"},
      {"2024-05-01T09:00:00+02:60", "input contains invalid characters"},
      {"2024-05-01T09:00:00+24:00", "input is out of range"},
      {"2024-05-01X09:00:00Z", "input contains invalid characters"},
      {"2024-05-01T09:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T09:00:00Zx", "trailing input"},
      {"2024-13-01T09:00:00Z", "input is out of range"},
  };
  for (const auto& c : refused) {
    try {
      (void)parse_date_time(c.text);
      // Reached when the text was accepted; without this line such a row would pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(DateTime, RenderingsForPythonAndTheHelper) {
  using std::chrono::nanoseconds;
  const kiv::json::Timestamp base = parse_date_time("2024-05-01T09:00:00Z");
  // A fraction takes no digits, three, six or nine, the fewest that keep the value: 500 ms gives
  // .500 and 1 µs gives .000001. In the last row 1,500,000,001 ns carries one second over and
  // needs nine digits for the rest.
  const struct {
    nanoseconds past;
    const char* python;
    const char* helper;
  } cases[] = {
      {nanoseconds(0), "2024-05-01T09:00:00Z", "2024-05-01T09:00:00+00:00"},
      {nanoseconds(500'000'000), "2024-05-01T09:00:00.500Z", "2024-05-01T09:00:00.500+00:00"},
      {nanoseconds(1'000), "2024-05-01T09:00:00.000001Z", "2024-05-01T09:00:00.000001+00:00"},
      {nanoseconds(1'500'000'001), "2024-05-01T09:00:01.500000001Z", "2024-05-01T09:00:01.500000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_time_text(base + c.past), c.python);
    EXPECT_EQ(helper_range_text(base + c.past), c.helper);
    // Reading the text back must give the same instant to the nanosecond, so the writer may not
    // round.
    EXPECT_EQ(parse_date_time(c.python), base + c.past);
  }
}

}  // namespace
}  // namespace kiv::integrations
