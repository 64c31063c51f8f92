/*
 * Pins the text form of the auth state and the rules a state must meet once it is read. Reading
 * and checking are separate steps: the codec refuses wrong types, ranges and shapes, while a
 * well-formed state with an unsupported schema or mismatched parts parses and is refused by the
 * consistency check. The codec tests work on pairs of texts, so the exact output and error wording
 * are part of what is held fixed. The rule tests start from one consistent state, change it, and
 * look at the first rule reported. A last test covers turning a token lifetime into an expiry
 * time.
 */
#include "kiv/auth/state.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kiv/testing/record_cases.hpp"

namespace kiv::auth {
namespace state_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

TEST(AuthStateCodec, RoundTrips) {
  // In each pair the first text is read and the second is what must be written back. Input order
  // is free, but output order is fixed, so a reordered member shows up here even though reading
  // would still work.
  expect_round_trips<AuthStateV2>({
      // The smallest state gains its list and flag, and nothing else.
      {R"({"schema":2,"revision":0,"generation":0})",
       R"({"schema":2,"revision":0,"generation":0,"accounts":[],"tombstone":false})"},
      // Nulls read as absence; unknown members are dropped.
      {R"({"tombstone":true,"active":null,"completion":null,"login_lease":null,"attempt_failure":null,)"
       R"("generation":3,"revision":9,"schema":1,"extra":[1]})",
       R"({"schema":1,"revision":9,"generation":3,"accounts":[],"tombstone":true})"},
      // Every member, in the written order.
      {R"({"attempt_failure":{"retryable":true,"message":"m","error_code":"E","generation":1,"attempt_id":"f"},)"
       R"("login_lease":{"attempt_id":"l","revision":2,"generation":1,"worker_id":"w"},)"
       R"("completion":{"attempt_id":"c","generation":1},)"
       R"("accounts":[{"account_id":"a","access_token":"t","api_base":"https://h","email":"a@x"}],)"
       R"("active":{"account_id":"a","access_token":"t","api_base":"https://h","refresh_token":"r","expires_at":7},)"
       R"("schema":2,"revision":4,"generation":1})",
       R"({"schema":2,"revision":4,"generation":1,)"
       R"("active":{"account_id":"a","access_token":"t","refresh_token":"r","expires_at":7,"api_base":"https://h"},)"
       R"("accounts":[{"account_id":"a","email":"a@x","access_token":"t","expires_at":0,"api_base":"https://h"}],)"
       R"("completion":{"attempt_id":"c","generation":1,"account_id":null,"session":null},)"
       R"("login_lease":{"attempt_id":"l","revision":2,"generation":1,"attempt_expires_at_unix_ms":0,"worker_id":"w"},)"
       R"("attempt_failure":{"attempt_id":"f","generation":1,"error_code":"E","message":"m","retryable":true},)"
       R"("tombstone":false})"},
  });
  // The first input is the positional form, and it is written back as an object. Absent optional
  // texts are left out, while `expires_at` is written even when it is 0.
  expect_round_trips<ActiveCredentials>({
      {R"(["a",null,"N","t",null,5,"b"])", R"({"account_id":"a","name":"N","access_token":"t","expires_at":5,"api_base":"b"})"},
      {R"({"account_id":"a","access_token":"t","api_base":"b","email":null,"refresh_token":null})",
       R"({"account_id":"a","access_token":"t","expires_at":0,"api_base":"b"})"},
  });
  // Unlike the credentials, this record writes its absent members as null instead of leaving them
  // out.
  expect_round_trips<AuthCompletionRecord>({
      {R"({"attempt_id":"c","generation":0,"session":"s"})",
       R"({"attempt_id":"c","generation":0,"account_id":null,"session":"s"})"},
  });
  // The attempt's expiry is written as 0 when absent, but the three worker members appear only
  // when present.
  expect_round_trips<LoginAttemptLease>({
      {R"({"attempt_id":"l","revision":0,"generation":0,"worker_owner_id":"o","worker_id":"w","worker_expires_at_unix_ms":9})",
       R"({"attempt_id":"l","revision":0,"generation":0,"attempt_expires_at_unix_ms":0,"worker_owner_id":"o","worker_id":"w","worker_expires_at_unix_ms":9})"},
  });
}

TEST(AuthStateCodec, ListOfCredentials) {
  const auto list = kiv::json::read<std::vector<ActiveCredentials>>(
      R"([{"account_id":"a","access_token":"t","api_base":"b"},{"account_id":"c","access_token":"u","api_base":"d"}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].account_id, "c");
}

TEST(AuthStateCodec, Refusals) {
  // Null is accepted for optional members such as `active`, but not for `tombstone` or `accounts`,
  // which may be left out but must have their own type when given. The schema is one byte wide, so
  // 256 is refused for its range before any rule about supported schemas applies.
  expect_failures<AuthStateV2>({
      {R"({"revision":0,"generation":0})", "missing field `schema`"},
      {R"({"schema":256,"revision":0,"generation":0})", "invalid value: integer `256`, expected u8"},
      {R"({"schema":2,"revision":-1,"generation":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"schema":2,"revision":0,"generation":0,"tombstone":null})", "invalid type: unit value, expected a boolean"},
      {R"({"schema":2,"revision":0,"generation":0,"accounts":null})", "invalid type: unit value, expected a sequence"},
      {R"({"schema":2,"schema":2,"revision":0,"generation":0})", "duplicate field `schema`", true},
      {R"({"schema":2,"revision":0,"generation":0,"active":{"account_id":"a","access_token":"t"}})",
       "missing field `api_base`"},
  });
  // `retryable` has no default, so a failure that does not say whether it can be retried is
  // refused.
  expect_failures<StoredAttemptFailure>({
      {R"({"attempt_id":"f","generation":1,"error_code":"E","message":"m"})", "missing field `retryable`"},
      {R"({"attempt_id":"f","generation":1,"error_code":"E","message":"m","retryable":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
  });
  expect_failures<ActiveCredentials>({
      {R"({"account_id":"a","access_token":"t","api_base":"b","expires_at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
  });
}

TEST(AuthStateCodec, ArrayForms) {
  // Array elements are matched by position, and the tail may be cut off once the three required
  // numbers are there. In the longer case the fourth element is `active`, the fifth the account
  // list and the sixth the completion, itself given as an array of two. The largest 64-bit
  // generation must come back digit for digit.
  expect_round_trips<AuthStateV2>({
      {"[2,0,0]", R"({"schema":2,"revision":0,"generation":0,"accounts":[],"tombstone":false})"},
      {R"([2,1,18446744073709551615,null,[["a",null,null,"t",null,0,"b"]],["c",1],null,null,true])",
       R"({"schema":2,"revision":1,"generation":18446744073709551615,)"
       R"("accounts":[{"account_id":"a","access_token":"t","expires_at":0,"api_base":"b"}],)"
       R"("completion":{"attempt_id":"c","generation":1,"account_id":null,"session":null},"tombstone":true})"},
  });
  expect_round_trips<ActiveCredentials>({
      {R"(["a",null,null,"t",null,0,"b"])", R"({"account_id":"a","access_token":"t","expires_at":0,"api_base":"b"})"},
  });
  // The lease can also stop after its three required members. A null in the last place reads as an
  // absent worker expiry and is not written back.
  expect_round_trips<LoginAttemptLease>({
      {R"(["l",0,0])", R"({"attempt_id":"l","revision":0,"generation":0,"attempt_expires_at_unix_ms":0})"},
      {R"(["l",0,0,5,"o","w",null])",
       R"({"attempt_id":"l","revision":0,"generation":0,"attempt_expires_at_unix_ms":5,"worker_owner_id":"o","worker_id":"w"})"},
  });
  expect_round_trips<AuthCompletionRecord>({
      {R"(["c",1])", R"({"attempt_id":"c","generation":1,"account_id":null,"session":null})"},
  });
  // Two elements end before the required `generation`, and the error gives the count reached. The
  // state has nine members, so a tenth element is reported as trailing text. Position does not
  // loosen types: null is still refused in the list's place.
  expect_failures<AuthStateV2>({
      {"[2,0]", "invalid length 2, expected struct AuthStateV2 with 9 elements"},
      {"[2,0,0,null,[],null,null,null,false,1]", "trailing characters", true},
      {"[2,0,0,null,null]", "invalid type: unit value, expected a sequence"},
  });
  // The length names the position of the first required member that was not found. With ["a"],
  // `email` and `name` at positions 1 and 2 may be absent, so reading goes on to `access_token` at
  // position 3 and reports 3, not 1. With six elements it is `api_base` at position 6.
  expect_failures<ActiveCredentials>({
      {R"(["a",null,null,"t",null,0])", "invalid length 6, expected struct ActiveCredentials with 7 elements"},
      {R"(["a"])", "invalid length 3, expected struct ActiveCredentials with 7 elements"},
  });
  expect_failures<LoginAttemptLease>({
      {R"(["l",0])", "invalid length 2, expected struct LoginAttemptLease with 7 elements"},
  });
  expect_failures<AuthCompletionRecord>({
      {R"(["c"])", "invalid length 1, expected struct AuthCompletionRecord with 4 elements"},
  });
  // This record has no positional form: even an array with every member in order is refused.
  expect_failures<StoredAttemptFailure>({
      {R"(["f",1,"E","m",true])", "invalid type: sequence, expected struct StoredAttemptFailure"},
  });
}

TEST(AuthStateCodec, Integers) {
  // A number written with a fraction or exponent is a floating point value even when it is whole,
  // so both 1.0 and 1e0 are refused. One past the largest 64-bit value is also read as floating
  // point, which is why the error shows a rounded number and a type problem rather than a range
  // problem.
  expect_failures<AuthStateV2>({
      {R"({"schema":2,"revision":1.0,"generation":0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"schema":2,"revision":1e0,"generation":0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"schema":-1,"revision":0,"generation":0})", "invalid value: integer `-1`, expected u8"},
      {R"({"schema":2,"revision":0,"generation":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"schema":2,"revision":0,"generation":0,"revision":1})", "duplicate field `revision`", true},
  });
  // The largest value must be kept exactly, with no detour through floating point.
  EXPECT_EQ(kiv::json::read<LoginAttemptLease>(R"({"attempt_id":"l","revision":0,"generation":0,)"
                                               R"("worker_expires_at_unix_ms":18446744073709551615})")
                .worker_expires_at_unix_ms,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(AuthStateCodec, SlotTextHoldsOneValue) {
  // Trailing blanks, tabs and line ends are allowed after the value. Equality with a default-built
  // state also shows that the default schema is 2.
  EXPECT_EQ(parse_auth_state("{\"schema\":2,\"revision\":0,\"generation\":0} \t\r\n"), AuthStateV2{});
  for (const char* text : {R"({"schema":2,"revision":0,"generation":0} x)", R"({"schema":2,"revision":0,"generation":0}{})"}) {
    SCOPED_TRACE(text);
    try {
      (void)parse_auth_state(text);
      // Reached only if the text was accepted, so a parse that does not throw fails the test.
      ADD_FAILURE() << "read";
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), "trailing characters");
    }
  }
}

// A consistent state with one active account and a lease and failure of its generation.
AuthStateV2 consistent() {
  AuthStateV2 state;
  state.revision = 5;
  state.generation = 2;
  state.active = ActiveCredentials{.account_id = "acct", .access_token = "tok", .api_base = "https://api"};
  state.accounts = {*state.active};
  // The lease carries the state's own revision and generation, and the failure its generation.
  // Changing the state's numbers without changing these breaks the matching rules.
  state.login_lease = LoginAttemptLease{.attempt_id = "l", .revision = 5, .generation = 2};
  state.attempt_failure = StoredAttemptFailure{.attempt_id = "f", .generation = 2};
  return state;
}

// The check reports one violation, the first in a fixed order: schema, active credentials, active
// account in the list, lease, worker claim, failure. Cases that break two rules at once hold that
// order in place.
TEST(AuthStateRules, FirstViolatedRuleInOrder) {
  struct Case {
    const char* what;
    void (*change)(AuthStateV2&);
    // Empty when the changed state must still pass; `message` is then not looked at.
    std::optional<StateRule> rule;
    const char* message;
  };
  // An id or address made of white space, the wide space U+3000 included, counts as blank, but a
  // token is refused only when it is empty. Ids are compared without trimming, so " acct " does
  // not match "acct". In the case with revision 6 and a worker id, both lease rules are broken and
  // the mismatch is the one reported.
  const Case cases[] = {
      {"consistent", [](AuthStateV2&) {}, std::nullopt, ""},
      {"schema 1", [](AuthStateV2& s) { s.schema = 1; }, StateRule::schema, "unsupported schema 1"},
      {"schema 3 before a broken active", [](AuthStateV2& s) { s.schema = 3; s.active->access_token.clear(); },
       StateRule::schema, "unsupported schema 3"},
      {"blank id", [](AuthStateV2& s) { s.active->account_id = " \t\u3000"; }, StateRule::active_complete,
       "active credentials are incomplete"},
      {"blank api base", [](AuthStateV2& s) { s.active->api_base = "  "; }, StateRule::active_complete,
       "active credentials are incomplete"},
      {"empty token", [](AuthStateV2& s) { s.active->access_token.clear(); }, StateRule::active_complete,
       "active credentials are incomplete"},
      {"incomplete active reported before a lease mismatch",
       [](AuthStateV2& s) { s.active->api_base = ""; s.login_lease->generation = 9; }, StateRule::active_complete,
       "active credentials are incomplete"},
      {"white-space token passes", [](AuthStateV2& s) { s.active->access_token = "  "; }, std::nullopt, ""},
      {"active missing from list", [](AuthStateV2& s) { s.accounts.clear(); }, StateRule::active_in_accounts,
       "active account is absent from accounts"},
      {"ids compared exactly", [](AuthStateV2& s) { s.accounts[0].account_id = " acct "; },
       StateRule::active_in_accounts, "active account is absent from accounts"},
      {"lease one revision ahead", [](AuthStateV2& s) { s.login_lease->revision = 6; }, StateRule::lease_matches,
       "login lease does not match the authoritative revision/generation"},
      {"lease of another generation", [](AuthStateV2& s) { s.login_lease->generation = 1; s.login_lease->revision = 0; },
       StateRule::lease_matches, "login lease does not match the authoritative revision/generation"},
      {"blank lease id", [](AuthStateV2& s) { s.login_lease->attempt_id = " "; }, StateRule::lease_matches,
       "login lease does not match the authoritative revision/generation"},
      {"lease mismatch reported before its worker claim",
       [](AuthStateV2& s) { s.login_lease->revision = 6; s.login_lease->worker_id = "w"; }, StateRule::lease_matches,
       "login lease does not match the authoritative revision/generation"},
      {"worker without owner", [](AuthStateV2& s) { s.login_lease->worker_id = "w"; s.login_lease->worker_expires_at_unix_ms = 1; },
       StateRule::lease_worker_complete, "login lease has an incomplete worker claim"},
      {"whole worker claim",
       [](AuthStateV2& s) {
         // A worker claim is whole or absent: owner, worker and expiry must all be set together.
         // The earlier case sets two of the three and is refused.
         s.login_lease->worker_owner_id = "o";
         s.login_lease->worker_id = "w";
         s.login_lease->worker_expires_at_unix_ms = 1;
       },
       std::nullopt, ""},
      {"failure of another generation", [](AuthStateV2& s) { s.attempt_failure->generation = 3; },
       StateRule::failure_matches, "attempt failure does not match the authoritative generation"},
      {"blank failure id", [](AuthStateV2& s) { s.attempt_failure->attempt_id = ""; }, StateRule::failure_matches,
       "attempt failure does not match the authoritative generation"},
      {"no active, lease or failure", [](AuthStateV2& s) { s = AuthStateV2{}; s.tombstone = true; }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so a change made by one does not reach the next.
    AuthStateV2 state = consistent();
    c.change(state);
    const auto found = check_consistency(state);
    if (!c.rule) {
      EXPECT_EQ(found, std::nullopt);
      // Nothing was found, so there is no rule or message to compare below.
      continue;
    }
    // Must stop the test here, because the next lines read through the optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->rule, *c.rule);
    EXPECT_EQ(found->message, c.message);
  }
}

// Parsing accepts schema 3 without complaint; the refusal comes from the check. Code that parses a
// slot has to validate the result as a separate step.
TEST(AuthStateRules, ReadStateIsChecked) {
  const auto state = parse_auth_state(R"({"schema":3,"revision":0,"generation":0})");
  EXPECT_EQ(check_consistency(state)->message, "unsupported schema 3");
  EXPECT_EQ(validate_auth_state(state).error(), AuthStateError::invalid("unsupported schema 3"));
  // The error keeps the bare rule message, and the prefix is added when it is turned into text.
  EXPECT_EQ(validate_auth_state(state).error().text(), "invalid Zembrix auth state: unsupported schema 3");
  EXPECT_TRUE(validate_auth_state(consistent()));
}

TEST(RefreshAnswer, ExpiryFromLifetime) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // An absent lifetime and a null one both give 0, the value for an unknown expiry, and not the
  // current time.
  EXPECT_EQ(refreshed_expires_at(kiv::json::read<Resp>(R"({"access_token":"t"})"), 1000), 0u);
  EXPECT_EQ(refreshed_expires_at(kiv::json::read<Resp>(R"({"access_token":"t","expires_in":null})"), 1000), 0u);
  // The lifetime is added to the given time in seconds: 1000 + 60 = 1060.
  EXPECT_EQ(refreshed_expires_at(kiv::json::read<Resp>(R"({"access_token":"t","expires_in":60})"), 1000), 1060u);
  // The sum stops at the maximum. Plain unsigned addition would wrap to 999, an expiry that
  // already lies in the past.
  EXPECT_EQ(refreshed_expires_at(Resp{.access_token = "t", .expires_in = kMax}, 1000), kMax);
  // A negative lifetime is refused while reading, so the addition does not have to deal with one.
  expect_failures<Resp>({
      {R"({"refresh_token":"r"})", "missing field `access_token`"},
      {R"({"access_token":"t","expires_in":-5})", "invalid value: integer `-5`, expected u64"},
  });
}

}  // namespace
}  // namespace kiv::auth
