// The keychain slots of the account store: generic-password items of the service "kiv" whose
// account is the slot name, the value being UTF-8 text. The slot operations go through
// kiv-secrets' keychain access; `SlotKeychain` is the narrow view of it the store needs, so that
// tests may put a double in its place.
//
// The primitives wrap keychain failures as `storage` errors naming the operation and the slot,
// with the keychain error's own text ("read {}: {}", "delete {}: {}", "publish {}: {}"). The
// forms without a `SlotKeychain` use the keychain as the environment configures it now.
//
// Every operation blocks while the keychain tool runs: from async code, call on the blocking
// pool. None takes the account-store lock; `read_auth_state_record` reads whatever the slot holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/auth/error.hpp"
#include "kiv/auth/state.hpp"
#include "kiv/secrets/keychain.hpp"

namespace kiv::auth {

// The current state.
inline constexpr std::string_view kAuthStateSlot = "ZEMBRIX_AUTH_STATE_V2";
// The older layout, only read by the migration and then deleted.
inline constexpr std::string_view kAccountsSlot = "ZEMBRIX_ACCOUNTS";
inline constexpr std::string_view kGenerationSlot = "ZEMBRIX_AUTH_GENERATION";
inline constexpr std::string_view kCompletionSlot = "ZEMBRIX_AUTH_COMPLETION";
inline constexpr std::string_view kAccessTokenSlot = "ZEMBRIX_ACCESS_TOKEN";
inline constexpr std::string_view kActiveAccountIdSlot = "ZEMBRIX_ACTIVE_ACCOUNT_ID";
inline constexpr std::string_view kRefreshTokenSlot = "ZEMBRIX_REFRESH_TOKEN";
inline constexpr std::string_view kExpiresAtSlot = "ZEMBRIX_ACCESS_TOKEN_EXPIRES_AT";
inline constexpr std::string_view kApiBaseSlot = "ZEMBRIX_API_BASE";
inline constexpr std::string_view kTokenSlotPrefix = "ZEMBRIX_TOKENS_";

// The slot of one account's legacy token stash: the prefix followed by the id, unescaped.
std::string token_slot_name(std::string_view account_id);

// The keychain as the store sees it: items of the service "kiv" by slot name.
class SlotKeychain {
 public:
  virtual ~SlotKeychain() = default;
  // The slot's value; `not_found` when it does not exist.
  virtual secrets::SecretResult<std::string> read_password(std::string_view slot) const = 0;
  // Creates the slot or replaces its value.
  virtual secrets::SecretResult<secrets::Done> upsert_password(std::string_view slot, std::string_view value) const = 0;
  // Deletes the slot; a missing slot counts as deleted.
  virtual secrets::SecretResult<secrets::Done> delete_password(std::string_view slot) const = 0;
};

// The user's keychain through kiv-secrets.
class SystemSlotKeychain final : public SlotKeychain {
 public:
  explicit SystemSlotKeychain(secrets::Keychain keychain) : keychain_(std::move(keychain)) {}
  static SystemSlotKeychain from_environment() { return SystemSlotKeychain(secrets::Keychain::from_environment()); }

  secrets::SecretResult<std::string> read_password(std::string_view slot) const override;
  secrets::SecretResult<secrets::Done> upsert_password(std::string_view slot, std::string_view value) const override;
  secrets::SecretResult<secrets::Done> delete_password(std::string_view slot) const override;

 private:
  secrets::Keychain keychain_;
};

// The slot's text, or none when it does not exist.
AuthResult<std::optional<std::string>> read_auth_slot(const SlotKeychain& keychain, std::string_view slot);
AuthResult<std::optional<std::string>> read_auth_slot(std::string_view slot);
// Deleting a slot that does not exist succeeds.
AuthResult<Done> delete_auth_slot(const SlotKeychain& keychain, std::string_view slot);
AuthResult<Done> delete_auth_slot(std::string_view slot);
// Creates the slot or replaces its value.
AuthResult<Done> publish_auth_slot(const SlotKeychain& keychain, std::string_view slot, std::string_view text);
AuthResult<Done> publish_auth_slot(std::string_view slot, std::string_view text);

// The state in its slot, checked: none when the slot does not exist; `invalid` "parse V2 record:
// {}" or the broken rule's message. Never migrates the older layout.
AuthResult<std::optional<AuthStateV2>> read_auth_state_record(const SlotKeychain& keychain);
AuthResult<std::optional<AuthStateV2>> read_auth_state_record();

}  // namespace kiv::auth
