/*
 * Runs keychain operations for a bridge caller and answers each one with JSON, a bare value or an
 * error. A request for one secret resolves its (service, key) pair and refuses reserved accounts
 * on the calling thread; the rest runs as a job that on_pool sends to the blocking pool with a
 * Keychain and an optional cancellation token. A file beside the keychain, the index, remembers
 * which pairs were stored. A store or delete changes the keychain first and the index second,
 * under a file lock, and the listing reads the index and asks the keychain about each pair in it.
 */
#include "kiv/ffi_common/secrets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::ffi_common {
namespace {

namespace fs = std::filesystem;
using secrets::IndexEntry;
using secrets::Keychain;
using secrets::SecretError;
using secrets::SecretIndex;

constexpr std::string_view kTarget = "kiv_secrets";
// How long an update waits for another process's update of the index.
constexpr std::chrono::seconds kIndexLockWait{30};

// An absent service becomes kKeychainService, while a service given as empty text stays empty,
// since value_or replaces only nullopt. Both views are copied into owned strings because the pair
// is moved into a job for another thread.
IndexEntry pair_of(std::optional<std::string_view> service, std::string_view key) {
  return {std::string(service.value_or(secrets::kKeychainService)), std::string(key)};
}

// The text of the runtime error is itself the JSON document from secret_error_json, so a caller
// can parse the message and branch on its code.
BridgeResult failure(const SecretError& error) { return runtime_error(secret_error_json(error)); }

std::string answer(json::Value value) { return json::write(value); }

// Runs `job(keychain, cancel)` on the blocking pool through the waiter.
template <class F>
BridgeResult on_pool(Waiter& waiter, F job) {
  // Job and token are parameters, not captures: a coroutine keeps its parameters in its own frame,
  // whereas captures stay in the lambda object and would tie the coroutine to that object's
  // lifetime.
  auto op = [](F job, std::optional<base::CancellationToken> token) -> boost::asio::awaitable<BridgeResult> {
    auto work = [job = std::move(job), token = std::move(token)]() mutable -> BridgeResult {
      // Built anew for each job on the pool thread, so no Keychain is shared between calls.
      const Keychain keychain = Keychain::from_environment();
      // A null cancel means that the waiter gave no token. Otherwise the pointer leads into this
      // closure's own token, so a job must not keep it after returning.
      return job(keychain, token ? &*token : nullptr);
    };
    co_return co_await base::run_blocking(std::move(work));
  };
  return block_on(waiter, op(std::move(job), waiter.cancellation()));
}

// Adds or removes the pair under the index's file lock. Failures are logged, never raised: the
// keychain operation before them stands.
void update_index(const IndexEntry& pair, bool add) {
  const auto path = secret_index_path();
  // Without a home directory there is no index to keep, and the keychain operation still counts as
  // done.
  if (!path) return;
  try {
    const fs::path dir = path->parent_path();
    base::create_private_directories(dir);
    // Taken before the load and held until the write is over. If the index were loaded first, two
    // processes could start from the same entries and the later write would drop the other's pair.
    base::FileLock lock = base::FileLock::acquire(dir / "secret_index.lock", kIndexLockWait);
    SecretIndex index = secrets::load_secret_index(*path);
    const auto same = [&](const IndexEntry& e) { return e == pair; };
    if (add) {
      // Storing a known pair again changes only its value, which the index does not hold, so
      // nothing is written and no duplicate arises.
      if (std::any_of(index.entries.begin(), index.entries.end(), same)) return;
      index.entries.push_back(pair);
    } else {
      // A pair that was not listed leaves the file untouched.
      if (std::erase_if(index.entries, same) == 0) return;
    }
    // Mode 0600 lets only the owner read or write the list of secret names.
    base::write_file_atomic(*path, json::write_pretty(index), base::AtomicWriteOptions{.mode = 0600});
  } catch (const std::exception& e) {
    // Every secret stored or removed updates the index: said once per path.
    static constinit base::diag::OncePerCause said;
    const std::string shown = path->string();
    said.emit(base::diag::Level::warn, kTarget, shown, "secret index not updated", {{"path", shown}, {"error", e.what()}});
  }
}

}  // namespace

std::string secret_error_json(const SecretError& error) {
  // Indexed by the numeric value of SecretError::Kind, so the order must match the enum: not_found
  // has to be 1 to give "not_found". A new kind needs its text here, or the index runs past the
  // array.
  static constexpr std::string_view kCodes[] = {"unavailable", "not_found", "backend", "invalid_json"};
  json::Value doc = json::Value::object(
      {{"code", std::string(kCodes[static_cast<int>(error.kind)])}, {"message", error.text()}});
  if (error.kind == SecretError::Kind::not_found) {
    // The pair exactly as asked for, so that a caller can match it; only the message cuts them.
    doc.set("context", json::Value::object({{"key", error.account}, {"service", error.service}}));
  }
  return json::write(doc);
}

// The exists member has three outcomes: true, false, or an empty json::Value when the lookup
// itself failed. One failing lookup therefore does not spoil the other rows.
json::Value secret_list_row(const IndexEntry& entry, const Keychain& keychain, const base::CancellationToken* cancel) {
  auto status = keychain.find_item(entry.service, entry.key, cancel);
  return json::Value::object({{"exists", status.ok() ? json::Value(status.value().exists) : json::Value()},
                              {"key", entry.key},
                              {"service", entry.service}});
}

// USERPROFILE is asked only when HOME is unset. HOME=/home/u gives /home/u/.kiv/secret_index.json.
std::optional<fs::path> secret_index_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".kiv" / "secret_index.json";
}

BridgeResult secret_put_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key,
                             std::string_view value) {
  IndexEntry pair = pair_of(service, key);
  // Checked on the resolved pair, so a reserved key is also caught when the caller left the
  // service out, and before any keychain access.
  if (secrets::is_reserved_keychain_account(pair.service, pair.key)) return runtime_error(std::string(kReservedSecretText));
  return on_pool(waiter, [pair = std::move(pair), value = std::string(value)](
                             const Keychain& keychain, const base::CancellationToken* cancel) -> BridgeResult {
    auto stored = keychain.upsert_password(pair.service, pair.key, value, cancel);
    if (!stored.ok()) return failure(stored.error());
    // Reached only after a successful store, so a failed one adds no pair. If the index cannot be
    // updated, the answer still says stored, because the secret is in the keychain.
    update_index(pair, true);
    return answer(json::Value::object({{"key", pair.key}, {"service", pair.service}, {"stored", true}}));
  });
}

// Reads the keychain without consulting the index, so a pair missing from the listing can still be
// read.
BridgeResult secret_get_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key) {
  IndexEntry pair = pair_of(service, key);
  if (secrets::is_reserved_keychain_account(pair.service, pair.key)) return runtime_error(std::string(kReservedSecretText));
  return on_pool(waiter, [pair = std::move(pair)](const Keychain& keychain,
                                                  const base::CancellationToken* cancel) -> BridgeResult {
    auto value = keychain.read_password(pair.service, pair.key, cancel);
    if (!value.ok()) return failure(value.error());
    return answer(json::Value::object({{"key", pair.key}, {"service", pair.service}, {"value", value.value()}}));
  });
}

BridgeResult secret_delete_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key) {
  IndexEntry pair = pair_of(service, key);
  if (secrets::is_reserved_keychain_account(pair.service, pair.key)) return runtime_error(std::string(kReservedSecretText));
  return on_pool(waiter, [pair = std::move(pair)](const Keychain& keychain,
                                                  const base::CancellationToken* cancel) -> BridgeResult {
    auto deleted = keychain.delete_password(pair.service, pair.key, cancel);
    // Any failure returns before the index is touched, so the pair stays listed.
    if (!deleted.ok()) return failure(deleted.error());
    update_index(pair, false);
    return answer(json::Value::object({{"deleted", true}, {"key", pair.key}, {"service", pair.service}}));
  });
}

// Unlike a listing row, a failed lookup is an error here. The service and key in the answer come
// from the keychain's result, not from the request.
BridgeResult secret_status_json(Waiter& waiter, std::optional<std::string_view> service, std::string_view key) {
  IndexEntry pair = pair_of(service, key);
  if (secrets::is_reserved_keychain_account(pair.service, pair.key)) return runtime_error(std::string(kReservedSecretText));
  return on_pool(waiter, [pair = std::move(pair)](const Keychain& keychain,
                                                  const base::CancellationToken* cancel) -> BridgeResult {
    auto status = keychain.find_item(pair.service, pair.key, cancel);
    if (!status.ok()) return failure(status.error());
    return answer(json::Value::object(
        {{"exists", status.value().exists}, {"key", status.value().key}, {"service", status.value().service}}));
  });
}

// An unusable keychain is a normal answer with available false, not an error; reason appears only
// when the probe gave one.
BridgeResult secret_available_json(Waiter& waiter) {
  return on_pool(waiter, [](const Keychain& keychain, const base::CancellationToken* cancel) -> BridgeResult {
    const secrets::KeychainAvailability probe = keychain.probe(cancel);
    json::Value doc = json::Value::object({{"available", probe.available}});
    if (probe.reason) doc.set("reason", *probe.reason);
    return answer(std::move(doc));
  });
}

BridgeResult secret_list_json(Waiter& waiter) {
  return on_pool(waiter, [](const Keychain& keychain, const base::CancellationToken* cancel) -> BridgeResult {
    // Stays empty when there is no home directory, which makes the answer an empty list.
    SecretIndex index;
    if (const auto path = secret_index_path()) {
      try {
        index = secrets::load_secret_index(*path);
      } catch (const secrets::SecretIndexError& e) {
        // An index that cannot be loaded fails the whole listing, because no rows can be named
        // without it.
        return failure(SecretError::backend(e.what()));
      }
    }
    // Orders by service and then by key, so ("a", "z") comes before ("b", "a") whatever the order
    // of storing.
    std::sort(index.entries.begin(), index.entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
      return std::tie(a.service, a.key) < std::tie(b.service, b.key);
    });
    json::Array rows;
    for (const IndexEntry& entry : index.entries) rows.push_back(secret_list_row(entry, keychain, cancel));
    return answer(json::Value::object({{"secrets", json::Value(std::move(rows))}}));
  });
}

// Takes the same path as secret_get_json, but a success carries the bare secret with no JSON
// around it.
BridgeResult read_secret_value(Waiter& waiter, std::optional<std::string_view> service, std::string_view key) {
  IndexEntry pair = pair_of(service, key);
  if (secrets::is_reserved_keychain_account(pair.service, pair.key)) return runtime_error(std::string(kReservedSecretText));
  return on_pool(waiter, [pair = std::move(pair)](const Keychain& keychain,
                                                  const base::CancellationToken* cancel) -> BridgeResult {
    auto value = keychain.read_password(pair.service, pair.key, cancel);
    if (!value.ok()) return failure(value.error());
    return std::move(value).value();
  });
}

}  // namespace kiv::ffi_common
