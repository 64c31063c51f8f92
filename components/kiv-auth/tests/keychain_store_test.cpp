// The store on the keychain tool stand-in: real `security` runs on a keychain file shared by
// every process of the test, and real child processes competing for the lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <algorithm>
#include <unistd.h>

#include "kiv/auth/lock.hpp"
#include "kiv/auth/store.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/keychain_stand_in.hpp"

namespace kiv::auth {
namespace keychain_store_test {

// Each test gets its own fixture object, so keychain contents and mode changes do not carry over
// through `stand_in_`. The member is built before the constructor body runs, which is why its
// environment can be edited there. Unsetting the wait variable keeps a value from the developer's
// shell from shortening or stretching the lock wait.
class KeychainStoreTest : public ::testing::Test {
 protected:
  KeychainStoreTest() { stand_in_.env().unset("KIV_AUTH_LOCK_WAIT_MS"); }

  // ASSERT_TRUE leaves this helper only, not the calling test. After a failed publish the test is
  // marked failed but keeps running.
  void put(std::string_view slot, std::string_view text) { ASSERT_TRUE(publish_auth_slot(slot, text)); }
  // Gives nullopt both for an absent slot and for a failed read. The failed read also records a
  // test failure, so a comparison with nullopt cannot pass over a broken keychain unnoticed.
  std::optional<std::string> slot(std::string_view name) {
    auto read = read_auth_slot(name);
    EXPECT_TRUE(read) << read.error().text();
    return read ? read.value() : std::nullopt;
  }

  kiv::testing::KeychainStandIn stand_in_;
};

TEST_F(KeychainStoreTest, MigratesTheOlderLayoutOnce) {
  // The older layout spreads one state over several items: the registry names the accounts, the
  // active account u1 has its token in the shared access-token item, and u2 has a stash under its
  // own id.
  put("ZEMBRIX_ACCOUNTS", R"({"active":"u1","accounts":[{"id":"u1","email":"u@x"},{"id":"u2"}]})");
  put("ZEMBRIX_TOKENS_u2", R"({"access":"t2","refresh":"r2"})");
  // The quotes and the trailing newline check that token text comes through the keychain tool
  // unchanged.
  put("ZEMBRIX_ACCESS_TOKEN", "tok \"quoted\"\n");
  put("ZEMBRIX_AUTH_GENERATION", "4");
  put("other", "kept");

  // The lock is a local of the lambda. The load result is built while the lock is still held, and
  // the lock's life ends before any check below runs.
  auto loaded = [] {
    auto lock = acquire_auth_state_lock();
    EXPECT_TRUE(lock);
    return load_auth_state();
  }();
  ASSERT_TRUE(loaded) << loaded.error().text();
  const AuthStateV2& state = loaded.value();
  EXPECT_EQ(state.generation, 4u);
  ASSERT_TRUE(state.active);
  EXPECT_EQ(state.active->account_id, "u1");
  EXPECT_EQ(state.active->access_token, "tok \"quoted\"\n");
  ASSERT_EQ(state.accounts.size(), 2u);
  // The registry lists u1 first, yet u2 is expected at index 0, so the migrated order differs from
  // the registry's.
  EXPECT_EQ(state.accounts[0].account_id, "u2");

  // No stash was stored for u1, so its name checks that none was left behind by the migration.
  for (const char* gone : {"ZEMBRIX_ACCOUNTS", "ZEMBRIX_TOKENS_u2", "ZEMBRIX_TOKENS_u1", "ZEMBRIX_ACCESS_TOKEN",
                           "ZEMBRIX_AUTH_GENERATION"}) {
    EXPECT_EQ(slot(gone), std::nullopt) << gone;
  }
  EXPECT_EQ(slot("other"), "kept");
  auto record = read_auth_state_record();
  ASSERT_TRUE(record);
  // The value read is an optional, so an absent record would compare unequal to the state here.
  EXPECT_EQ(record.value(), state);
}

// Two processes refresh from the same credentials: each takes the lock and commits; one commit
// lands, the other finds the tokens moved.
TEST_F(KeychainStoreTest, TwoProcessesCommittingOnOneBasis) {
  AuthStateV2 state;
  state.revision = 10;
  state.active = ActiveCredentials{.account_id = "u", .access_token = "t0", .refresh_token = "r0", .api_base = "https://h"};
  state.accounts = {*state.active};
  ASSERT_TRUE(save_auth_state(state));

  std::vector<pid_t> children;
  for (int n = 0; n < 2; ++n) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner, or two processes would report results.
    // `_exit` ends it without destructors or exit handlers, and its exit code is the only thing it
    // reports.
    if (child == 0) {
      int code = 3;
      {
        // The inner block ends the lock's life before `_exit`, which would not run its destructor.
        auto lock = acquire_auth_state_lock();
        if (lock) {
          // `state` is the copy from before the fork, so both children expect t0 and r0 whichever
          // of them gets the lock first.
          auto answer = store_refreshed_tokens(TokenRefreshCommit{.expected = refresh_basis(*state.active),
                                                                  .access_token = "t-" + std::to_string(n),
                                                                  .refresh_token = "r-" + std::to_string(n),
                                                                  .api_base = "https://h",
                                                                  .expires_at = 100});
          // A true answer means superseded and a false one means committed: error gives 2, true
          // gives 1, false gives 0.
          code = !answer ? 2 : answer.value() ? 1 : 0;
        }
      }
      ::_exit(code);
    }
    // Both children are started before either is waited for, so they can compete for the lock.
    children.push_back(child);
  }
  std::vector<int> codes;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  // Either child may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_THAT(codes, ::testing::ElementsAre(0, 1)) << "0 committed, 1 superseded, 2 failed, 3 no lock";

  auto stored = read_auth_state_record();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored.value());
  // One step from 10 to 11 shows that the superseded child wrote no revision of its own.
  EXPECT_EQ(stored.value()->revision, 11u);
  const ActiveCredentials& active = *stored.value()->active;
  EXPECT_THAT(active.access_token, ::testing::AnyOf("t-0", "t-1"));
  // Both tokens must come from the same child: for "t-1", `substr(2)` is "1", so the refresh token
  // must be "r-1".
  EXPECT_EQ(active.refresh_token, "r-" + active.access_token.substr(2));
  EXPECT_EQ(stored.value()->accounts, std::vector{active});
}

TEST_F(KeychainStoreTest, KeychainFailureIsAStorageError) {
  stand_in_.set_mode("fail");
  auto loaded = load_auth_state();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, AuthStateError::Kind::storage);
  // Only the start is compared, because the text after it depends on the failing tool.
  EXPECT_THAT(loaded.error().text(), ::testing::StartsWith("read ZEMBRIX_AUTH_STATE_V2: secret store error: "));
}

}  // namespace
}  // namespace kiv::auth
