// The managed endpoint's base address and availability on the keychain tool stand-in, the
// remembered token's reuse rules on a manual clock, and the form encoding.
#include <gtest/gtest.h>

#include "kiv/auth/managed.hpp"
#include "kiv/auth/store.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/keychain_stand_in.hpp"

namespace kiv::auth {
namespace managed_test {

using namespace std::chrono_literals;

// The account is both active and listed, which the consistency rules require. Callers pass the
// address with or without trailing slashes to see what is done to it.
AuthStateV2 signed_in(std::string api_base) {
  AuthStateV2 state;
  state.revision = 1;
  state.active = ActiveCredentials{.account_id = "u", .access_token = "t", .api_base = std::move(api_base)};
  state.accounts = {*state.active};
  return state;
}

// A record that exists but names no account. The cases below treat it differently from having no
// record at all.
AuthStateV2 signed_out() {
  AuthStateV2 state;
  state.revision = 1;
  return state;
}

// A record that reads but breaks a rule (its active account is not listed).
std::string inconsistent_record() {
  AuthStateV2 state = signed_in("https://broken.example");
  state.accounts.clear();
  return json::write(state);
}

class ManagedTest : public ::testing::Test {
 protected:
  ManagedTest() {
    stand_in_.env().unset("ZEMBRIX_API_BASE");
    stand_in_.env().unset("ZEMBRIX_ACCESS_TOKEN");
  }

  // With nullopt nothing is published, but nothing is deleted either, so callers clear the slot
  // first.
  void record(const std::optional<std::string>& text) {
    if (text) {
      ASSERT_TRUE(publish_auth_slot(kAuthStateSlot, *text));
    }
  }
  // Keeps an unset variable apart from one set to empty text.
  void env(const char* name, const std::optional<std::string>& value) {
    if (value) {
      stand_in_.env().set(name, *value);
    } else {
      stand_in_.env().unset(name);
    }
  }

  kiv::testing::KeychainStandIn stand_in_;
};

TEST_F(ManagedTest, BaseAddress) {
  const std::string fallback(kDefaultManagedApiBase);
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> record;
    std::string expected;
  };
  const Case cases[] = {
      {"   ", json::write(signed_in("https://acct.example/")), "https://acct.example"},
      {"   ", std::nullopt, fallback},
      {"https://env.example//", json::write(signed_in("https://acct.example")), "https://env.example"},
      {"https://env.example/ ", std::nullopt, "https://env.example/ "},
      {" https://env.example", std::nullopt, " https://env.example"},
      {"/", std::nullopt, ""},
      {std::nullopt, json::write(signed_in("https://acct.example///")), "https://acct.example"},
      {std::nullopt, json::write(signed_out()), fallback},
      {std::nullopt, inconsistent_record(), fallback},
      {std::nullopt, "{not json", fallback},
      {std::nullopt, std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    // Slots outlive a loop turn, so the last case's record has to go first. The first turn deletes
    // a slot that was never written, and that must succeed as well.
    ASSERT_TRUE(delete_auth_slot(kAuthStateSlot));
    record(c.record);
    env("ZEMBRIX_API_BASE", c.variable);
    EXPECT_EQ(managed_api_base_url(), c.expected) << c.variable.value_or("(unset)") << " / " << c.record.value_or("-");
  }
}

TEST_F(ManagedTest, Availability) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> record;
    bool legacy_token_item;
    bool expected;
  };
  // A non-empty variable is enough by itself, while an empty one counts as unset. After that a
  // record decides, even an inconsistent one, and the older token item matters only when there is
  // no record.
  const Case cases[] = {
      {"env-token", json::write(signed_out()), false, true},
      {"", json::write(signed_out()), false, false},
      {std::nullopt, json::write(signed_in("https://h")), false, true},
      {std::nullopt, json::write(signed_out()), true, false},  // a record answers; the older item is not asked
      {std::nullopt, inconsistent_record(), true, false},
      {std::nullopt, std::nullopt, true, true},  // not migrated yet
      {std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(delete_auth_slot(kAuthStateSlot));
    ASSERT_TRUE(delete_auth_slot(kAccessTokenSlot));
    record(c.record);
    if (c.legacy_token_item) {
      ASSERT_TRUE(publish_auth_slot(kAccessTokenSlot, "legacy"));
    }
    env("ZEMBRIX_ACCESS_TOKEN", c.token);
    EXPECT_EQ(managed_credentials_available(), c.expected)
        << c.token.value_or("(unset)") << " / " << c.record.value_or("-") << " / " << c.legacy_token_item;
  }
  // A keychain that cannot be asked counts as holding nothing.
  env("ZEMBRIX_ACCESS_TOKEN", std::nullopt);
  // Left to the end because the mode stays on for the rest of the test, where the deletes and
  // publishes of the loop would fail.
  stand_in_.set_mode("fail");
  EXPECT_FALSE(managed_credentials_available());
  // The base address treats the failure like an absent record and falls back to the default.
  EXPECT_EQ(managed_api_base_url(), std::string(kDefaultManagedApiBase));
}

// `fresh` answers only while the token may be reused, whereas `last` gives the remembered token
// whatever its age, until `forget`.
TEST(ResolvedTokenMemory, ReuseWindowAndExpiryMargin) {
  base::ManualClock clock;
  const std::uint64_t now = unix_time_secs(clock);
  ResolvedTokenMemory memory(clock);
  EXPECT_EQ(memory.fresh(), std::nullopt);
  EXPECT_EQ(memory.last(), std::nullopt);

  struct Case {
    std::uint64_t expires_at;
    base::Clock::Duration age;
    bool fresh;
  };
  // Two limits apply: the token was remembered less than 30 s ago, and a known expiry is more than
  // 120 s away. An expiry of 0 means unknown, so age alone decides. With now + 121 the token is
  // fresh at first; one second later 120 s remain and it is not.
  const Case cases[] = {
      {0, 0s, true},
      {0, 29'999ms, true},
      {0, 30s, false},
      {now + 120, 0s, false},
      {now + 121, 0s, true},
      {now + 121, 1s, false},  // the clock moved on: now within the margin
      {now - 5, 0s, false},
  };
  for (const auto& c : cases) {
    // A new clock for each case keeps one case's advance from shifting `now` for the next.
    base::ManualClock local;  // starts where `clock` does
    ResolvedTokenMemory m(local);
    m.remember("tok", c.expires_at);
    local.advance(c.age);
    EXPECT_EQ(m.fresh().has_value(), c.fresh) << c.expires_at << " after " << c.age.count() << "ns";
    EXPECT_EQ(m.last(), "tok");
  }

  memory.remember("a", 0);
  // The second call replaces the first token; nothing is queued, so forgetting once empties the
  // memory.
  memory.remember("b", 0);
  EXPECT_EQ(memory.fresh(), "b");
  memory.forget();
  EXPECT_EQ(memory.fresh(), std::nullopt);
  EXPECT_EQ(memory.last(), std::nullopt);
}

TEST(UnixTime, WholeSecondsAndZeroBeforeTheEpoch) {
  // The 999 ms are dropped, not rounded up to the next second.
  base::ManualClock clock(base::Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'999)));
  EXPECT_EQ(unix_time_secs(clock), 1'700'000'000u);
  clock.set_system_now(base::Clock::SystemTime(-10s));
  // A time before the epoch gives 0; converted straight to unsigned it would become a huge number
  // of seconds.
  EXPECT_EQ(unix_time_secs(clock), 0u);
}

TEST(FormEncoding, PairsAndBytes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  // A space becomes %20, not a plus sign, and a plus sign becomes %2B. Letters, digits and the
  // four marks - . _ ~ pass through. Encoding goes byte by byte, so a two-byte UTF-8 character
  // gives two escapes, and bytes that are not valid UTF-8 are accepted too. Empty pairs keep their
  // = and &.
  const Case cases[] = {
      {{}, ""},
      {{{"a", "x y&z"}}, "a=x%20y%26z"},
      {{{"grant_type", "refresh_token"}, {"refresh_token", "r+1/="}}, "grant_type=refresh_token&refresh_token=r%2B1%2F%3D"},
      {{{"k~-._", "AZaz09"}}, "k~-._=AZaz09"},
      {{{"\xC3\xA9", "\x01\xFF"}}, "%C3%A9=%01%FF"},
      {{{"", ""}, {"", ""}}, "=&="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_form_body(c.pairs), c.expected);
}

}  // namespace
}  // namespace kiv::auth
