#include <gtest/gtest.h>

#include <string>

#include "kiv/integrations/records.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::integrations {
namespace records_test {

using kiv::json::read;
using kiv::json::write;
using kiv::testing::text_error;

TEST(MailSendRequest, ReadAndWritten) {
  const auto r = read<mail::SendRequest>(R"({"account_id":"","to":[],"subject":"s","body":"b","X":1})");
  EXPECT_TRUE(r.cc.empty() && r.bcc.empty() && r.to.empty());
  EXPECT_EQ(write(r), R"({"account_id":"","to":[],"cc":[],"bcc":[],"subject":"s","body":"b","draft_only":false})");
  EXPECT_EQ(read<mail::SendRequest>(R"(["a",["x@y"],[],[],"s","b"])").to, std::vector<std::string>{"x@y"});
  EXPECT_EQ(text_error<mail::SendRequest>(R"({"account_id":"a","to":[],"cc":null,"subject":"s","body":"b"})"),
            "invalid type: unit value, expected a sequence");
  EXPECT_EQ(text_error<mail::SendRequest>(R"({"account_id":"a","body":"b"})"), "missing field `to`");
  EXPECT_EQ(text_error<mail::SendRequest>(R"(["a",["x"]])"), "invalid length 4, expected struct SendRequest with 7 elements");
  EXPECT_EQ(text_error<mail::SendRequest>(R"({"account_id":"a","To":["x"],"to":[],"subject":"s","body":"b"} {})"),
            "trailing characters");
}

TEST(MessagesSendRequest, ArrayNeedsAllThree) {
  const auto r = read<messages::SendRequest>(R"({"recipient":"r","body":"b"})");
  EXPECT_FALSE(r.service_id.has_value());
  EXPECT_EQ(write(r), R"({"recipient":"r","body":"b","service_id":null})");
  EXPECT_EQ(read<messages::SendRequest>(R"(["r","b",null])"), r);
  EXPECT_EQ(text_error<messages::SendRequest>(R"(["r","b"])"), "invalid length 2, expected struct SendRequest with 3 elements");
  EXPECT_EQ(text_error<messages::SendRequest>(R"(["r","b",null,1])"), "trailing characters");
  EXPECT_EQ(text_error<messages::SendRequest>(R"(["r","b",null,])"), "trailing comma");
}

TEST(CalendarEvents, DateTimes) {
  const auto e = read<calendar::EventCreateInput>(
      R"({"calendar_id":"c","title":"t","start":"2024-05-01 10:00:00+02:00","end":"2024-05-01T11:30:00.5Z"})");
  EXPECT_FALSE(e.all_day);
  EXPECT_EQ(write(e), R"({"calendar_id":"c","title":"t","start":"2024-05-01T08:00:00Z","end":"2024-05-01T11:30:00.500Z",)"
                      R"("all_day":false,"notes":null,"location":null,"url":null})");
  const struct {
    const char* text;
    const char* utc;
  } accepted[] = {
      {"2024-05-01t10:00:00 UTC", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00 utc", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-0130", "2024-05-01T11:30:00Z"},
      {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.25+23:59", "2024-04-30T10:01:00.250Z"},
  };
  for (const auto& c : accepted) EXPECT_EQ(kiv::json::format_rfc3339(parse_date_time(c.text)), c.utc) << c.text;
  for (const char* bad : {"2024-05-01T10:00:00", "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00Zx",
                          "2024-05-01T10:00", "2024-13-01T10:00:00Z", "2024-05-01X10:00:00Z", "2024-05-01T10:00:00."}) {
    EXPECT_THROW((void)parse_date_time(bad), kiv::json::Error) << bad;
  }
  // A start without an offset is refused, with the position.
  EXPECT_EQ(text_error<calendar::EventCreateInput>(
                R"({"calendar_id":"c","title":"t","start":"2024-05-01T10:00:00","end":"2024-05-01T10:00:00Z"})"),
            "premature end of input");
  EXPECT_EQ(text_error<calendar::EventCreateInput>(R"(["c","t","2024-05-01T10:00:00Z"])"),
            "invalid length 3, expected struct EventCreateInput with 8 elements");

  const auto u = read<calendar::EventUpdateInput>(R"({"event_id":"e"})");
  EXPECT_EQ(write(u), R"({"event_id":"e","title":null,"start":null,"end":null,"all_day":null,"notes":null,"location":null,"url":null})");
  EXPECT_EQ(read<calendar::EventUpdateInput>(R"(["e",null,"2024-05-01T10:00:00Z"])").start,
            parse_date_time("2024-05-01T10:00:00Z"));
  EXPECT_EQ(text_error<calendar::EventUpdateInput>(R"([])"), "invalid length 0, expected struct EventUpdateInput with 8 elements");
}

}  // namespace
}  // namespace kiv::integrations
