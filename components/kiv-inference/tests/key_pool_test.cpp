// The API key pool: key ids from variables and comma lists, round robin on a fresh entry, score
// order once keys have been used, the 60 s rest after a rate limit (manual clock), the stats
// file.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/key_pool/key_pool.hpp"
#include "kiv/json/value.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace key_pool_test {

using namespace std::chrono_literals;

struct Pool {
  std::map<std::string, std::string, std::less<>> vars;
  base::ManualClock clock;
  int lookups = 0;
  KeyPool pool{[this](std::string_view name) -> std::optional<std::string> {
                 ++lookups;
                 auto it = vars.find(name);
                 if (it == vars.end()) return std::nullopt;
                 return it->second;
               },
               clock};

  void add(const std::string& endpoint, std::vector<std::string> names) { pool.register_endpoint_keys(endpoint, names); }
  std::string pick(const std::string& endpoint = "e") {
    auto k = pool.pick_key(endpoint);
    return k ? k->id : "<none>";
  }
};

TEST(KeyIds, SingleValuesAndCommaLists) {
  struct Case {
    std::string value;
    std::vector<PickedKey> keys;
  };
  const Case cases[] = {
      {" sk-1 ", {{"K", " sk-1 "}}},  // a single key is taken whole, untrimmed
      {"a, b,,d", {{"K[0]", "a"}, {"K[1]", "b"}, {"K[3]", "d"}}},
      {"a,\xE2\x80\x83,c", {{"K[0]", "a"}, {"K[2]", "c"}}},  // Unicode white space counts as blank
      {",", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_key_value("K", c.value), c.keys) << c.value;
}

TEST(KeyPool, RoundRobinOverAFreshCommaList) {
  Pool p;
  p.vars["OPENAI_API_KEY"] = "k0,k1,,k3";
  p.add("e", {"OPENAI_API_KEY"});
  EXPECT_EQ(p.pick(), "OPENAI_API_KEY[0]");
  // The first key has been handed out: from now on the scores decide, and an unused key (0)
  // beats one with a request in flight (in_flight x 1000).
  EXPECT_EQ(p.pick(), "OPENAI_API_KEY[1]");
  EXPECT_EQ(p.pick(), "OPENAI_API_KEY[3]");
  EXPECT_EQ(p.pick(), "OPENAI_API_KEY[0]");
  EXPECT_EQ(p.pool.pick_key("e")->value, "k1");
}

TEST(KeyPool, RegistrationIsIdempotentAndUnknownEndpointsGiveNothing) {
  Pool p;
  p.vars["A"] = "x,y";
  p.vars["B"] = "z";
  p.add("e", {"A", "B", "MISSING"});
  p.add("e", {"A", "B"});
  EXPECT_EQ(p.pool.key_count("e"), 3u);
  // A variable registered with a single key is not read again.
  const int before = p.lookups;
  p.add("e", {"B"});
  EXPECT_EQ(p.lookups, before);
  EXPECT_FALSE(p.pool.pick_key("other"));
  p.pool.record_key_failure("other", "A", true);
  p.pool.record_key_success("e", "nope", 1, 1, 1);
  EXPECT_EQ(p.pool.snapshot().count("other"), 0u);
}

TEST(KeyPool, ScoresPreferFewerTokensAndTheEarlierKeyOnTies) {
  Pool p;
  p.vars["A"] = "a";
  p.vars["B"] = "b";
  p.add("e", {"A", "B"});
  ASSERT_EQ(p.pick(), "A");
  ASSERT_EQ(p.pick(), "B");
  p.pool.record_key_success("e", "A", 10, 100, 0);
  p.pool.record_key_success("e", "B", 10, 100, 0);
  EXPECT_EQ(p.pick(), "A");  // equal scores: registration order
  p.pool.record_key_success("e", "A", 10, 500, 0);
  EXPECT_EQ(p.pick(), "B");
  // More reports than hand-outs never take in_flight below zero.
  for (int i = 0; i < 5; ++i) p.pool.record_key_failure("e", "B", false);
  const auto snapshot = p.pool.snapshot();
  for (const auto& s : snapshot.at("e")) {
    if (s.env_var == "B") {
      EXPECT_EQ(s.in_flight, 0u);
      EXPECT_EQ(s.failures, 5u);
    }
  }
}

TEST(KeyPool, ARateLimitedKeyRestsSixtySeconds) {
  Pool p;
  p.vars["A"] = "a";
  p.vars["B"] = "b";
  p.add("e", {"A", "B"});
  ASSERT_EQ(p.pick(), "A");
  p.pool.record_key_failure("e", "A", true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.pick(), "B");
    p.pool.record_key_success("e", "B", 1, 1000, 0);
  }
  p.clock.advance(59s);
  EXPECT_EQ(p.pick(), "B");
  p.clock.advance(1s);
  EXPECT_EQ(p.pick(), "A");  // back on score: A has used no tokens
}

TEST(KeyPool, WhenEveryKeyRestsTheOldestCooldownIsUsedWithAWarning) {
  base::diag::ScopedCollector capture(std::make_shared<base::diag::CaptureCollector>());
  auto collector = std::static_pointer_cast<base::diag::CaptureCollector>(base::diag::current_collector());
  Pool p;
  p.vars["A"] = "a";
  p.vars["B"] = "b";
  p.add("e", {"A", "B"});
  p.pool.record_key_failure("e", "B", true);
  p.clock.advance(5s);
  p.pool.record_key_failure("e", "A", true);
  EXPECT_EQ(p.pick(), "B");
  const auto events = collector->events();
  const bool warned = std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.message == "all keys rate-limited, using oldest-cooldown key" && e.field_text("env_var") == "B";
  });
  EXPECT_TRUE(warned);
}

TEST(KeyPool, StatsFileKeepsFieldOrderAndOmitsInFlight) {
  test::TempDir dir;
  Pool p;
  p.vars["A"] = "secret-value";
  p.add("https://api.example", {"A"});
  ASSERT_EQ(p.pick("https://api.example"), "A");
  const auto path = dir / "nested" / "key_pool_stats.json";
  write_key_pool_stats(path, p.pool);
  const std::string text = test::read_text(path);
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_EQ(text.find("in_flight"), std::string::npos);
  EXPECT_NE(text.find("\n  \"https://api.example\": ["), std::string::npos) << text;
  const auto order = {"env_var", "total_requests", "successes", "failures", "rate_limits", "total_latency_ms",
                      "total_input_tokens", "total_output_tokens", "last_rate_limit_at", "last_success_at"};
  std::size_t at = 0;
  for (const char* field : order) {
    const auto next = text.find(fmt::format("\"{}\"", field));
    ASSERT_NE(next, std::string::npos) << field;
    EXPECT_GT(next, at) << field;
    at = next;
  }
  const json::Value doc = json::parse(text);
  EXPECT_EQ(doc.find("https://api.example")->as_array()[0].find("last_success_at")->get_u64(), 0u);
}

}  // namespace
}  // namespace kiv::inference
