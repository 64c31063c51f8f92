// Loading, migrating, saving and committing the sign-in state.
#include "kiv/auth/store.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "kiv/auth/legacy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::auth {
namespace {

// A marker with this text names no account, so token_owner finds no owner for the fixed-slot
// token.
constexpr std::string_view kUnknownAccountId = "__unknown__";
constexpr std::string_view kUnattributedNote =
    "kiv-auth: discarding an unattributable legacy Zembrix token (the fixed keychain slot names no known "
    "account) \u2014 sign in again\n";

bool is_blank(std::string_view text) { return base::utf8::trim_white_space(text).empty(); }

// An absent slot counts as 0, and white space around the number is dropped before it is converted.
std::uint64_t trimmed_number(const std::optional<std::string>& text) {
  return text ? legacy_number(base::utf8::trim_white_space(*text)) : 0;
}

// The registry account the fixed-slot token belongs to, or none.
const LegacyAccount* token_owner(const LegacyRegistry& registry, const std::optional<std::string>& marker) {
  // The marker goes first but must not contradict the registry: marker "a" with active "b" gives
  // no owner, while marker "a" with no active account is looked up as "a". The id must also be
  // listed in the registry. The returned pointer points into the registry, which has to outlive
  // it.
  std::string_view id;
  if (marker) {
    // A marker that is present but blank means no owner; unlike an absent one, it does not fall
    // back to the registry's active account.
    if (is_blank(*marker) || *marker == kUnknownAccountId) return nullptr;
    if (registry.active && *registry.active != *marker) return nullptr;
    id = *marker;
  } else {
    if (!registry.active) return nullptr;
    id = *registry.active;
  }
  for (const LegacyAccount& account : registry.accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

// The slots the cleanup deletes after a migration: the fixed ones, every migrated account's stash
// and every stash the registry names (also of accounts that had none), sorted, each once.
std::vector<std::string> legacy_slots(const SlotKeychain& keychain, const AuthStateV2& saved) {
  std::vector<std::string> names = {
      std::string(kAccessTokenSlot), std::string(kRefreshTokenSlot), std::string(kExpiresAtSlot),
      std::string(kApiBaseSlot),     std::string(kAccountsSlot),     std::string(kGenerationSlot),
      std::string(kCompletionSlot),  std::string(kActiveAccountIdSlot),
  };
  for (const ActiveCredentials& account : saved.accounts) names.push_back(token_slot_name(account.account_id));
  // The registry is read again because the saved accounts leave out those without credentials.
  // This must happen before kAccountsSlot is deleted, which holds because migrate obtains the
  // whole list before its loop removes the first slot. A failed read just leaves these names out.
  auto registry = read_auth_slot(keychain, kAccountsSlot);
  if (registry && registry.value()) {
    try {
      const json::Value doc = json::parse(*registry.value());
      const json::Value* accounts = doc.is_object() ? doc.find("accounts") : nullptr;
      if (accounts != nullptr && accounts->is_array()) {
        for (const json::Value& entry : accounts->as_array()) {
          // Going through plain JSON values instead of LegacyRegistry lets an entry of the wrong
          // shape be skipped without losing the others.
          const json::Value* id = entry.is_object() ? entry.find("id") : nullptr;
          if (id != nullptr && id->is_string()) names.push_back(token_slot_name(id->as_string()));
        }
      }
    } catch (const json::Error&) {
      // An unreadable registry adds nothing more.
    }
  }
  // std::unique drops only neighbouring duplicates, so the names have to be sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Gathers the legacy slots into one V2 state, saves it and only then deletes them. An error before
// the save leaves the legacy slots untouched, so a later load can start over from the same data.
// It must run only when no V2 record exists, since the save replaces whatever that slot holds.
AuthResult<AuthStateV2> migrate(const SlotKeychain& keychain) {
  auto registry_text = read_auth_slot(keychain, kAccountsSlot);
  if (!registry_text) return std::move(registry_text).error();
  LegacyRegistry registry;
  if (registry_text.value()) {
    try {
      registry = json::read<LegacyRegistry>(*registry_text.value());
    } catch (const json::Error& e) {
      return AuthStateError::invalid(std::string("parse legacy account registry: ") + e.what());
    }
  }

  auto generation_text = read_auth_slot(keychain, kGenerationSlot);
  if (!generation_text) return std::move(generation_text).error();
  const std::uint64_t generation = trimmed_number(generation_text.value());

  auto completion_text = read_auth_slot(keychain, kCompletionSlot);
  if (!completion_text) return std::move(completion_text).error();
  std::optional<AuthCompletionRecord> completion;
  if (completion_text.value()) {
    try {
      auto record = json::read<AuthCompletionRecord>(*completion_text.value());
      // With the generation slot at 4, a completion of generation 3 is stale and left out, without
      // failing the migration.
      if (record.generation == generation) completion = std::move(record);
    } catch (const json::Error&) {
      // An unreadable completion is dropped like one of another generation.
    }
  }

  std::vector<ActiveCredentials> accounts;
  for (const LegacyAccount& account : registry.accounts) {
    auto stash_text = read_auth_slot(keychain, token_slot_name(account.id));
    if (!stash_text) return std::move(stash_text).error();
    // A registered account without a stash is left out of the V2 accounts, unless the fixed-slot
    // token below turns out to be its own.
    if (!stash_text.value()) continue;
    LegacyStash stash;
    try {
      stash = json::read<LegacyStash>(*stash_text.value());
    } catch (const json::Error& e) {
      return AuthStateError::invalid("parse legacy tokens for " + base::utf8::excerpt(account.id) + ": " + e.what());
    }
    accounts.push_back(credentials_from_legacy(account, stash, kDefaultManagedApiBase));
  }

  std::optional<ActiveCredentials> active;
  auto token = read_auth_slot(keychain, kAccessTokenSlot);
  if (!token) return std::move(token).error();
  // An empty token slot is treated like an absent one: the stashed accounts are still migrated,
  // but none becomes active.
  if (token.value() && !token.value()->empty()) {
    auto marker = read_auth_slot(keychain, kActiveAccountIdSlot);
    if (!marker) return std::move(marker).error();
    const LegacyAccount* owner = token_owner(registry, marker.value());
    // A token without a certain owner is given up, because attaching it to a guess could present
    // one account's token as another's. The migration goes on with the stashed accounts.
    if (owner == nullptr) {
      std::fputs(kUnattributedNote.data(), stderr);
      std::fflush(stderr);
    } else {
      auto refresh = read_auth_slot(keychain, kRefreshTokenSlot);
      if (!refresh) return std::move(refresh).error();
      auto expires_at = read_auth_slot(keychain, kExpiresAtSlot);
      if (!expires_at) return std::move(expires_at).error();
      auto api_base = read_auth_slot(keychain, kApiBaseSlot);
      if (!api_base) return std::move(api_base).error();

      ActiveCredentials credentials;
      credentials.account_id = owner->id;
      credentials.email = owner->email;
      credentials.name = owner->name;
      credentials.access_token = std::move(*token.value());
      // An empty text is stored as no refresh token, since later code decides whether to refresh
      // by testing the optional alone.
      if (refresh.value() && !refresh.value()->empty()) credentials.refresh_token = std::move(*refresh.value());
      credentials.expires_at = trimmed_number(expires_at.value());
      credentials.api_base = api_base.value() && !is_blank(*api_base.value()) ? std::move(*api_base.value())
                                                                            : std::string(kDefaultManagedApiBase);
      // The fixed slots win over the owner's stash. Removing the stash entry keeps the id from
      // appearing twice, and adding the new one satisfies the rule that the active account is
      // listed in accounts.
      std::erase_if(accounts, [&](const ActiveCredentials& a) { return a.account_id == credentials.account_id; });
      accounts.push_back(credentials);
      active = std::move(credentials);
    }
  }

  AuthStateV2 state;
  state.schema = 2;
  // Revisions start afresh, while the generation is carried over because the kept completion was
  // matched against it.
  state.revision = 0;
  state.generation = generation;
  state.active = std::move(active);
  state.accounts = std::move(accounts);
  state.completion = std::move(completion);
  state.tombstone = false;

  if (auto saved = save_auth_state(keychain, state); !saved) return std::move(saved).error();
  // Failed deletions are ignored: the V2 record is stored by now, and load_auth_state does not
  // consult the old slots while it exists.
  for (const std::string& name : legacy_slots(keychain, state)) (void)delete_auth_slot(keychain, name);
  return state;
}

}  // namespace

std::string default_managed_api_base() { return std::string(kDefaultManagedApiBase); }

// These three values pin down the credentials a refresh started from. The expiry and the base
// address are not among them, so a change to those alone does not make a commit superseded.
RefreshBasis refresh_basis(const ActiveCredentials& credentials) {
  return {credentials.account_id, credentials.access_token, credentials.refresh_token};
}

// A load can write: without a V2 record it migrates, which saves a record and deletes slots.
// Callers that share the store with other processes should therefore hold the account-store lock,
// as lock_and_load_blocking does.
AuthResult<AuthStateV2> load_auth_state(const SlotKeychain& keychain) {
  auto stored = read_auth_state_record(keychain);
  if (!stored) return std::move(stored).error();
  if (stored.value()) return std::move(*stored.value());
  return migrate(keychain);
}

AuthResult<AuthStateV2> load_auth_state() { return load_auth_state(SystemSlotKeychain::from_environment()); }

// The state is validated, written, parsed back and compared before the keychain is touched, so a
// refused state leaves the stored record as it was. Raising the revision is left to the caller.
AuthResult<Done> save_auth_state(const SlotKeychain& keychain, const AuthStateV2& state) {
  if (auto checked = validate_auth_state(state); !checked) return std::move(checked).error();
  std::string text;
  try {
    text = json::write(state);
    // The writer repairs ill-formed UTF-8; a token so changed must not be stored as if it were
    // the one read.
    if (parse_auth_state(text) != state) {
      return AuthStateError::invalid("serialize V2 record: a text of the record is not valid UTF-8");
    }
  } catch (const json::Error& e) {
    return AuthStateError::invalid(std::string("serialize V2 record: ") + e.what());
  }
  return publish_auth_slot(keychain, kAuthStateSlot, text);
}

AuthResult<Done> save_auth_state(const AuthStateV2& state) {
  return save_auth_state(SystemSlotKeychain::from_environment(), state);
}

// The answer tells whether the commit was superseded: true means the active credentials no longer
// match the expected ones and the commit was not stored, false means it was saved. The load,
// comparison and save are separate steps, so the caller must hold the account-store lock around
// the call.
AuthResult<bool> store_refreshed_tokens(const SlotKeychain& keychain, const TokenRefreshCommit& commit) {
  auto loaded = load_auth_state(keychain);
  if (!loaded) return std::move(loaded).error();
  AuthStateV2 state = std::move(loaded).value();
  if (!state.active || refresh_basis(*state.active) != commit.expected) return true;

  ActiveCredentials& active = *state.active;
  active.access_token = commit.access_token;
  // A token endpoint may answer without a new refresh token, and the old one then stays in use;
  // clearing it would rule out the next refresh.
  if (commit.refresh_token) active.refresh_token = commit.refresh_token;
  // An unknown lifetime becomes 0 instead of keeping the old expiry, which belonged to the
  // replaced access token.
  active.expires_at = commit.expires_at.value_or(0);
  active.api_base = commit.api_base;
  const auto entry = std::find_if(state.accounts.begin(), state.accounts.end(), [&](const ActiveCredentials& a) {
    return a.account_id == commit.expected.account_id;
  });
  // Keeps the copy in accounts equal to the active one; check_consistency compares ids only and
  // would not notice a stale token there.
  if (entry != state.accounts.end()) *entry = active;
  // At the maximum the revision stays put, because wrapping to 0 would place it below the revision
  // of an open lease and make the state invalid.
  if (state.revision != std::numeric_limits<std::uint64_t>::max()) ++state.revision;

  if (auto saved = save_auth_state(keychain, state); !saved) return std::move(saved).error();
  return false;
}

AuthResult<bool> store_refreshed_tokens(const TokenRefreshCommit& commit) {
  return store_refreshed_tokens(SystemSlotKeychain::from_environment(), commit);
}

}  // namespace kiv::auth
