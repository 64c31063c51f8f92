// The token refresh against the fake token endpoint, the resolution's rules and notices, the
// renewal of a refused token, the coordinator, and one refresh for many resolutions in this
// process and another, all on the keychain tool stand-in and the real account-store lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kiv/auth/lock.hpp"
#include "kiv/auth/managed.hpp"
#include "kiv/auth/token.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/base/process.hpp"
#include "kiv/http/url.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/keychain_stand_in.hpp"

namespace kiv::auth {
namespace token_test {

using namespace std::chrono_literals;
using kiv::testing::ScriptedReply;

// Joined to an account's API base by the refresh. The same string scripts the fake server's
// replies and counts its requests.
constexpr std::string_view kTokenPath = "/connect/token";
// Set only for the child process; its presence turns the otherwise skipped test into the second
// resolver.
constexpr const char* kChildVariable = "KIV_AUTH_TEST_RESOLVING_CHILD";

class TokenTest : public ::testing::Test {
 protected:
  TokenTest() {
    for (const char* name : {"ZEMBRIX_ACCESS_TOKEN", "ZEMBRIX_API_BASE", "KIV_AUTH_REFRESH_TIMEOUT_MS",
                             "KIV_AUTH_LOCK_WAIT_MS"}) {
      // Values inherited from the developer's shell would replace the stored token or change the
      // time limits the tests count on.
      stand_in_.env().unset(name);
    }
    reset_resolved_token_for_testing(clock_);
  }
  ~TokenTest() override { reset_resolved_token_for_testing(); }

  std::uint64_t now() const { return unix_time_secs(clock_); }

  // The base ends in a slash on purpose. A refresh has to cope with it when it builds the URL, yet
  // must store it back unchanged, because the stored credentials are compared as a whole.
  ActiveCredentials account(std::string token, std::uint64_t expires_at,
                            std::optional<std::string> refresh = "r-1") const {
    return ActiveCredentials{.account_id = "u1",
                             .email = "u1@example.test",
                             .access_token = std::move(token),
                             .refresh_token = std::move(refresh),
                             .expires_at = expires_at,
                             .api_base = server_.base_url() + "/"};
  }
  static void store(const std::optional<ActiveCredentials>& active) {
    AuthStateV2 state;
    state.revision = 3;
    state.active = active;
    // The active account must also be in the list, otherwise the save refuses the state.
    if (active) state.accounts = {*active};
    ASSERT_TRUE(save_auth_state(state));
  }
  // The stored active credentials; none also for a record that cannot be read.
  static std::optional<ActiveCredentials> stored() {
    auto record = read_auth_state_record();
    if (!record.ok() || !record.value()) return std::nullopt;
    return record.value()->active;
  }
  // One line is logged per run of the keychain tool, so an unchanged count proves that the store
  // was not consulted.
  std::size_t keychain_runs() const { return stand_in_.argv_lines().size(); }
  std::size_t token_requests() const { return server_.requests_for(kTokenPath).size(); }

  // The resolution's answer and what it wrote to standard error.
  std::pair<std::optional<std::string>, std::string> resolve() {
    ::testing::internal::CaptureStderr();
    auto token = kiv::testing::run(resolve_managed_access_token());
    return {token, ::testing::internal::GetCapturedStderr()};
  }

  base::ManualClock clock_;
  kiv::testing::KeychainStandIn stand_in_;
  kiv::testing::FakeHttpServer server_;
};

// The extra text is inserted raw behind the access token, so it has to begin with a comma. An
// empty one gives a reply with neither a refresh token nor a lifetime.
ScriptedReply token_reply(std::string access, std::string extra = R"(,"refresh_token":"r-2","expires_in":3600)") {
  return ScriptedReply::json(200, R"({"access_token":")" + access + "\"" + extra + "}");
}

TEST_F(TokenTest, TheRefreshRequest) {
  server_.enqueue(std::string(kTokenPath), token_reply("a-2", R"(,"refresh_token":"r-2","expires_in":60,"scope":"x")"));
  // Both trailing slashes must go, or the target would not be exactly "/connect/token". The odd
  // refresh token checks the form encoding: the blank becomes %20 and not a plus sign, the plus
  // %2B, the slash %2F and the ampersand %26, so none of them can split or alter the field.
  auto answer = kiv::testing::run(refresh_managed_token(server_.base_url() + "//", "r +1/&"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), (Resp{"a-2", "r-2", 60}));
  const auto requests = server_.requests_for(kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/connect/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r%20%2B1%2F%26");
}

TEST_F(TokenTest, RefreshFailures) {
  auto slow = token_reply("late");
  // Ten times the limit set below, so this reply cannot win the race even on a slow machine.
  slow.head_delay = 3s;
  // The byte E9 is "é" in ISO-8859-1. The error has to show it as the UTF-8 pair C3 A9, which
  // means the reply's declared charset is honoured.
  auto latin1 = ScriptedReply::text(500, "\xE9t\xE9", "text/plain; charset=ISO-8859-1");
  struct Case {
    ScriptedReply reply;
    std::string expected;
    // For messages whose end is worded by the JSON parser or the HTTP client; only the part in
    // front is fixed here.
    bool prefix_only = false;
  };
  const Case cases[] = {
      {ScriptedReply::text(401, "{\"error\":\"invalid_grant\"}\nline two"),
       "refresh Zembrix token: HTTP 401 Unauthorized: {\"error\":\"invalid_grant\"}\nline two"},
      {ScriptedReply::text(599, "odd"), "refresh Zembrix token: HTTP 599 <unknown status code>: odd"},
      {latin1, "refresh Zembrix token: HTTP 500 Internal Server Error: \xC3\xA9t\xC3\xA9"},
      // A long body is shown by its start and its length.
      {ScriptedReply::text(400, std::string(2'000'000, 'b')),
       "refresh Zembrix token: HTTP 400 Bad Request: " + std::string(200, 'b') + " (first 200 of 2000000 bytes)"},
      {ScriptedReply::json(200, R"({"refresh_token":"r-2"})"), "parse Zembrix token response: ", true},
      {ScriptedReply::json(200, R"({"access_token":"a","expires_in":-1})"), "parse Zembrix token response: ", true},
      {ScriptedReply::redirect(307, "http://192.0.2.9/steal"), "refresh Zembrix token: ", true},
      {slow, "refresh Zembrix token timed out after 300ms"},
  };
  stand_in_.env().set("KIV_AUTH_REFRESH_TIMEOUT_MS", "300");
  for (const auto& c : cases) {
    server_.clear_requests();
    server_.enqueue(std::string(kTokenPath), c.reply);
    auto answer = kiv::testing::run(refresh_managed_token(server_.base_url(), "r"));
    ASSERT_FALSE(answer.ok());
    if (c.prefix_only) {
      EXPECT_THAT(answer.error(), ::testing::StartsWith(c.expected));
    } else {
      EXPECT_EQ(answer.error(), c.expected);
    }
    EXPECT_EQ(server_.requests().size(), 1u) << c.expected;  // a redirect is not followed
  }
}

TEST_F(TokenTest, TheRefreshTokenTravelsOnlyOverHttpsOrLoopback) {
  // The ftp address is refused with the same wording as plain http. The check comes before any
  // connection is made, so these addresses are never contacted.
  for (const std::string base : {"http://192.0.2.7:8080/", "http://zembrix.example", "ftp://192.0.2.7"}) {
    auto answer = kiv::testing::run(refresh_managed_token(base, "r"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "refusing to send the Zembrix refresh token over plain http to " + http::url_host(base + "/") +
                                  " (use https)");
  }
}

TEST_F(TokenTest, Resolution) {
  // The braces at the end take the reason for the failure. The text is put together at run time,
  // hence fmt::runtime where it is used.
  const std::string proactive =
      "kiv-auth: proactive Zembrix token refresh failed; using stored token (it may 401 \xE2\x80\x94 re-run `kiv auth "
      "login`) ({})\n";
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::optional<ActiveCredentials> active;
    std::optional<ScriptedReply> reply;
    // Runs between the load of the old credentials and the commit of the new ones, which is the
    // window in which another process could change the store.
    std::function<void()> on_request;  // runs when the token request arrives
    std::function<void()> before;
    std::optional<std::string> expected;
    std::string notice;
    std::size_t requests = 0;
    std::optional<ActiveCredentials> stored_after;  // unchanged when absent
    bool unreadable_after = false;
  };
  auto refreshed = [&](std::string token, std::optional<std::string> refresh, std::uint64_t expires) {
    ActiveCredentials c = account(std::move(token), expires, std::move(refresh));
    return c;
  };
  std::vector<Case> cases;
  // Only 10 seconds are left on the stored token, yet no refresh is sent: the environment's token
  // is taken before the stored one is considered.
  cases.push_back({"override", account("t", now() + 10), std::nullopt, {},
                   [&] { stand_in_.env().set("ZEMBRIX_ACCESS_TOKEN", "env-token"); }, "env-token"});
  cases.push_back({"nobody", std::nullopt, std::nullopt, {}, {}, std::nullopt});
  // An expiry of 0 stands for "not known" and is not read as long past, so the token is used
  // without a refresh.
  cases.push_back({"unknown expiry", account("t", 0), std::nullopt, {}, {}, "t"});
  cases.push_back({"121 s left", account("t", now() + 121), std::nullopt, {}, {}, "t"});
  // The limit is inclusive: with 120 seconds left the token is refreshed, with 121 it is still
  // handed out as it is. The lifetime of 3600 seconds is stored as a point in time, now plus 3600.
  cases.push_back({"120 s left", account("t", now() + 120), token_reply("t-2"), {}, {}, "t-2", "", 1,
                   refreshed("t-2", "r-2", now() + 3600)});
  // The reply names neither a refresh token nor a lifetime, so "r-1" is kept and the expiry
  // becomes 0, meaning unknown.
  cases.push_back({"expired", account("t", 5), token_reply("t-2", ""), {}, {}, "t-2", "", 1,
                   refreshed("t-2", "r-1", 0)});
  // Adding this lifetime to the current time would overflow 64 bits. The sum stays at the maximum;
  // wrapped around, it would look expired at once.
  cases.push_back({"huge lifetime", account("t", 5), token_reply("t-2", R"(,"expires_in":18446744073709551615)"), {},
                   {}, "t-2", "", 1, refreshed("t-2", "r-1", max)});
  // Nothing can be refreshed here, so the token is used until it runs out, without a notice.
  cases.push_back({"no refresh token", account("t", now() + 5, std::nullopt), std::nullopt, {}, {}, "t"});
  cases.push_back({"refused", account("t", now() + 5), ScriptedReply::text(401, "nope"), {}, {}, "t",
                   fmt::format(fmt::runtime(proactive), "refresh Zembrix token: HTTP 401 Unauthorized: nope"), 1});
  // The refusal happens before sending, so the case expects a notice but no request.
  ActiveCredentials plain = account("t", now() + 5);
  plain.api_base = "http://192.0.2.7";
  cases.push_back({"plain http", plain, std::nullopt, {}, {}, "t",
                   fmt::format(fmt::runtime(proactive),
                               "refusing to send the Zembrix refresh token over plain http to 192.0.2.7 (use https)")});
  cases.push_back({"commit fails", account("t", now() + 5), token_reply("t-2"),
                   [] {
                     // Written to the slot directly because the normal save would refuse a state
                     // whose active account is not listed. The commit then fails on loading it,
                     // and the resolution falls back to the token it read at the start.
                     AuthStateV2 broken;
                     broken.revision = 9;
                     broken.active = ActiveCredentials{.account_id = "x", .access_token = "x", .api_base = "https://h"};
                     ASSERT_TRUE(publish_auth_slot(kAuthStateSlot, json::write(broken)));
                   },
                   {}, "t",
                   "kiv-auth: refreshed Zembrix token could not be committed; using current token (invalid Zembrix "
                   "auth state: active account is absent from accounts)\n",
                   1, std::nullopt, true});
  ActiveCredentials other{.account_id = "u2", .access_token = "other-token", .api_base = "https://h"};
  // The account was switched while the refresh was under way. The fresh "t-2" belongs to the
  // former account and is dropped; the caller gets the token of the account now stored.
  cases.push_back({"superseded", account("t", now() + 5), token_reply("t-2"), [other] { store(other); }, {},
                   "other-token", "", 1, other});
  cases.push_back({"unreadable", account("t", now() + 5), std::nullopt, {}, [&] { stand_in_.set_mode("fail"); },
                   std::nullopt, "kiv-auth: cannot read Zembrix credentials (read ZEMBRIX_AUTH_STATE_V2: "});
  cases.push_back({"unreadable, a token resolved before", account("t", now() + 5), std::nullopt, {},
                   [&] {
                     // The notice expected below shows that the store is still tried first. The
                     // remembered token is handed out only because that read fails.
                     remember_resolved_token("earlier", 1);
                     stand_in_.set_mode("fail");
                   },
                   "earlier", "kiv-auth: credential store unreadable (read ZEMBRIX_AUTH_STATE_V2: "});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_resolved_token_for_testing(clock_);
    stand_in_.set_mode(std::nullopt);
    stand_in_.env().unset("ZEMBRIX_ACCESS_TOKEN");
    ASSERT_TRUE(delete_auth_slot(kAuthStateSlot));
    if (c.active) store(*c.active);
    server_.clear_requests();
    if (c.reply) {
      // Reply and hook are captured by value, as the handler stays installed on the server beyond
      // this block.
      server_.set_fallback([reply = *c.reply, hook = c.on_request](const kiv::testing::RecordedRequest&) {
        if (hook) hook();
        return std::optional<ScriptedReply>(reply);
      });
    } else {
      server_.set_fallback({});
    }
    // Must follow the setup of the store, because some cases make the keychain fail from here on.
    if (c.before) c.before();
    const auto [token, notices] = resolve();
    EXPECT_EQ(token, c.expected);
    // An expected notice that ends in a newline is complete and compared exactly. One without it
    // is only the beginning, as the rest comes from the keychain tool.
    if (c.notice.empty() || c.notice.back() == '\n') {
      EXPECT_EQ(notices, c.notice);
    } else {
      // One whole line.
      EXPECT_THAT(notices, ::testing::StartsWith(c.notice));
      EXPECT_EQ(notices.find('\n'), notices.size() - 1) << notices;
    }
    EXPECT_EQ(token_requests(), c.requests);
    // Makes the keychain readable again so that the stored record can be checked after the cases
    // that broke it.
    stand_in_.set_mode(std::nullopt);
    if (c.unreadable_after) {
      EXPECT_FALSE(read_auth_state_record().ok());
    } else {
      EXPECT_EQ(stored(), c.stored_after ? c.stored_after : c.active);
    }
  }
}

TEST_F(TokenTest, WhatIsRememberedAndWhatIsReadAgain) {
  store(account("t", 0));
  ASSERT_EQ(resolve().first, "t");
  const std::size_t runs = keychain_runs();
  EXPECT_EQ(resolve().first, "t");
  EXPECT_EQ(keychain_runs(), runs) << "a token resolved within 30 s is handed out without reading the store";
  // Exactly 30 seconds later the remembered token no longer counts, so the store is read again.
  clock_.advance(30s);
  EXPECT_EQ(resolve().first, "t");
  EXPECT_GT(keychain_runs(), runs);

  // Neither an expiring token without a refresh token nor a failed refresh is remembered.
  reset_resolved_token_for_testing(clock_);
  // With 60 seconds left the token is inside the 120-second limit but cannot be refreshed.
  // Remembering it would delay noticing a new sign-in in the store.
  store(account("t", now() + 60, std::nullopt));
  ASSERT_EQ(resolve().first, "t");
  EXPECT_EQ(last_resolved_token(), std::nullopt);
  store(account("t", now() + 60));
  // The queued replies are used in order: the first resolution meets the 503 and falls back to
  // "t", the second one gets "t-2".
  server_.enqueue(std::string(kTokenPath), ScriptedReply::text(503, "busy"));
  server_.enqueue(std::string(kTokenPath), token_reply("t-2"));
  EXPECT_EQ(resolve().first, "t");
  EXPECT_EQ(resolve().first, "t-2") << "the failed refresh is tried again by the next resolution";
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(last_resolved_token(), std::nullopt) << "a commit empties the memory";
}

TEST_F(TokenTest, TheLockHeldElsewhere) {
  // The wait for the lock is the sum of both settings, 200 + 100, which gives the 300 ms in the
  // messages. A wait shorter than a refresh would give up while the holder is still working
  // normally.
  stand_in_.env().set("KIV_AUTH_LOCK_WAIT_MS", "200");
  stand_in_.env().set("KIV_AUTH_REFRESH_TIMEOUT_MS", "100");  // the wait outlasts a refresh: 300 ms
  store(account("t", 0));
  auto held = acquire_auth_state_lock();  // a separate open file: it excludes this process too
  ASSERT_TRUE(held);
  const auto [token, notices] = resolve();
  EXPECT_EQ(token, std::nullopt);
  EXPECT_EQ(notices, "kiv-auth: cannot read Zembrix credentials (timed out acquiring auth lock after 300ms)\n");
  // The building block returns the bare error; the resolution above wraps the same text into its
  // notice and answers with no token.
  auto loaded = kiv::testing::run(load_active_credentials());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "timed out acquiring auth lock after 300ms");
}

TEST_F(TokenTest, TheCoordinatorWait) {
  // The permit stays taken for as long as this value holds it, so the next wait has to run into
  // its limit.
  auto held = kiv::testing::run(wait_for_credential_coordinator(0ms));
  ASSERT_TRUE(held) << "a free permit is taken even without waiting";
  auto waited = kiv::testing::run(wait_for_credential_coordinator(150ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, AuthStateError::Kind::timeout);
  EXPECT_EQ(waited.error().text(), "timed out waiting for the in-process Zembrix credential coordinator after 150ms");
  // Started while the permit is still held, so it succeeds only if the unlock below wakes a
  // waiter.
  auto later = kiv::testing::start(wait_for_credential_coordinator(kiv::testing::kSoon));
  held.value().unlock();
  ASSERT_EQ(later.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

TEST_F(TokenTest, LoadAndCommitBuildingBlocks) {
  ActiveCredentials first = account("t", 5);
  store(first);
  auto loaded = kiv::testing::run(load_active_credentials());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), first);

  // Puts a token into the memory so that the check after the commit can prove it was emptied.
  // Otherwise the replaced token could go on being handed out for a while.
  remember_resolved_token("t", 0);
  // The reply's 100 is a lifetime in seconds and is stored as now plus 100. Without a new refresh
  // token the stored "r-1" stays.
  auto committed = kiv::testing::run(commit_token_refresh(refresh_basis(first), Resp{"t-2", std::nullopt, 100}, first.api_base));
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_FALSE(committed.value());
  EXPECT_EQ(last_resolved_token(), std::nullopt);
  ActiveCredentials expected = first;
  expected.access_token = "t-2";
  expected.expires_at = now() + 100;
  EXPECT_EQ(stored(), expected);
  // The same basis again: the store has moved on.
  auto again = kiv::testing::run(commit_token_refresh(refresh_basis(first), Resp{"t-3"}, first.api_base));
  ASSERT_TRUE(again.ok());
  // True means superseded: the basis still names "t", but the store holds "t-2", so "t-3" is
  // discarded.
  EXPECT_TRUE(again.value());
  EXPECT_EQ(stored(), expected);
}

TEST_F(TokenTest, RenewingARefusedToken) {
  using K = TokenRenewal::Kind;
  struct Case {
    std::string name;
    std::optional<ActiveCredentials> active;
    std::optional<ScriptedReply> reply;
    TokenRenewal expected;
    std::size_t requests = 0;
  };
  // The refused token is "t" throughout. If the store holds a different one, that is the answer
  // and no request is sent. If it still holds "t", a refresh is made even with an hour left,
  // because the refusal outweighs the recorded expiry. Unlike a resolution, a failed refresh here
  // does not fall back to the stored token.
  const Case cases[] = {
      {"another refresh came first", account("t-newer", now() + 3600), std::nullopt, {K::renewed, "t-newer", ""}},
      {"refused token still stored", account("t", now() + 3600), token_reply("t-2"), {K::renewed, "t-2", ""}, 1},
      {"no refresh token", account("t", now() + 3600, std::nullopt), std::nullopt, {K::no_refresh_token, "", ""}},
      {"nobody", std::nullopt, std::nullopt, {K::no_account, "", ""}},
      {"refused refresh", account("t", now() + 3600), ScriptedReply::text(400, "invalid_grant"),
       {K::refresh_failed, "", "refresh Zembrix token: HTTP 400 Bad Request: invalid_grant"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(delete_auth_slot(kAuthStateSlot));
    if (c.active) store(*c.active);
    server_.clear_requests();
    if (c.reply) server_.enqueue(std::string(kTokenPath), *c.reply);
    EXPECT_EQ(kiv::testing::run(renew_rejected_token("t")), c.expected);
    EXPECT_EQ(token_requests(), c.requests);
  }
  stand_in_.set_mode("fail");
  // Only the kind is compared.
  EXPECT_EQ(kiv::testing::run(renew_rejected_token("t")).kind, K::unreadable);
}

TEST_F(TokenTest, ARenewalWaitsForTheRefreshInFlight) {
  store(account("t-old", now() + 30));
  auto slow = token_reply("t-new");
  // Keeps the first refresh open long enough for the renewal to start while it is still running.
  slow.head_delay = 500ms;
  server_.enqueue(std::string(kTokenPath), slow);
  auto resolving = kiv::testing::start(resolve_managed_access_token());
  // The hosted service refused the old token meanwhile.
  while (server_.requests_for(kTokenPath).empty() && resolving.wait_for(5ms) == std::future_status::timeout) {
  }
  // The token request has arrived by now, so the resolution is in the middle of its refresh. The
  // renewal has to wait for it, then finds "t-new" in the store instead of the refused "t-old" and
  // returns it without a request of its own.
  auto renewing = kiv::testing::start(renew_rejected_token("t-old"));
  ASSERT_EQ(renewing.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_EQ(renewing.get(), (TokenRenewal{TokenRenewal::Kind::renewed, "t-new", ""}));
  EXPECT_EQ(resolving.get(), "t-new");
  EXPECT_EQ(token_requests(), 1u);
}

// Run only as the second process of the test below: one resolution, its token printed.
TEST(ResolvingChild, PrintsItsToken) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs only as a child of OneRefreshForEveryone";
  const auto token = kiv::testing::run(resolve_managed_access_token());
  // The leading newline puts the token on a line of its own within the test runner's output, where
  // the parent looks for it.
  std::printf("\nTOKEN=%s\n", token.value_or("(none)").c_str());
}

TEST_F(TokenTest, OneRefreshForEveryone) {
  // The second process reads the real clock: so does this one here.
  reset_resolved_token_for_testing();
  // With 30 seconds left, every resolver that reads this token wants to refresh it.
  store(account("t-old", unix_time_secs() + 30));
  auto slow = token_reply("t-new");
  // Holds the first refresh open while the other resolutions and the child process arrive.
  slow.head_delay = 800ms;
  server_.enqueue(std::string(kTokenPath), slow);

  base::ProcessSpec child;
  // The link leads to this very test binary, so the child runs the same code, and the filter
  // limits it to the one test meant for it.
  child.program = std::filesystem::read_symlink("/proc/self/exe").string();
  child.args = {"--gtest_filter=ResolvingChild.PrintsItsToken"};
  child.env[kChildVariable] = "1";
  child.timeout = 60s;
  // The call waits for the child to end, so it gets its own thread and the child competes with the
  // resolutions started below.
  auto second_process = std::async(std::launch::async, [&] { return base::run_process(child); });

  std::vector<std::future<std::optional<std::string>>> resolutions;
  // Sixteen resolutions here and one in the child compete, and either process may get to refresh
  // first. Those that wait have to read the store again once it is their turn; going by what they
  // knew before, they would each spend the same refresh token.
  for (int i = 0; i < 16; ++i) resolutions.push_back(kiv::testing::start(resolve_managed_access_token()));
  for (auto& r : resolutions) {
    ASSERT_EQ(r.wait_for(kiv::testing::kSoon * 3), std::future_status::ready);
    EXPECT_EQ(r.get(), "t-new");
  }
  const base::ProcessResult result = second_process.get();
  ASSERT_TRUE(result.success()) << result.stdout_data << result.stderr_data;
  EXPECT_THAT(result.stdout_data, ::testing::HasSubstr("\nTOKEN=t-new\n")) << result.stderr_data;
  // Seventeen resolutions, one request: the count covers both processes, since both talk to this
  // server.
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(stored()->access_token, "t-new");
}

}  // namespace
}  // namespace kiv::auth
