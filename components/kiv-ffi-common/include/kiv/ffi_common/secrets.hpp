#pragma once
// The secrets family: a small secret store over the keychain (kiv-secrets) for Python, with a
// name index beside it.
//
// A secret is named by a service (default "kiv") and a key, compared byte for byte. The pairs the
// account store keeps for itself (`is_reserved_keychain_account`) are refused with
// kReservedSecretText before the keychain is touched.
//
// - secret_put_json: stores the value (created or updated in place), then adds the pair to the
//   index when it is new; answers {"key","service","stored":true}.
// - secret_get_json: {"key","service","value"}; the index is not touched.
// - secret_delete_json: deletes (a missing pair is deleted too), then removes the pair from the
//   index; answers {"deleted":true,"key","service"}.
// - secret_status_json: {"exists","key","service"} without reading the value.
// - secret_available_json: {"available"} plus "reason" when the probe gives one; never fails.
// - secret_list_json: {"secrets":[rows]}, one `secret_list_row` per index entry, sorted by service
//   then key (bytes); "exists" is null when the check itself failed. Values are never read.
// - read_secret_value: the value as plain text, for other components (same guard and default).
// Answers are compact JSON with members in byte order. Failures are runtime errors whose message
// is the reserved text or `secret_error_json` of the keychain error: {"code","context","message"},
// "context" ({"key","service"}) only for "not_found".
//
// The index is ~/.kiv/secret_index.json ($HOME, else %USERPROFILE%; none without either): pretty
// JSON {"entries":[{"service","key"}...]}, file 0600, directory 0700, never a value. Updates hold
// the file lock secret_index.lock beside it and replace the file with the atomic writer, so two
// processes adding at once keep both names. An index that exists but cannot be read is left as it
// is: put and delete keep their keychain outcome and log the warning "secret index not updated"
// (target kiv_secrets), and secret_list fails with code "backend" and the loader's text. A failed
// index write is logged the same way and never fails the call.
//
// Every function runs its keychain and file work on the blocking pool through the waiter, and
// passes the waiter's cancellation token to the keychain: a cancelled wait kills and reaps the
// keychain tool. The keychain's settings are read at each call. Calls may run on any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/cancellation.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/json/value.hpp"
#include "kiv/secrets/keychain.hpp"
#include "kiv/secrets/secret_index.hpp"

namespace kiv::ffi_common {

inline constexpr std::string_view kReservedSecretText =
    "reserved_private_secret: this daemon-owned credential metadata is available only through its dedicated "
    "connection surface";

// The compact error document of a keychain error.
std::string secret_error_json(const secrets::SecretError& error);

// One row of the list: {"exists": bool or null, "key", "service"}.
json::Value secret_list_row(const secrets::IndexEntry& entry, const secrets::Keychain& keychain,
                            const base::CancellationToken* cancel = nullptr);

// $HOME (else $USERPROFILE)/.kiv/secret_index.json, or none.
std::optional<std::filesystem::path> secret_index_path();

BridgeResult secret_put_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key,
                             std::string_view value);
BridgeResult secret_get_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key);
BridgeResult secret_delete_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key);
BridgeResult secret_status_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key);
BridgeResult secret_available_json(Waiter& waiter);
BridgeResult secret_list_json(Waiter& waiter);
BridgeResult read_secret_value(Waiter& waiter, std::optional<std::string_view> service, std::string_view key);

}  // namespace kiv::ffi_common
