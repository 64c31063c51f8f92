// The Fitbit client against the loopback fake server, its readers, and the four health
// operations (the probe through the swift stand-in, the token through the keychain stand-in).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/integrations/health/fitbit.hpp"
#include "kiv/integrations/health/sources.hpp"
#include "kiv/integrations/records/date_time.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/keychain_stand_in.hpp"
#include "kiv/testing/swift_stand_ins.hpp"

namespace kiv::integrations {
namespace health_sources_test {

using kiv::json::Value;
using kiv::testing::FakeHttpServer;
using kiv::testing::ScriptedReply;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

CalendarDate ymd(int y, unsigned m, unsigned d) { return CalendarDate{{year(y), month(m), day(d)}}; }

// The paths serve both as queue keys for the fake server and as parts of expected error texts.
// This date has to stay the one the failure test passes to fitbit_activity, or the queued reply
// does not match the request.
const std::string kActivityPath = "/1/user/-/activities/date/2024-03-01.json";
const std::string kProfilePath = "/1/user/-/profile.json";

// A temporary HOME with the keychain stand-in, the API base pointed at a fake server and the
// token variable as given (unset with nullopt).
class FitbitFixture {
 public:
  // The body sets the token just when one is given, so the nullopt case rests on env_ leaving the
  // variable unset. The base URL is set here as well, so a test that wants another one has to set
  // it after the fixture exists.
  explicit FitbitFixture(std::optional<std::string> token = "tok")
      : env_{"KIV_FITBIT_TOKEN", "KIV_FITBIT_API_BASE", "KIV_SWIFT_BIN"} {
    env_.set("KIV_FITBIT_API_BASE", server.base_url());
    if (token) env_.set("KIV_FITBIT_TOKEN", *token);
  }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the client looks for the token. Opening it truncates the file, so a second call
  // replaces the first value.
  void keychain_token(const std::string& value) {
    std::ofstream(keychain_.keychain_file()) << kiv::json::to_string(Value::object({{"kiv", Value::object({{"KIV_FITBIT_TOKEN", value}})}}));
  }
  kiv::testing::ScopedEnv& env() { return env_; }

  // Declared first and so destroyed last: the server outlives the environment that points at it.
  FakeHttpServer server;

 private:
  kiv::testing::KeychainStandIn keychain_;
  kiv::testing::ScopedEnv env_;
};

// Runs the asynchronous request to its end, so that a test can look at the answer and the server's
// request log right after.
HealthResult<Value> get(const std::string& path) { return kiv::testing::run(fitbit_get(path)); }

// The variable wins over the keychain by being set, not by being usable: a blank one ends the
// lookup and counts as no token, even with kc-token in the keychain.
TEST(FitbitClient, TokenRules) {
  const struct {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> keychain;
    std::optional<std::string> sent;  // the Authorization header, or nothing sent
  } cases[] = {
      {"variable", "tok", std::nullopt, "Bearer tok"},
      {"keychain when the variable is unset", std::nullopt, "kc-token", "Bearer kc-token"},
      {"blank variable hides the keychain", "  \t", "kc-token", std::nullopt},
      {"blank keychain value", std::nullopt, " ", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FitbitFixture f(c.variable);
    if (c.keychain) f.keychain_token(*c.keychain);
    // Queued for the cases without a token as well, so that their empty request log shows that the
    // client held back.
    f.server.enqueue(kProfilePath, ScriptedReply::json(200, R"({"user":{}})"));
    HealthResult<Value> answer = get(kProfilePath);
    const auto requests = f.server.requests();
    if (!c.sent) {
      // A failed ASSERT leaves the test function, which keeps error() from being read on a
      // success; the remaining rows then do not run.
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), "health backend not available: no KIV_FITBIT_TOKEN");
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer.value(), kiv::json::parse(R"({"user":{}})"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kProfilePath);
    EXPECT_EQ(requests[0].header("authorization"), c.sent);
    EXPECT_TRUE(requests[0].body.empty());
  }
}

// One exchange on a raw loopback socket: the request head exactly as it arrived (an HTTP parser
// would drop the blanks around a header value).
class RawHead {
 public:
  // Serves one connection on a thread of its own, leaving the test thread free to run the client.
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  RawHead() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then writes the real one
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw loopback listener");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may come in several reads, so they are gathered until the blank line that ends
      // it. End of stream or a read error stops the loop with what has arrived so far.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      // Content-Length 2 covers the body {}, so the client gets a complete answer that parses as
      // JSON.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // On Linux, shutdown makes a pending accept return with an error, so the thread ends even if no
  // client came; without it the join would not return. The descriptor is closed after the join,
  // when the thread no longer uses it.
  ~RawHead() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // After the exchange.
  std::string head() {
    // The thread writes head_ without a lock, and the join is what makes it readable here. The
    // joinable check lets head() be called again, as the assertion below does for its failure
    // text.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Members are destroyed in reverse order, head_ before thread_, so the join cannot be left to
  // the destructor of the jthread: the thread could still be appending to head_. For the same
  // reason it is started in the constructor body, when head_ already exists.
  std::jthread thread_;
  std::string head_;
};

// With blanks around tok, the header has two after Bearer, the separator and the token's own, and
// one before the line end. The client tests a token for blankness but sends it as it is.
TEST(FitbitClient, TokenSentUntrimmed) {
  FitbitFixture f(" tok ");
  RawHead raw;
  f.env().set("KIV_FITBIT_API_BASE", raw.base_url());
  HealthResult<Value> answer = get(kProfilePath);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(raw.head().find("\r\nAuthorization: Bearer  tok \r\n"), std::string::npos) << raw.head();
}

TEST(FitbitClient, FailureTextsNameThePathOnly) {
  const std::string prefix = "health backend error: GET " + kActivityPath;
  // An error body is quoted within limits: a byte that is not UTF-8 becomes U+FFFD (EF BF BD), a
  // body that breaks off counts as empty, and a long one is cut, here to 200 of 2,000,000 bytes,
  // with the full size given. A status of 200 is a failure too when its body is not JSON.
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string text;  // the whole text, or its beginning when `starts` is set
    // Set for the rows whose text goes on after the expected beginning with details that this test
    // does not pin.
    bool starts = false;
  } cases[] = {
      {"refused", ScriptedReply::text(401, R"({"errors":[{"errorType":"invalid_token"}]})"),
       prefix + R"( -> 401 Unauthorized: {"errors":[{"errorType":"invalid_token"}]})"},
      {"status without a phrase", ScriptedReply::text(599, "busy", "text/plain"), prefix + " -> 599 <unknown status code>: busy"},
      {"empty body", ScriptedReply::text(503, ""), prefix + " -> 503 Service Unavailable: "},
      {"body cut short", ScriptedReply{.status = 502, .body = std::string(4096, 'x'), .drop_mid_body = true},
       prefix + " -> 502 Bad Gateway: "},
      {"body not UTF-8", ScriptedReply::text(400, "bad \xff"), prefix + " -> 400 Bad Request: bad \xEF\xBF\xBD"},
      {"long body", ScriptedReply::text(400, std::string(2'000'000, 'l')),
       prefix + " -> 400 Bad Request: " + std::string(200, 'l') + " (first 200 of 2000000 bytes)"},
      {"body not JSON", ScriptedReply::text(200, "<html>"), prefix + " json: ", true},
      {"connection dropped", ScriptedReply{.drop = true}, prefix + ": error sending request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FitbitFixture f;
    f.server.enqueue(kActivityPath, c.reply);
    HealthResult<DailyActivity> answer = kiv::testing::run(fitbit_activity(ymd(2024, 3, 1)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HealthError::Kind::backend);
    const std::string text = answer.error().text();
    if (c.starts) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // Checked apart from the text, because the rows with `starts` set leave the rest of it open.
    EXPECT_EQ(text.find(f.server.base_url()), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(f.server.port())), std::string::npos) << text;
  }
}

TEST(FitbitClient, RefusedBeforeAnythingIsSent) {
  FitbitFixture f;
  // A token that is not a valid header value.
  f.env().set("KIV_FITBIT_TOKEN", std::string("to\x01k"));
  // The byte 0x01 is not allowed in a header value, so building the request fails. The error names
  // the header and leaves the token out.
  HealthResult<Value> bad_token = get(kProfilePath);
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().text(), "health backend error: GET " + kProfilePath + ": builder error: invalid header: Authorization");
  f.env().set("KIV_FITBIT_TOKEN", "to\nk");
  EXPECT_FALSE(get(kProfilePath));
  EXPECT_TRUE(f.server.requests().empty());

  // Plain http goes to loopback hosts only; the default base is https.
  f.env().set("KIV_FITBIT_TOKEN", "tok");
  for (const char* base : {"http://api.fitbit.com", "http://10.0.0.1:8080", "ftp://127.0.0.1"}) {
    f.env().set("KIV_FITBIT_API_BASE", base);
    HealthResult<Value> refused = get(kProfilePath);
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error().text(),
              "health backend error: GET " + kProfilePath +
                  ": refusing to send the Fitbit token: KIV_FITBIT_API_BASE must be an https address (plain http "
                  "only to a loopback host)");
  }
  f.env().unset("KIV_FITBIT_API_BASE");
  // With the variable unset the built-in address applies. The test asks for the address and sends
  // no request, so the real service is not reached.
  EXPECT_EQ(fitbit_api_base(), "https://api.fitbit.com");
}

// The expected times carry a Z although most logs have none: the reader keeps the local clock
// reading as if it were UTC, and the shift to UTC is a later step in read_sleep.
SleepWindow window(const char* start, const char* end, std::optional<std::uint32_t> asleep,
                   std::map<std::string, std::uint32_t> stages, std::optional<float> confidence) {
  return SleepWindow{parse_date_time(start), parse_date_time(end), asleep, std::move(stages), confidence, "fitbit"};
}

TEST(FitbitReaders, SleepLogs) {
  // Counts must be JSON integers that fit 32 unsigned bits: 4294967295 is kept, while 4294967296,
  // -3 and 12.0 are dropped without harm to the rest of the log. Efficiency is a percentage turned
  // into a fraction, 93 to 0.93, and may be written as 1e2, but as the text "93" it is ignored.
  const struct {
    const char* name;
    const char* log;
    // Empty when the log has no usable start. A missing or malformed end falls back to the start
    // instead and gives a window of length zero. Fractions are cut, not rounded: 06:40:00.500
    // becomes 06:40:00.
    std::optional<SleepWindow> expected;
  } cases[] = {
      {"full log, fraction cut",
       R"({"startTime":"2024-03-01T23:10:30.000","endTime":"2024-03-02T06:40:00.500","minutesAsleep":400,
           "efficiency":93,"levels":{"summary":{"deep":{"minutes":60},"rem":{"minutes":90,"count":4},
           "wake":{"minutes":-3},"light":{"minutes":12.0},"restless":7}}})",
       window("2024-03-01T23:10:30Z", "2024-03-02T06:40:00Z", 400, {{"deep", 60}, {"rem", 90}}, 0.93f)},
      {"no end", R"({"startTime":"2024-03-01T23:10:30"})",
       window("2024-03-01T23:10:30Z", "2024-03-01T23:10:30Z", std::nullopt, {}, std::nullopt)},
      {"bad end", R"({"startTime":"2024-03-01T23:10:30.000","endTime":"06:40","efficiency":"93"})",
       window("2024-03-01T23:10:30Z", "2024-03-01T23:10:30Z", std::nullopt, {}, std::nullopt)},
      {"end with an offset is not the pattern", R"({"startTime":"2024-03-01T23:10:30","endTime":"2024-03-02T06:40:00Z"})",
       window("2024-03-01T23:10:30Z", "2024-03-01T23:10:30Z", std::nullopt, {}, std::nullopt)},
      {"counts that do not fit", R"({"startTime":"2024-03-01T23:10:30","minutesAsleep":4294967296,"efficiency":1e2})",
       window("2024-03-01T23:10:30Z", "2024-03-01T23:10:30Z", std::nullopt, {}, 1.0f)},
      {"summary not an object", R"({"startTime":"2024-03-01T23:10:30","levels":{"summary":[1]},"minutesAsleep":4294967295})",
       window("2024-03-01T23:10:30Z", "2024-03-01T23:10:30Z", 4294967295u, {}, std::nullopt)},
      {"no start", R"({"endTime":"2024-03-02T06:40:00.000"})", std::nullopt},
      {"start not text", R"({"startTime":20240301})", std::nullopt},
      {"start not a date", R"({"startTime":"2024-02-30T01:00:00.000"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_fitbit_sleep(kiv::json::parse(c.log)), c.expected);
  }
  // Unusable logs are skipped; the others keep their order. No "sleep" array: no windows.
  const auto windows = parse_fitbit_sleep_answer(kiv::json::parse(
      R"({"sleep":[{"startTime":"2024-03-02T22:00:00.000"},{"endTime":"x"},{"startTime":"2024-03-01T22:00:00.000"}]})"));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(date_time_text(windows[0].start), "2024-03-02T22:00:00Z");
  EXPECT_EQ(date_time_text(windows[1].start), "2024-03-01T22:00:00Z");
  for (const char* answer : {R"({})", R"({"sleep":{}})", R"([])", R"({"sleep":null})"}) {
    EXPECT_TRUE(parse_fitbit_sleep_answer(kiv::json::parse(answer)).empty()) << answer;
  }
}

TEST(FitbitReaders, ActivitySummaries) {
  // The day is the caller's: none of the answers in this test holds a date, yet the results carry
  // one.
  const CalendarDate date = ymd(2025, 3, 5);
  const auto day_of = [&](const char* summary) {
    return parse_fitbit_activity(kiv::json::parse(std::string(R"({"summary":)") + summary + "}"), date);
  };
  // Exercise is fairly plus very active minutes, 20 + 15 = 35, while the 180 lightly active
  // minutes go to a field of their own. The caloriesBMR value is given but does not appear in the
  // result.
  DailyActivity full = day_of(R"({"steps":4200,"activityCalories":310.5,"fairlyActiveMinutes":20,
      "veryActiveMinutes":15,"lightlyActiveMinutes":180,"restingHeartRate":58,"caloriesBMR":1600})");
  EXPECT_EQ(full, (DailyActivity{date, 4200, 310.5, std::nullopt, std::nullopt, 35, 180, 58, std::nullopt, "fitbit"}));

  // Exercise needs both counts: if one is missing or is text, there is no partial sum. A sum past
  // 32 bits is dropped too, as with 4294967295 + 1, while 4294967294 + 1 just fits. Steps must be
  // written as integers, so 12.0 and 1e3 are refused. The two results fail independently, as the
  // last row shows.
  const struct {
    const char* summary;
    std::optional<std::uint32_t> steps;
    std::optional<std::uint32_t> exercise;
  } cases[] = {
      {R"({"steps":12.0,"fairlyActiveMinutes":20})", std::nullopt, std::nullopt},
      {R"({"steps":4294967297,"fairlyActiveMinutes":20,"veryActiveMinutes":"15"})", std::nullopt, std::nullopt},
      {R"({"steps":4294967295,"fairlyActiveMinutes":0,"veryActiveMinutes":0})", 4294967295u, 0u},
      {R"({"steps":-1,"fairlyActiveMinutes":4294967295,"veryActiveMinutes":1})", std::nullopt, std::nullopt},
      {R"({"steps":1e3,"fairlyActiveMinutes":4294967294,"veryActiveMinutes":1})", std::nullopt, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    const DailyActivity day = day_of(c.summary);
    EXPECT_EQ(day.steps, c.steps);
    EXPECT_EQ(day.exercise_minutes, c.exercise);
  }
  // Energy is a floating-point value and a negative one passes through, unlike the counts.
  EXPECT_EQ(day_of(R"({"activityCalories":-2})").active_energy_kcal, -2.0);

  // No summary: the date, the source and nothing else.
  const DailyActivity bare = parse_fitbit_activity(kiv::json::parse(R"({"goals":{}})"), date);
  // Absent values are written as null and their keys stay, so no data can be told from a count of
  // 0.
  EXPECT_EQ(integration_json(bare),
            R"({"active_energy_kcal":null,"date":"2025-03-05","exercise_minutes":null,"hrv_ms":null,)"
            R"("move_minutes":null,"resting_energy_kcal":null,"resting_heart_rate_bpm":null,"source":"fitbit",)"
            R"("standing_minutes":null,"steps":null})");
}

TEST(FitbitReaders, UserTimeZones) {
  // Local times travel as timestamps: the Z is added so that parse_date_time accepts the text, and
  // zone->to_utc then takes the clock reading as local. An empty result means that the profile
  // gave no zone.
  const auto to_utc = [](const char* profile, const char* local) -> std::optional<std::string> {
    const auto zone = UserTimeZone::from_profile(kiv::json::parse(profile));
    if (!zone) return std::nullopt;
    return date_time_text(zone->to_utc(parse_date_time(std::string(local) + "Z")));
  };
  // -18000000 ms is -5 hours, New York's standard time. Daylight time is -4, so the times after
  // the change show which of the two fields was used.
  const char* new_york = R"({"user":{"timezone":"America/New_York","offsetFromUTCMillis":-18000000}})";
  // Standard time, daylight time (the zone wins over the offset), a skipped and a repeated hour.
  EXPECT_EQ(to_utc(new_york, "2024-03-09T23:00:00"), "2024-03-10T04:00:00Z");
  // Clocks went forward at 02:00 that day, so 07:00 is at -4 and gives 11:00Z; the fixed offset
  // would give 12:00Z.
  EXPECT_EQ(to_utc(new_york, "2024-03-10T07:00:00"), "2024-03-10T11:00:00Z");
  // 02:30 did not exist that day. It is read with the offset from before the change, -5, which
  // gives 07:30Z.
  EXPECT_EQ(to_utc(new_york, "2024-03-10T02:30:00"), "2024-03-10T07:30:00Z");
  // 01:30 came twice that night. The earlier one is taken, still at -4, giving 05:30Z; the later
  // one would be 06:30Z.
  EXPECT_EQ(to_utc(new_york, "2024-11-03T01:30:00"), "2024-11-03T05:30:00Z");
  // The zone name is enough without an offset, and its half hour counts: 06:00 at +5:30 is 00:30Z.
  EXPECT_EQ(to_utc(R"({"user":{"timezone":"Asia/Kolkata"}})", "2024-03-01T06:00:00"), "2024-03-01T00:30:00Z");
  // An unknown zone or none: the fixed offset.
  EXPECT_EQ(to_utc(R"({"user":{"timezone":"Mars/Olympus","offsetFromUTCMillis":3600000}})", "2024-03-01T06:00:00"),
            "2024-03-01T05:00:00Z");
  // The offset is local time minus UTC and so is subtracted: -7 hours moves 06:00 forward to
  // 13:00Z.
  EXPECT_EQ(to_utc(R"({"user":{"offsetFromUTCMillis":-25200000}})", "2024-03-01T06:00:00"), "2024-03-01T13:00:00Z");
  // An offset has to be a whole number of milliseconds and less than a day: 86400000 is exactly 24
  // hours and is refused. With neither zone nor offset usable there is no zone at all, rather than
  // a silent UTC.
  for (const char* none : {R"({})", R"({"user":{}})", R"({"user":{"timezone":"Mars/Olympus"}})",
                           R"({"user":{"offsetFromUTCMillis":3600000.5}})", R"({"user":{"offsetFromUTCMillis":"0"}})",
                           R"({"user":{"offsetFromUTCMillis":86400000}})"}) {
    EXPECT_EQ(to_utc(none, "2024-03-01T06:00:00"), std::nullopt) << none;
  }
}

// The night crosses New York's change to daylight time: eight hours by the clock, 23:00 to 07:00,
// are seven real ones, or 420 minutes.
const char* kSleepAnswer =
    R"({"sleep":[{"startTime":"2024-03-09T23:00:00.000","endTime":"2024-03-10T07:00:00.000","minutesAsleep":420}]})";

TEST(HealthSources, SleepFromFitbitInTheUsersTimeZone) {
  FitbitFixture f;
  // The path takes the UTC dates of the two instants, both included: 23:59 at +01:00 is 22:59Z,
  // still the 9th.
  const std::string path = "/1.2/user/-/sleep/date/2024-03-09/2024-03-10.json";
  f.server.enqueue(path, ScriptedReply::json(200, kSleepAnswer));
  // The two ends are shifted by different amounts: 23:00 by five hours to 04:00Z, and 07:00 by
  // four hours to 11:00Z.
  f.server.enqueue(kProfilePath, ScriptedReply::json(200, R"({"user":{"timezone":"America/New_York"}})"));
  const SleepListing listing =
      kiv::testing::run(read_sleep(parse_date_time("2024-03-09T23:59:00+01:00"), parse_date_time("2024-03-10T12:00:00Z")));
  EXPECT_EQ(integration_json(listing),
            R"({"available":true,"backend":"fitbit","reason":null,"windows":[{"asleep_duration_minutes":420,)"
            R"("confidence":null,"end":"2024-03-10T11:00:00Z","source":"fitbit","stage_minutes":{},)"
            R"("start":"2024-03-10T04:00:00Z"}]})");
  // Sleep comes first, since the profile is needed just when there are windows to convert.
  ASSERT_EQ(f.server.requests().size(), 2u);
  EXPECT_EQ(f.server.requests()[0].target, path);
  EXPECT_EQ(f.server.requests()[1].target, kProfilePath);
}

// A profile failure costs the conversion, not the data: the windows are returned with available
// true, and reason, which is null after a conversion, tells that the times are local.
TEST(HealthSources, SleepTimesKeptWhenTheProfileCannotBeRead) {
  FitbitFixture f;
  // Both instants on one UTC day: that date as first and last.
  const std::string path = "/1.2/user/-/sleep/date/2024-03-10/2024-03-10.json";
  f.server.enqueue(path, ScriptedReply::json(200, kSleepAnswer));
  f.server.enqueue(kProfilePath, ScriptedReply::text(403, "insufficient_scope"));
  // Sends new requests on each call, so the replies for them have to be queued again before it is
  // called.
  const auto on_the_10th = [] {
    return kiv::testing::run(read_sleep(parse_date_time("2024-03-10T00:00:00Z"), parse_date_time("2024-03-10T23:00:00Z")));
  };
  const SleepListing listing = on_the_10th();
  EXPECT_TRUE(listing.available);
  EXPECT_EQ(listing.reason,
            "sleep times are the user's local times as Fitbit wrote them, not converted to UTC: health backend error: "
            "GET /1/user/-/profile.json -> 403 Forbidden: insufficient_scope");
  ASSERT_EQ(listing.windows.size(), 1u);
  // This 23:00 is local time under a Z; the listing's reason is what tells it from a converted
  // value.
  EXPECT_EQ(date_time_text(listing.windows[0].start), "2024-03-09T23:00:00Z");

  // A profile without a zone says so; no windows means no profile request.
  f.server.enqueue(path, ScriptedReply::json(200, kSleepAnswer));
  f.server.enqueue(kProfilePath, ScriptedReply::json(200, R"({"user":{"timezone":""}})"));
  EXPECT_EQ(on_the_10th().reason,
            "sleep times are the user's local times as Fitbit wrote them, not converted to UTC: the profile names no "
            "time zone");
  // The log holds four requests by now, two from each call; it is cleared so that the count of 1
  // below covers the next call alone.
  f.server.clear_requests();
  f.server.enqueue(path, ScriptedReply::json(200, R"({"sleep":[]})"));
  EXPECT_EQ(integration_json(on_the_10th()), R"({"available":true,"backend":"fitbit","reason":null,"windows":[]})");
  EXPECT_EQ(f.server.requests().size(), 1u);

  // A failing sleep request: unavailable from fitbit with the whole error text.
  f.server.enqueue(path, ScriptedReply::text(500, "oops"));
  EXPECT_EQ(integration_json(on_the_10th()),
            R"({"available":false,"backend":"fitbit","reason":"health backend error: GET )" + path +
                R"( -> 500 Internal Server Error: oops","windows":[]})");
}

// Answers every activity day with its date as the step count, or fails from day `fail_on`.
void serve_days(FakeHttpServer& server, int fail_on = 0) {
  // fail_on is captured by value because the callback runs after this function has returned.
  server.set_fallback([fail_on](const kiv::testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
    const std::string prefix = "/1/user/-/activities/date/";
    if (!r.path.starts_with(prefix)) return std::nullopt;
    // In 2024-03-05.json the first eight characters are the year and month with their dashes, and
    // the next two, 05, are the day.
    const int day_number = std::stoi(r.path.substr(prefix.size() + 8, 2));
    // 0 means no failure. The comparison uses the day of the month, so a range served with fail_on
    // should stay within one month.
    if (fail_on != 0 && day_number >= fail_on) return ScriptedReply::text(429, "slow down");
    return ScriptedReply::json(200, R"({"summary":{"steps":)" + std::to_string(day_number) + "}}");
  });
}

TEST(HealthSources, ActivityWalksAtMost92Days) {
  FitbitFixture f;
  serve_days(f.server);
  // January to March of this leap year have 31 + 29 + 31 days, and 9 in April make 100, eight more
  // than the limit.
  const ActivityListing listing = kiv::testing::run(read_activity(ymd(2024, 1, 1), ymd(2024, 4, 9)));  // 100 days
  ASSERT_TRUE(listing.available);
  // The range is cut at its far end, and the listing still counts as available.
  ASSERT_EQ(listing.days.size(), 92u);
  EXPECT_EQ(listing.days.front().date, ymd(2024, 1, 1));
  EXPECT_EQ(listing.days.back().date, ymd(2024, 4, 1));  // the first day plus 91
  // Index 31 is 1 February, so index 59 is the 29th: the walk includes the leap day. The step
  // count of 29 shows that the answer was filed under its own date.
  EXPECT_EQ(listing.days[59].date, ymd(2024, 2, 29));
  EXPECT_EQ(listing.days[59].steps, 29u);
  const auto requests = f.server.requests();
  // One request per day, and none for the eight days cut off.
  ASSERT_EQ(requests.size(), 92u);
  EXPECT_EQ(requests.back().target, "/1/user/-/activities/date/2024-04-01.json");
}

// The 1st and the 2nd are answered, yet their days are dropped when the 3rd fails, so a caller
// cannot take a partial list for the whole range.
TEST(HealthSources, ActivityFirstFailureEmptiesTheList) {
  FitbitFixture f;
  serve_days(f.server, 3);
  const ActivityListing failed = kiv::testing::run(read_activity(ymd(2024, 3, 1), ymd(2024, 3, 6)));
  EXPECT_EQ(integration_json(failed),
            R"({"available":false,"backend":"fitbit","days":[],"reason":"health backend error: GET )"
            R"(/1/user/-/activities/date/2024-03-03.json -> 429 Too Many Requests: slow down"})");
  // The walk goes day by day and stops at the failure: the 4th to the 6th are not requested.
  EXPECT_EQ(f.server.requests().size(), 3u);

  // A reversed range sends nothing and is an empty answer.
  f.server.clear_requests();
  EXPECT_EQ(integration_json(kiv::testing::run(read_activity(ymd(2024, 3, 2), ymd(2024, 3, 1)))),
            R"({"available":true,"backend":"fitbit","days":[],"reason":null})");
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(HealthSources, WithoutATokenAndWorkouts) {
  FitbitFixture f(std::nullopt);
  const auto t = parse_date_time("2024-03-01T00:00:00Z");
  // Shared up to the comma after reason, because windows sorts behind it. In the activity listing
  // days sorts before reason, so that text is spelled out whole.
  const std::string unavailable = R"({"available":false,"backend":"healthkit","reason":")" +
                                  std::string(kHealthNeedsFitbitToken) + R"(",)";
  EXPECT_EQ(integration_json(kiv::testing::run(read_sleep(t, t))), unavailable + R"("windows":[]})");
  EXPECT_EQ(integration_json(kiv::testing::run(read_activity(ymd(2024, 3, 1), ymd(2024, 3, 1)))),
            R"({"available":false,"backend":"healthkit","days":[],"reason":")" + std::string(kHealthNeedsFitbitToken) +
                R"("})");
  // Workouts are never read, token or not.
  f.env().set("KIV_FITBIT_TOKEN", "tok");
  EXPECT_EQ(integration_json(read_workouts()),
            R"({"available":false,"backend":"healthkit","reason":"HealthKit is available only on macOS","workouts":[]})");
  // Covers the reads without a token as well, since the log has not been cleared in this test.
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(HealthKitProbe, SuccessRuleThroughTheSwiftStandIn) {
  kiv::testing::SwiftStandIns swift;
  // Success takes exit code 0 and output that is exactly true once the blanks around it are
  // trimmed. Letter case counts, and a second word spoils it; the right word with exit code 1 is
  // still a failure.
  const struct {
    const char* stdout_text;
    int exit;
    bool available;
  } cases[] = {
      {" true\n", 0, true}, {"true", 0, true},   {"TRUE\n", 0, false}, {"true\n", 1, false},
      {"false\n", 0, false}, {"", 0, false},     {"true true", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdout_text);
    // stderr has text in the successful rows too, which shows that it does not affect the outcome.
    swift.swift_fixture(Value::object({{"healthkit", Value::object({{"stdout", c.stdout_text}, {"stderr", "noise"}, {"exit", c.exit}})}}));
    const HealthStatus status = probe_healthkit_status();
    EXPECT_EQ(status.available, c.available);
    EXPECT_EQ(status.paired, c.available);
    EXPECT_EQ(status.backend, "healthkit");
    EXPECT_EQ(status.guidance, std::string(kHealthGuidance));
    // A reason is given on failure alone, while the guidance is there either way.
    EXPECT_EQ(status.reason, c.available ? std::nullopt : std::optional<std::string>(kHealthProbeFailedReason));
  }
  const auto log = swift.log("SWIFT");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["argv"], Value::array({"-e", std::string(kHealthKitProbeScript)}));
  // The lengths guard both texts against an unnoticed edit; whoever changes one on purpose has to
  // change its number too.
  EXPECT_EQ(kHealthKitProbeScript.size(), 81u);
  EXPECT_EQ(kHealthGuidance.size(), 255u);

  // A swift that cannot start fails the probe; without swift here the answer names macOS.
  swift.env().set("KIV_SWIFT_BIN", swift.path("missing-swift"));
  // A swift that cannot be started gives the same reason as one that ran and failed, so callers
  // see a single kind of probe failure.
  EXPECT_EQ(probe_healthkit_status().reason, std::string(kHealthProbeFailedReason));
  swift.env().unset("KIV_SWIFT_BIN");
  EXPECT_EQ(integration_json(probe_healthkit_status()),
            R"({"available":false,"backend":"healthkit","guidance":")" + std::string(kHealthGuidance) +
                R"(","paired":false,"reason":"HealthKit is available only on macOS"})");
}

}  // namespace
}  // namespace kiv::integrations
