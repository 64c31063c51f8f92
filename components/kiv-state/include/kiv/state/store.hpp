// StateStore — the shared, in-process, versioned key/value state that actions
// read and write, with its change journal.
//
// - Keys are arbitrary strings compared byte for byte; values are JSON values.
//   A stored JSON null is a present value.
// - Each key has a version: the number of writes made to it since the store
//   was created (the first write gets 1). A conditional revert counts as a
//   write, the removal of a key included. Restores never lower or remove one.
// - Every write appends one StateChange to the in-memory journal and, when a
//   journal file is attached, one JSON line to that file. A journal position
//   is a count of records. Only the two restores remove records.
// - Tenants: the keys of tenant T carry the prefix "tenant:" + T + ":". The
//   global scope is every key that does not begin with "tenant:". A tenant id
//   may not contain ':' (one tenant's prefix plus a key would otherwise spell
//   another tenant's key); such ids are refused with InvalidTenantId. An empty
//   tenant id means no tenant.
//
// Thread-safety: every operation may be called from any thread. The store has
// four blocking locks, each held only for single map operations: `values` is
// the outer one; while a write holds it, it takes `versions`, then `journal`,
// then the journal file's lock, one after the other. Writes are serialised by
// `values`, so journal order is write order.
//
// Ownership: holders share the store through std::shared_ptr (new_state_store);
// every read returns copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/base/clock.hpp"
#include "kiv/ir/state_view.hpp"
#include "kiv/json/value.hpp"
#include "kiv/state/state_change.hpp"

namespace kiv::base {
class AppendFile;
}

namespace kiv::state {

// Heterogeneous string hashing for the store's maps.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using ValueSnapshot = std::unordered_map<std::string, kiv::json::Value, KeyHash, std::equal_to<>>;
using VersionMap = std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>>;

// A tenant id that would break tenant isolation (it contains ':').
class InvalidTenantId : public std::invalid_argument {
 public:
  explicit InvalidTenantId(std::string_view tenant_id);
};

// Whether `tenant_id` may name a tenant: it must not contain ':'. The empty id
// (no tenant) is valid.
bool is_valid_tenant_id(std::string_view tenant_id) noexcept;
// Throws InvalidTenantId unless is_valid_tenant_id.
void require_valid_tenant_id(std::string_view tenant_id);

// "tenant:" + tenant_id + ":" — the prefix of a tenant's keys.
std::string tenant_prefix(std::string_view tenant_id);

// One conditional undo for StateStore::revert_if_unchanged: when `key` (a full
// key, tenant prefix included) still holds exactly `expected`, it gets
// `restore`, or is removed when `restore` is none. `action_id` names the
// writer in the journal record.
struct Revert {
  std::string key;
  kiv::json::Value expected;
  std::optional<kiv::json::Value> restore;
  std::string action_id;
};

class StateStore final : public kiv::ir::StateView {
 public:
  // An empty store without a journal file; record timestamps come from `clock`
  // (its wall-clock time), which must outlive the store.
  explicit StateStore(const kiv::base::Clock& clock = kiv::base::real_clock());
  // An empty store whose writes are also appended to the file at `path`
  // (created with mode 0600 when missing). Throws kiv::base::FileError when the
  // file cannot be opened.
  explicit StateStore(const std::filesystem::path& journal_path,
                      const kiv::base::Clock& clock = kiv::base::real_clock());
  ~StateStore() override;

  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // A copy of the key's value, or none.
  std::optional<kiv::json::Value> store_get(std::string_view key) const;
  bool store_exists(std::string_view key) const;
  // Writes the value and returns the record of the write (its version is the
  // key's new version). A failure to append to the journal file is reported
  // as a warning (target "kiv_state") and never fails the write.
  StateChange store_set(std::string_view key, kiv::json::Value value, std::string_view action_id);
  // Applies, in order and as one step (no other write, and no read of the
  // values, comes between the comparisons and the changes), each revert whose
  // key currently holds a value equal to its `expected` (JSON equality, as
  // Value's operator==): the key gets `restore`, or is removed
  // when `restore` is none. Keys holding anything else, or nothing, are left
  // alone. Each change is a write: it bumps the key's version and is journalled
  // like store_set's records; a removal's record has no new value (its journal
  // line says "new_value":null). Returns the records of the changes made, in
  // order.
  std::vector<StateChange> revert_if_unchanged(std::span<const Revert> reverts);
  // Every key, tenant keys with their prefix, in unspecified order.
  std::vector<std::string> store_keys() const;
  ValueSnapshot store_snapshot() const;
  // The values become `snapshot`; the journal is cut to `position` records when
  // it has at least that many. Versions are left unchanged.
  void store_restore(ValueSnapshot snapshot, std::size_t position);

  // The entries of one scope (the tenant's keys, or the global keys when
  // `tenant_id` is none or empty), keys unchanged. Throws InvalidTenantId.
  ValueSnapshot tenant_snapshot(const std::optional<std::string>& tenant_id) const;
  // Removes the scope's entries, inserts every entry of `snapshot` (also those
  // outside the scope), and removes the scope's journal records at `position`
  // and above, keeping later records of other scopes in order. Versions are
  // left unchanged. Throws InvalidTenantId (before changing anything).
  void tenant_restore(const std::optional<std::string>& tenant_id, ValueSnapshot snapshot,
                      std::size_t position);

  // The values as they stood when the journal held `position` records: the current values with
  // the writes of every later record undone, newest first (all keys, or one scope's entries as
  // tenant_snapshot gives them). Exact unless a restore has since cut the journal below
  // `position` (its writes are then already gone from the journal and stay in the values).
  // Throws InvalidTenantId.
  ValueSnapshot store_snapshot_at(std::size_t position) const;
  ValueSnapshot tenant_snapshot_at(const std::optional<std::string>& tenant_id, std::size_t position) const;

  std::size_t journal_len() const;
  // Copies of the records from `position` to the end (empty at or past the end).
  std::vector<StateChange> journal_since(std::size_t position) const;
  // Copies of the values and of the versions, taken at the same moment.
  std::pair<ValueSnapshot, VersionMap> versioned_snapshot() const;

  // The attached journal file, if any.
  std::optional<std::filesystem::path> journal_path() const;

  // StateView: raw keys, nothing is ever pending in the live store.
  std::optional<kiv::json::Value> get(std::string_view key) const override { return store_get(key); }
  bool contains(std::string_view key) const override { return store_exists(key); }
  bool is_pending_write(std::string_view) const override { return false; }

 private:
  // Versions, timestamps and journals a change already made to `values_`;
  // the caller holds `values_mu_`.
  void record_write(StateChange& change);
  void append_journal_file(const StateChange& change);
  template <typename InScope>
  ValueSnapshot snapshot_at(std::size_t position, const InScope& in_scope) const;

  const kiv::base::Clock& clock_;

  mutable std::mutex values_mu_;
  ValueSnapshot values_;

  mutable std::mutex versions_mu_;
  VersionMap versions_;

  mutable std::mutex journal_mu_;
  std::vector<StateChange> journal_;

  mutable std::mutex journal_file_mu_;
  std::unique_ptr<kiv::base::AppendFile> journal_file_;
};

// A new empty store without a journal file, shared by reference counting.
std::shared_ptr<StateStore> new_state_store();

// A store and an optional tenant: scoped reads and writes add the tenant's
// prefix. Holds no copy of the store, which must outlive it.
class TenantScope {
 public:
  // Throws InvalidTenantId when the tenant id contains ':'. An empty id means
  // no tenant.
  TenantScope(StateStore& store, std::optional<std::string> tenant_id);

  StateStore& store() const noexcept { return *store_; }
  // The tenant id, none when there is no tenant (an empty id counts as none).
  const std::optional<std::string>& tenant_id() const noexcept { return tenant_id_; }
  // "tenant:{T}:{key}" with a tenant, `key` unchanged without one.
  std::string scoped_key(std::string_view key) const;

 private:
  StateStore* store_;
  std::optional<std::string> tenant_id_;
};

std::optional<kiv::json::Value> scoped_store_get(const TenantScope& scope, std::string_view key);
StateChange scoped_store_set(const TenantScope& scope, std::string_view key, kiv::json::Value value,
                             std::string_view action_id);

}  // namespace kiv::state
