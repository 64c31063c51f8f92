/*
 * Checks the account store against an in-memory keychain: the slot primitives, the versioned state
 * record, the migration of the older slot layout into that record, and the commit of refreshed
 * tokens. The tests seed the slots, call a store function and compare its answer, the slots left
 * behind and the logged operations. The load reads the V2 slot first; when that is absent it
 * builds a state from the older slots, publishes it and only then deletes them. The token commit
 * loads the state, compares it with the basis the refresh started from, and saves or reports
 * itself superseded. Failures are injected by slot name and must leave the stored text as it was.
 */
#include "kiv/auth/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kiv/json/codec.hpp"
#include "memory_keychain.hpp"

namespace kiv::auth {
namespace store_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MemoryKeychain;

// Serves as the largest number a legacy text may hold and as the revision at which counting stops.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Kept in byte order because the recorded deletes are compared with it element by element, so a
// new fixed slot has to go in at its sorted place. The V2 state slot is not in the list: the
// cleanup runs after the publish and would otherwise delete its own result.
const std::vector<std::string> kFixedSlotsSorted = {
    "ZEMBRIX_ACCESS_TOKEN",    "ZEMBRIX_ACCESS_TOKEN_EXPIRES_AT", "ZEMBRIX_ACCOUNTS",      "ZEMBRIX_ACTIVE_ACCOUNT_ID",
    "ZEMBRIX_API_BASE",        "ZEMBRIX_AUTH_COMPLETION",         "ZEMBRIX_AUTH_GENERATION", "ZEMBRIX_REFRESH_TOKEN",
};

TEST(AuthSlots, ReadDeletePublish) {
  MemoryKeychain keychain;
  keychain.slots["S"] = "text";
  EXPECT_EQ(read_auth_slot(keychain, "S").value(), "text");
  // A slot that was never written is a successful read holding no value, not an error. The
  // migration depends on this to tell an absent slot from a keychain that refuses.
  EXPECT_EQ(read_auth_slot(keychain, "T").value(), std::nullopt);
  EXPECT_TRUE(delete_auth_slot(keychain, "S"));
  EXPECT_TRUE(delete_auth_slot(keychain, "S"));  // already gone
  EXPECT_TRUE(publish_auth_slot(keychain, "S", "new"));
  EXPECT_EQ(keychain.slots["S"], "new");

  // The slot still holds "new" at this point, so the errors below come from the refusals alone and
  // not from a missing value.
  keychain.failing_reads = {"S"};
  keychain.failing_publishes = {"S"};
  keychain.failing_deletes = {"S"};
  EXPECT_EQ(read_auth_slot(keychain, "S").error(), AuthStateError::storage("read S: secret store error: read refused"));
  EXPECT_EQ(publish_auth_slot(keychain, "S", "x").error(),
            AuthStateError::storage("publish S: secret store error: write refused"));
  EXPECT_EQ(delete_auth_slot(keychain, "S").error(),
            AuthStateError::storage("delete S: secret store error: delete refused"));
  // A storage error's text is its bare message. Errors of the invalid kind get the prefix "invalid
  // Zembrix auth state: " in their text, as the record cases below show.
  EXPECT_EQ(delete_auth_slot(keychain, "S").error().text(), "delete S: secret store error: delete refused");
}

TEST(AuthStateRecord, ReadAndChecked) {
  struct Case {
    const char* what;
    std::optional<std::string> slot;
    std::optional<std::string> error;  // the error's text; none: read
  };
  // White space after the record is accepted, other text is not. In the trailing text case the
  // object takes columns 1 to 40 and the space column 41, so the x is reported at column 42.
  const Case cases[] = {
      {"no slot", std::nullopt, std::nullopt},
      {"consistent", R"({"schema":2,"revision":1,"generation":0} )", std::nullopt},
      {"trailing text", R"({"schema":2,"revision":1,"generation":0} x)",
       "invalid Zembrix auth state: parse V2 record: trailing characters at line 1 column 42"},
      {"not JSON", "{", "invalid Zembrix auth state: parse V2 record: EOF while parsing an object at line 1 column 1"},
      {"old schema", R"({"schema":1,"revision":0,"generation":0})", "invalid Zembrix auth state: unsupported schema 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryKeychain keychain;
    if (c.slot) keychain.slots["ZEMBRIX_AUTH_STATE_V2"] = *c.slot;
    // A legacy token lies beside the state slot in every case. If this read started a migration,
    // it would show in the log and in the slots, above all in the case without a state slot.
    keychain.slots["ZEMBRIX_ACCESS_TOKEN"] = "legacy";
    const auto before = keychain.slots;
    auto read = read_auth_state_record(keychain);
    if (c.error) {
      ASSERT_FALSE(read);
      // The keychain answered the read, so a bad record counts as invalid rather than as a storage
      // failure.
      EXPECT_EQ(read.error().kind, AuthStateError::Kind::invalid);
      EXPECT_EQ(read.error().text(), *c.error);
    } else {
      ASSERT_TRUE(read) << read.error().text();
      // No slot gives success with an empty optional, so a caller can tell "nothing stored yet"
      // from a record that cannot be used.
      EXPECT_EQ(read.value().has_value(), c.slot.has_value());
    }
    // Only the state slot is read; nothing is repaired, written or migrated.
    EXPECT_THAT(keychain.log, ElementsAre("read ZEMBRIX_AUTH_STATE_V2"));
    EXPECT_EQ(keychain.slots, before);
  }
}

// ---- Saving ----------------------------------------------------------------------------------

AuthStateV2 signed_in() {
  // Fills the optional parts of the state as well, so that a commit which drops one of them fails
  // the comparison of whole states in the tests below.
  AuthStateV2 state;
  state.revision = 4;
  state.generation = 1;
  state.active = ActiveCredentials{.account_id = "a", .email = "a@x", .access_token = "t1", .refresh_token = "r1",
                                   .expires_at = 50, .api_base = "https://a"};
  // Account "a" appears twice, and neither entry holds the active token "t1". A save accepts this:
  // the active account's id has to be present in the list, but its entry need not be equal to the
  // active credentials. The double entry lets a test see which of the two a commit replaces.
  state.accounts = {ActiveCredentials{.account_id = "x", .access_token = "tx", .api_base = "https://x"},
                    ActiveCredentials{.account_id = "a", .access_token = "old", .api_base = "https://a"},
                    ActiveCredentials{.account_id = "a", .access_token = "second", .api_base = "https://a"}};
  // The completion carries generation 0 while the state is at 1, and the state can still be saved.
  // The match of generations is demanded when an older completion is migrated, not here.
  state.completion = AuthCompletionRecord{.attempt_id = "c", .generation = 0};
  state.login_lease = LoginAttemptLease{.attempt_id = "l", .revision = 4, .generation = 1};
  state.attempt_failure = StoredAttemptFailure{.attempt_id = "f", .generation = 1};
  state.tombstone = true;
  return state;
}

TEST(SaveAuthState, WritesCompactTextAndRefusesWhatBreaksARule) {
  MemoryKeychain keychain;
  AuthStateV2 state;
  // A single space passes as an access token and "b" as an API base: the save does not trim these
  // values or check that the base is a URL.
  state.active = ActiveCredentials{.account_id = "a", .access_token = " ", .api_base = "b"};
  state.accounts = {*state.active};
  ASSERT_TRUE(save_auth_state(keychain, state));
  // Optional fields without a value, such as the email, the refresh token and the completion, are
  // left out of the text, while a zero expiry and a false tombstone are written. The exact text is
  // compared, so a change of field order or spacing fails here.
  EXPECT_EQ(keychain.slots["ZEMBRIX_AUTH_STATE_V2"],
            R"({"schema":2,"revision":0,"generation":0,"active":{"account_id":"a","access_token":" ","expires_at":0,)"
            R"("api_base":"b"},"accounts":[{"account_id":"a","access_token":" ","expires_at":0,"api_base":"b"}],)"
            R"("tombstone":false})");

  // Each change is applied to a fresh copy of the valid state above, so the message can only come
  // from the one rule it breaks. The lambdas capture nothing, which lets them convert to plain
  // function pointers.
  const std::pair<const char*, void (*)(AuthStateV2&)> broken[] = {
      {"active account is absent from accounts", [](AuthStateV2& s) { s.accounts.clear(); }},
      {"unsupported schema 3", [](AuthStateV2& s) { s.schema = 3; }},
  };
  for (const auto& [message, change] : broken) {
    SCOPED_TRACE(message);
    // Emptied so that the check below proves the rules are tested before the keychain is touched
    // at all, not merely before the write.
    keychain.log.clear();
    AuthStateV2 bad = state;
    change(bad);
    EXPECT_EQ(save_auth_state(keychain, bad).error(), AuthStateError::invalid(message));
    EXPECT_TRUE(keychain.log.empty());
  }
  // A token that is not valid UTF-8 would be written changed: refused, nothing stored.
  AuthStateV2 mangled = state;
  // The byte 0xFF never occurs in valid UTF-8. It goes into the active credentials and the account
  // entry alike, so both stay in step and the encoding is what the save objects to.
  mangled.active->access_token = mangled.accounts[0].access_token = "t\xff";
  auto refused = save_auth_state(keychain, mangled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AuthStateError::Kind::invalid);
  EXPECT_THAT(refused.error().message, StartsWith("serialize V2 record: "));
  EXPECT_TRUE(keychain.log.empty());
}

// ---- Migration of the older layout -----------------------------------------------------------

// A keychain of the older layout: accounts "b" and "a" (in that order) with their stashes, and a
// token in the fixed slots.
MemoryKeychain legacy_keychain(std::optional<std::string> registry_active = "b") {
  MemoryKeychain keychain;
  // The closing brace is left off here so that the active id can be added or left out entirely; a
  // registry without that key is a different case from one with an empty id. The field "extra"
  // shows that unknown fields in an entry are ignored.
  std::string registry = R"({"accounts":[{"id":"b","name":"B","extra":1},{"id":"a","email":"a@x"}])";
  if (registry_active) registry += R"(,"active":")" + *registry_active + "\"";
  keychain.slots["ZEMBRIX_ACCOUNTS"] = registry + "}";
  keychain.slots["ZEMBRIX_TOKENS_b"] = R"({"access":"tb","refresh":"rb","expires_at":"7","api_base":"https://b"})";
  // This stash has no expiry and no API base. The migration fills in 0 and the default base, as
  // the expected credentials for "a" show.
  keychain.slots["ZEMBRIX_TOKENS_a"] = R"({"access":"ta"})";
  keychain.slots["ZEMBRIX_ACCESS_TOKEN"] = "tf";
  keychain.slots["ZEMBRIX_REFRESH_TOKEN"] = "rf";
  // The blanks around the number belong to the test: the fixed slot's text is trimmed and gives
  // 100.
  keychain.slots["ZEMBRIX_ACCESS_TOKEN_EXPIRES_AT"] = " 100 ";
  keychain.slots["ZEMBRIX_API_BASE"] = "https://f";
  return keychain;
}

// What the stash of "b" becomes when no fixed-slot token replaces it: the name comes from the
// registry entry, the tokens, expiry and base from the stash, with the expiry text "7" turned into
// the number 7.
const ActiveCredentials kStashB{.account_id = "b", .name = "B", .access_token = "tb", .refresh_token = "rb",
                                .expires_at = 7, .api_base = "https://b"};
const ActiveCredentials kStashA{.account_id = "a", .email = "a@x", .access_token = "ta",
                                .api_base = std::string(kDefaultManagedApiBase)};

AuthStateV2 load_ok(MemoryKeychain& keychain) {
  // A failed load is recorded as a test failure but does not stop the caller, which goes on with
  // an empty state.
  auto loaded = load_auth_state(keychain);
  EXPECT_TRUE(loaded) << loaded.error().text();
  return loaded ? loaded.value() : AuthStateV2{};
}

TEST(Migration, TokenAttribution) {
  struct Case {
    const char* what;
    std::optional<std::string> marker;           // ZEMBRIX_ACTIVE_ACCOUNT_ID
    std::optional<std::string> registry_active;  // the registry's `active`
    std::optional<std::string> owner;            // none: unattributable
  };
  // A marker, when its slot exists, must name a registry account exactly and must not contradict
  // the registry's active id. The registry's id stands in only when there is no marker slot: a
  // blank marker does not count as absent, so " \t" loses the token although the registry says
  // "b". In doubt the token is dropped, because keeping it could file one account's token under
  // another.
  const Case cases[] = {
      {"marker agrees with the registry", "b", "b", "b"},
      {"marker alone", "a", std::nullopt, "a"},
      {"registry's active id without marker", std::nullopt, "b", "b"},
      {"blank marker", " \t", "b", std::nullopt},
      {"unknown marker", "__unknown__", std::nullopt, std::nullopt},
      {"marker differs from the registry", "a", "b", std::nullopt},
      {"no marker, no registry id", std::nullopt, std::nullopt, std::nullopt},
      {"marker names no registry account", "c", std::nullopt, std::nullopt},
      {"marker used untrimmed", " a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryKeychain keychain = legacy_keychain(c.registry_active);
    if (c.marker) keychain.slots["ZEMBRIX_ACTIVE_ACCOUNT_ID"] = *c.marker;
    ::testing::internal::CaptureStderr();
    // The notice goes to standard error during the load, so the capture has to be started before
    // it and collected before the comparisons.
    const AuthStateV2 state = load_ok(keychain);
    const std::string note = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.revision, 0u);
    EXPECT_EQ(state.schema, 2);
    if (!c.owner) {
      EXPECT_EQ(note,
                "kiv-auth: discarding an unattributable legacy Zembrix token (the fixed keychain slot names no known "
                "account) \u2014 sign in again\n");
      EXPECT_EQ(state.active, std::nullopt);
      // Dropping the fixed-slot token costs no account: both stashes are kept, in registry order.
      EXPECT_EQ(state.accounts, (std::vector{kStashB, kStashA}));
    } else {
      EXPECT_EQ(note, "");
      // The owner keeps its identity from the registry (name "B" or email "a@x"), while tokens,
      // expiry and base all come from the fixed slots. Mixing in the stash's values would pair
      // tokens of different sign-ins.
      ActiveCredentials fixed = *c.owner == "b" ? kStashB : kStashA;
      fixed.access_token = "tf";
      fixed.refresh_token = "rf";
      fixed.expires_at = 100;
      fixed.api_base = "https://f";
      EXPECT_EQ(state.active, fixed);
      // The owner appears once, last, with the fixed-slot tokens instead of its stash.
      EXPECT_EQ(state.accounts, (std::vector{*c.owner == "b" ? kStashA : kStashB, fixed}));
    }
    // Stored, and every older slot gone (the token too when it was dropped).
    EXPECT_EQ(kiv::json::read<AuthStateV2>(keychain.slots["ZEMBRIX_AUTH_STATE_V2"]), state);
    EXPECT_EQ(keychain.slots.size(), 1u);
  }
}

TEST(Migration, NumberTexts) {
  // White space is trimmed, Unicode blanks such as U+00A0 and U+3000 included, then one plus sign
  // and decimal digits are accepted. Everything else gives 0 instead of an error, so a bad number
  // does not block the migration. The largest 64-bit value is still read; one more overflows and
  // gives 0, not the maximum.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"7", 7},   {" 7 ", 7},  {"+7", 7},   {"\u00a07\u3000", 7}, {"-7", 0},
      {"7a", 0},  {"", 0},     {"+", 0},    {"7 7", 0},           {"18446744073709551615", kMax},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    MemoryKeychain keychain = legacy_keychain();
    // Generation and expiry get the same text because both fixed slots follow the same number
    // rule.
    keychain.slots["ZEMBRIX_AUTH_GENERATION"] = text;
    keychain.slots["ZEMBRIX_ACCESS_TOKEN_EXPIRES_AT"] = text;
    const AuthStateV2 state = load_ok(keychain);
    EXPECT_EQ(state.generation, number);
    ASSERT_TRUE(state.active);
    EXPECT_EQ(state.active->expires_at, number);
  }
  // A stash's expiry is read as it stands, untrimmed.
  MemoryKeychain keychain = legacy_keychain();
  // With its leading blank this text is no number and gives 0, although the same text in the fixed
  // slot would give 100. The plus sign in the other stash is accepted in both places.
  keychain.slots["ZEMBRIX_TOKENS_a"] = R"({"access":"ta","expires_at":" 100"})";
  keychain.slots["ZEMBRIX_TOKENS_b"] = R"({"access":"tb","expires_at":"+100"})";
  // Without a fixed token no account is active and both stashes stand as they are. Otherwise "b"
  // would take its expiry from the fixed slot, which also reads as 100 and would hide what the
  // stash gave, and it would move to the end of the list.
  keychain.slots.erase("ZEMBRIX_ACCESS_TOKEN");
  const AuthStateV2 state = load_ok(keychain);
  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[0].expires_at, 100u);
  EXPECT_EQ(state.accounts[1].expires_at, 0u);
}

TEST(Migration, CompletionOnlyOfTheSameGeneration) {
  // The older generation is 3, so only a completion that carries 3 survives. The array form is
  // read by position and counts as well. A missing generation or unreadable text just drops the
  // completion; unlike a corrupt registry or stash, it does not fail the load.
  const std::pair<const char*, bool> cases[] = {
      {R"({"attempt_id":"c","generation":3,"account_id":"a"})", true},
      {R"(["c",3])", true},
      {R"({"attempt_id":"c","generation":2})", false},
      {R"({"attempt_id":"c"})", false},
      {"not json", false},
  };
  for (const auto& [text, kept] : cases) {
    SCOPED_TRACE(text);
    MemoryKeychain keychain = legacy_keychain();
    keychain.slots["ZEMBRIX_AUTH_GENERATION"] = "3";
    keychain.slots["ZEMBRIX_AUTH_COMPLETION"] = text;
    const AuthStateV2 state = load_ok(keychain);
    EXPECT_EQ(state.generation, 3u);
    EXPECT_EQ(state.completion.has_value(), kept);
    if (kept) {
      EXPECT_EQ(state.completion->attempt_id, "c");
    }
  }
}

TEST(Migration, ApiBases) {
  MemoryKeychain keychain = legacy_keychain();
  keychain.slots["ZEMBRIX_TOKENS_a"] = R"({"access":"ta","api_base":"  "})";  // kept as it is
  keychain.slots["ZEMBRIX_API_BASE"] = " \n";                                // blank: the default
  const AuthStateV2 state = load_ok(keychain);
  ASSERT_EQ(state.accounts.size(), 2u);
  // Index 0 is account "a": "b" owns the fixed token and was therefore moved behind it.
  EXPECT_EQ(state.accounts[0].api_base, "  ");
  EXPECT_EQ(state.active->api_base, "https://api.zembrix.ai");
  EXPECT_EQ(default_managed_api_base(), "https://api.zembrix.ai");
}

TEST(Migration, CleanupDeletesEveryOlderSlotInOrder) {
  MemoryKeychain keychain = legacy_keychain();
  // "c" and "A" have no stash.
  keychain.slots["ZEMBRIX_ACCOUNTS"] = R"({"active":"b","accounts":[{"id":"b"},{"id":"c"},{"id":"a"},{"id":"A"}]})";
  keychain.slots["ZEMBRIX_AUTH_GENERATION"] = "1";
  // The cleanup goes by exact slot names, so a foreign slot in the same keychain has to survive
  // it.
  keychain.slots["unrelated"] = "stays";
  keychain.failing_deletes = {"ZEMBRIX_REFRESH_TOKEN"};  // ignored; the slot stays
  const AuthStateV2 state = load_ok(keychain);
  // The registry names four accounts, but only "b" and "a" have a stash to take tokens from; the
  // other two are not carried over.
  EXPECT_EQ(state.accounts.size(), 2u);

  // Deletes are expected for the stash names of all four registry ids, even those without a slot,
  // since deleting an absent slot succeeds. Byte order puts the capital "A" before the small
  // letters, which is why the joined list is sorted again.
  std::vector<std::string> expected = kFixedSlotsSorted;
  for (const char* id : {"A", "a", "b", "c"}) expected.push_back(std::string("ZEMBRIX_TOKENS_") + id);
  std::sort(expected.begin(), expected.end());
  // The refused delete of the refresh token is in this list too: the log records attempts, and a
  // refusal does not stop the deletes that follow.
  EXPECT_EQ(keychain.operations("delete"), expected);
  EXPECT_THAT(keychain.operations("publish"), ElementsAre("ZEMBRIX_AUTH_STATE_V2"));
  // The registry is read a second time for the cleanup, after the publish.
  EXPECT_EQ(keychain.operations("read").back(), "ZEMBRIX_ACCOUNTS");
  std::vector<std::string> left;
  for (const auto& [name, text] : keychain.slots) left.push_back(name);
  EXPECT_THAT(left, ElementsAre("ZEMBRIX_AUTH_STATE_V2", "ZEMBRIX_REFRESH_TOKEN", "unrelated"));

  // From now on the stored state is used and the remaining older slot is never read.
  keychain.log.clear();
  EXPECT_EQ(load_ok(keychain), state);
  EXPECT_THAT(keychain.log, ElementsAre("read ZEMBRIX_AUTH_STATE_V2"));
}

// Even with nothing to migrate, a default state is published and the fixed slots are deleted.
// Later loads then find the state slot and skip the migration. No stash is deleted, as there is no
// registry to name one.
TEST(Migration, EmptyKeychain) {
  MemoryKeychain keychain;
  const AuthStateV2 state = load_ok(keychain);
  EXPECT_EQ(state, AuthStateV2{});
  EXPECT_EQ(keychain.slots["ZEMBRIX_AUTH_STATE_V2"],
            R"({"schema":2,"revision":0,"generation":0,"accounts":[],"tombstone":false})");
  EXPECT_EQ(keychain.operations("delete"), kFixedSlotsSorted);
}

TEST(Migration, FailuresWriteNothingAndKeepTheOlderSlots) {
  struct Case {
    const char* what;
    void (*change)(MemoryKeychain&);
    AuthStateError::Kind kind;
    const char* message_start;
    bool repeats;  // every later load fails the same way
  };
  // The expected texts lack the prefix for invalid states because they are compared with the
  // error's message, not with its full text.
  const Case cases[] = {
      {"corrupt registry", [](MemoryKeychain& k) { k.slots["ZEMBRIX_ACCOUNTS"] = R"({"accounts":[{"email":"e"}]})"; },
       AuthStateError::Kind::invalid, "parse legacy account registry: missing field `id`", true},
      {"corrupt stash", [](MemoryKeychain& k) { k.slots["ZEMBRIX_TOKENS_a"] = R"({"access":1})"; },
       AuthStateError::Kind::invalid, "parse legacy tokens for a: invalid type: integer `1`, expected a string", true},
      {"read failure", [](MemoryKeychain& k) { k.failing_reads = {"ZEMBRIX_REFRESH_TOKEN"}; },
       AuthStateError::Kind::storage, "read ZEMBRIX_REFRESH_TOKEN: secret store error: read refused", true},
      {"publish failure", [](MemoryKeychain& k) { k.failing_publishes = {"ZEMBRIX_AUTH_STATE_V2"}; },
       AuthStateError::Kind::storage, "publish ZEMBRIX_AUTH_STATE_V2: secret store error: write refused", true},
      {"migrated state breaks a rule",
       [](MemoryKeychain& k) {
         // The active id is the empty string and matches the entry whose id is empty, so the fixed
         // token is attributed to it. The result is an active account without an id, which the
         // save refuses before it publishes.
         k.slots["ZEMBRIX_ACCOUNTS"] = R"({"active":"","accounts":[{"id":""}]})";
       },
       AuthStateError::Kind::invalid, "active credentials are incomplete", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryKeychain keychain = legacy_keychain();
    c.change(keychain);
    const auto before = keychain.slots;
    // The second round shows that a failed migration leaves nothing behind that changes the next
    // one: same error, same slots, no delete. A delete before a successful publish would lose the
    // only copy of the tokens.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = load_auth_state(keychain);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind, c.kind);
      EXPECT_THAT(loaded.error().message, StartsWith(c.message_start));
      EXPECT_TRUE(keychain.operations("delete").empty());
      EXPECT_EQ(keychain.slots, before);
    }
  }
  // Once the slot is repaired, the next load migrates.
  MemoryKeychain keychain = legacy_keychain();
  keychain.failing_publishes = {"ZEMBRIX_AUTH_STATE_V2"};
  EXPECT_FALSE(load_auth_state(keychain));
  keychain.failing_publishes.clear();
  // The token from the fixed slot is still there after the failed attempt and is attributed to "b"
  // through the registry.
  EXPECT_EQ(load_ok(keychain).active->access_token, "tf");
}

// ---- The commit of refreshed tokens ----------------------------------------------------------

TokenRefreshCommit commit_on(const AuthStateV2& state) {
  // Needs a state with active credentials. The new refresh token and the expiry are left unset,
  // which a commit takes as "keep the stored refresh token" and "expiry 0".
  return {.expected = refresh_basis(*state.active), .access_token = "t2", .api_base = "https://new"};
}

TEST(StoreRefreshedTokens, SupersededWhenTheStoredCredentialsMoved) {
  struct Case {
    const char* what;
    void (*change)(AuthStateV2& stored, TokenRefreshCommit& commit);
  };
  // Account id, access token and refresh token must all equal the stored ones, and absent against
  // present counts as a difference: "r1" in the store does not match a basis without a refresh
  // token.
  const Case cases[] = {
      {"another account", [](AuthStateV2&, TokenRefreshCommit& c) { c.expected.account_id = "x"; }},
      {"another access token", [](AuthStateV2& s, TokenRefreshCommit&) { s.active->access_token = "t9"; }},
      {"refresh token absent in the basis", [](AuthStateV2&, TokenRefreshCommit& c) { c.expected.refresh_token.reset(); }},
      {"refresh token absent in the store",
       [](AuthStateV2& s, TokenRefreshCommit&) { s.active->refresh_token.reset(); }},
      {"another refresh token", [](AuthStateV2& s, TokenRefreshCommit&) { s.active->refresh_token = "r9"; }},
      {"signed out", [](AuthStateV2& s, TokenRefreshCommit&) { s.active.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuthStateV2 stored = signed_in();
    // Taken before the change, so the basis describes the credentials as they were when the
    // refresh began. After the "signed out" change there would be no active credentials left to
    // read.
    TokenRefreshCommit commit = commit_on(stored);
    c.change(stored, commit);
    MemoryKeychain keychain;
    ASSERT_TRUE(save_auth_state(keychain, stored));
    const std::string text = keychain.slots["ZEMBRIX_AUTH_STATE_V2"];
    auto answer = store_refreshed_tokens(keychain, commit);
    ASSERT_TRUE(answer) << answer.error().text();
    // True means superseded. That is an ordinary answer, not an error: the new tokens are dropped
    // and the store keeps what someone else wrote.
    EXPECT_TRUE(answer.value());
    EXPECT_EQ(keychain.slots["ZEMBRIX_AUTH_STATE_V2"], text);
    EXPECT_THAT(keychain.operations("publish"), ElementsAre("ZEMBRIX_AUTH_STATE_V2"));  // only the setup's
  }
}

TEST(StoreRefreshedTokens, WritesTheNewTokens) {
  struct Case {
    const char* what;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_at;
    std::uint64_t revision;
    const char* stored_refresh;
    std::uint64_t stored_expiry;
    std::uint64_t stored_revision;
  };
  // A commit raises the revision by one, here from 4 to 5. At the largest value it stays put,
  // since wrapping to 0 would make the newest state look like the oldest.
  const Case cases[] = {
      {"no new refresh token keeps the stored one, no expiry stores 0", std::nullopt, std::nullopt, 4, "r1", 0, 5},
      {"both new", "r2", 99, 4, "r2", 99, 5},
      {"revision at its largest stays", std::nullopt, 1, kMax, "r1", 1, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuthStateV2 stored = signed_in();
    stored.revision = c.revision;
    MemoryKeychain keychain;
    ASSERT_TRUE(save_auth_state(keychain, stored));
    TokenRefreshCommit commit = commit_on(stored);
    commit.refresh_token = c.refresh_token;
    commit.expires_at = c.expires_at;
    auto answer = store_refreshed_tokens(keychain, commit);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(answer.value());

    // Starts from the stored state, so generation, completion, lease, failure and tombstone are
    // all expected to come through the commit unchanged.
    AuthStateV2 expected = stored;
    expected.revision = c.stored_revision;
    expected.active = ActiveCredentials{.account_id = "a", .email = "a@x", .access_token = "t2",
                                        .refresh_token = c.stored_refresh, .expires_at = c.stored_expiry,
                                        .api_base = "https://new"};
    // The entry is replaced by the whole active credentials, so it also gains the email it lacked
    // before. The second entry of "a" keeps its token "second".
    expected.accounts[1] = *expected.active;  // only the first entry of the account
    EXPECT_EQ(kiv::json::read<AuthStateV2>(keychain.slots["ZEMBRIX_AUTH_STATE_V2"]), expected);
  }
}

TEST(StoreRefreshedTokens, ErrorsOfTheLoadAndTheSave) {
  // A stored state that breaks a rule is reported and left as it is.
  MemoryKeychain keychain;
  // The active credentials are written as an array read by position, and the record has no
  // accounts. The basis below matches "a" and "t", so the error comes from the rule checked on
  // loading and not from a superseded commit.
  keychain.slots["ZEMBRIX_AUTH_STATE_V2"] = R"({"schema":2,"revision":0,"generation":0,"active":["a","e",null,"t",null,0,"b"]})";
  auto answer = store_refreshed_tokens(
      keychain, TokenRefreshCommit{.expected = {"a", "t", std::nullopt}, .access_token = "n", .api_base = "b"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "invalid Zembrix auth state: active account is absent from accounts");
  EXPECT_TRUE(keychain.operations("publish").empty());

  // A failed publish is the commit's answer.
  MemoryKeychain failing;
  // The setup has to be saved before the failure is switched on, as it publishes to the same slot.
  ASSERT_TRUE(save_auth_state(failing, signed_in()));
  failing.failing_publishes = {"ZEMBRIX_AUTH_STATE_V2"};
  answer = store_refreshed_tokens(failing, commit_on(signed_in()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, AuthStateError::Kind::storage);
  EXPECT_THAT(answer.error().message, HasSubstr("publish ZEMBRIX_AUTH_STATE_V2"));
}

TEST(StoreRefreshedTokens, BasisAndSlotNames) {
  const ActiveCredentials credentials{.account_id = "a", .name = "n", .access_token = "t", .refresh_token = "r",
                                      .expires_at = 3, .api_base = "b"};
  // Name, expiry and base are not part of the basis, so a change to those alone does not supersede
  // a refresh.
  EXPECT_EQ(refresh_basis(credentials), (RefreshBasis{"a", "t", "r"}));
  // The id is appended as it stands, with no escaping of blanks, slashes or letters outside ASCII.
  // Stashes are found by this name, so any encoding added here would miss the slots already
  // stored.
  EXPECT_EQ(token_slot_name("a b/\u00e9"), "ZEMBRIX_TOKENS_a b/\u00e9");
}

}  // namespace
}  // namespace kiv::auth
