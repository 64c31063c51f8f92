// The credential store: the sign-in state of the hosted service kept whole, as compact JSON, in
// the keychain slot "ZEMBRIX_AUTH_STATE_V2" (slots.hpp).
//
// - `load_auth_state` returns the stored state, checked. When that slot does not exist yet it
//   builds the first state from the older layout (one slot per item: "ZEMBRIX_ACCOUNTS",
//   "ZEMBRIX_AUTH_GENERATION", "ZEMBRIX_AUTH_COMPLETION", the stashes "ZEMBRIX_TOKENS_<id>" and
//   the five fixed slots of one account), stores it, then deletes the older slots. Every older
//   slot is read before anything is written; a corrupt registry or stash fails the load and
//   leaves everything as it was, and so does a failed store (the next load migrates again). A
//   token in the fixed slots that names no known account is dropped with a note on standard
//   error; the user signs in again. Once the state slot exists the older slots are never read.
// - `save_auth_state` checks the state, writes it as compact JSON and publishes it; a state that
//   breaks a rule is never written.
// - `store_refreshed_tokens` is the compare-and-swap commit of a refresh: it writes only when the
//   active credentials are still those the refresh started from, else answers "superseded".
//
// Nothing is kept between calls: the slots are the whole state. The caller holds the account-store
// lock (lock.hpp) from before a load or a commit until after it returns; the read, compare and
// write sequences rely on it. The calls block while the keychain tool runs (blocking pool only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/auth/error.hpp"
#include "kiv/auth/slots.hpp"
#include "kiv/auth/state.hpp"

namespace kiv::auth {

// The built-in base URL of the hosted service, for accounts stored without one.
inline constexpr std::string_view kDefaultManagedApiBase = "https://api.zembrix.ai";
std::string default_managed_api_base();

// The credentials a refresh started from.
struct RefreshBasis {
  std::string account_id;
  std::string access_token;
  std::optional<std::string> refresh_token;

  bool operator==(const RefreshBasis&) const = default;
};

RefreshBasis refresh_basis(const ActiveCredentials& credentials);

// What a refresh hands to the commit.
struct TokenRefreshCommit {
  RefreshBasis expected;
  std::string access_token;
  std::optional<std::string> refresh_token;  // none: the stored one stays
  std::string api_base;
  std::optional<std::uint64_t> expires_at;   // Unix seconds; none stores 0 (unknown)
};

AuthResult<AuthStateV2> load_auth_state(const SlotKeychain& keychain);
AuthResult<AuthStateV2> load_auth_state();

AuthResult<Done> save_auth_state(const SlotKeychain& keychain, const AuthStateV2& state);
AuthResult<Done> save_auth_state(const AuthStateV2& state);

// True ("superseded") when the stored active credentials no longer match `commit.expected`
// (account id, access token, refresh token present on both sides and equal, or absent on both);
// nothing is written then. Otherwise the active credentials and the first entry of `accounts`
// with the same id take the new tokens, `revision` grows by one (stopping at the largest value),
// the state is saved and the answer is false.
AuthResult<bool> store_refreshed_tokens(const SlotKeychain& keychain, const TokenRefreshCommit& commit);
AuthResult<bool> store_refreshed_tokens(const TokenRefreshCommit& commit);

}  // namespace kiv::auth
