// The keychain slots of the account store.
#include "kiv/auth/slots.hpp"

#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"

namespace kiv::auth {

// The prefix and the id are joined as they are, with no escaping or trimming, so the id must match
// byte for byte the one used when the slot was written. An empty id gives the bare prefix.
std::string token_slot_name(std::string_view account_id) {
  std::string name(kTokenSlotPrefix);
  name += account_id;
  return name;
}

// This member and the two below differ from the wrapped keychain only in fixing the service name,
// so callers pass just a slot.
secrets::SecretResult<std::string> SystemSlotKeychain::read_password(std::string_view slot) const {
  return keychain_.read_password(secrets::kKeychainService, slot);
}

secrets::SecretResult<secrets::Done> SystemSlotKeychain::upsert_password(std::string_view slot,
                                                                         std::string_view value) const {
  return keychain_.upsert_password(secrets::kKeychainService, slot, value);
}

secrets::SecretResult<secrets::Done> SystemSlotKeychain::delete_password(std::string_view slot) const {
  return keychain_.delete_password(secrets::kKeychainService, slot);
}

// Absence is a normal answer here: a slot that does not exist gives a success holding an empty
// optional, and any other failure becomes a storage error. Callers therefore test twice, first the
// result and then the optional. A slot holding an empty text still counts as present.
AuthResult<std::optional<std::string>> read_auth_slot(const SlotKeychain& keychain, std::string_view slot) {
  auto read = keychain.read_password(slot);
  if (read) return std::optional<std::string>(std::move(read).value());
  if (read.error().kind == secrets::SecretError::Kind::not_found) return std::optional<std::string>();
  return AuthStateError::storage("read " + base::utf8::excerpt(slot) + ": " + read.error().text());
}

AuthResult<std::optional<std::string>> read_auth_slot(std::string_view slot) {
  return read_auth_slot(SystemSlotKeychain::from_environment(), slot);
}

// Deleting a slot that is already gone counts as success, so a cleanup can be repeated over the
// same names.
AuthResult<Done> delete_auth_slot(const SlotKeychain& keychain, std::string_view slot) {
  auto deleted = keychain.delete_password(slot);
  if (deleted || deleted.error().kind == secrets::SecretError::Kind::not_found) return Done{};
  return AuthStateError::storage("delete " + base::utf8::excerpt(slot) + ": " + deleted.error().text());
}

AuthResult<Done> delete_auth_slot(std::string_view slot) {
  return delete_auth_slot(SystemSlotKeychain::from_environment(), slot);
}

AuthResult<Done> publish_auth_slot(const SlotKeychain& keychain, std::string_view slot, std::string_view text) {
  auto published = keychain.upsert_password(slot, text);
  if (published) return Done{};
  return AuthStateError::storage("publish " + base::utf8::excerpt(slot) + ": " + published.error().text());
}

AuthResult<Done> publish_auth_slot(std::string_view slot, std::string_view text) {
  return publish_auth_slot(SystemSlotKeychain::from_environment(), slot, text);
}

// A record that is present but malformed or inconsistent gives an error, never an empty optional.
// load_auth_state takes absence as the signal to migrate the legacy slots, and that migration
// would overwrite the record.
AuthResult<std::optional<AuthStateV2>> read_auth_state_record(const SlotKeychain& keychain) {
  auto text = read_auth_slot(keychain, kAuthStateSlot);
  if (!text) return std::move(text).error();
  if (!text.value()) return std::optional<AuthStateV2>();
  AuthStateV2 state;
  try {
    state = parse_auth_state(*text.value());
  } catch (const json::Error& e) {
    return AuthStateError::invalid(std::string("parse V2 record: ") + e.what());
  }
  if (auto checked = validate_auth_state(state); !checked) return std::move(checked).error();
  return std::optional<AuthStateV2>(std::move(state));
}

AuthResult<std::optional<AuthStateV2>> read_auth_state_record() {
  return read_auth_state_record(SystemSlotKeychain::from_environment());
}

}  // namespace kiv::auth
