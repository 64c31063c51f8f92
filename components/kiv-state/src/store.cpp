/*
 * Keeps a keyed set of JSON values and records how each write changed it. store_set and
 * revert_if_unchanged change a value under values_mu_ and, still holding it, call record_write,
 * which gives the change a version, a timestamp, a place in the in-memory journal and, if a file
 * was given, a line there. A journal length noted earlier serves as the position for restores and
 * past snapshots. Tenants share one map and are told apart by key prefix. Where locks nest,
 * values_mu_ is taken first; new code must keep that order to avoid deadlock.
 */
#include "kiv/state/store.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::state {
namespace {

constexpr std::string_view kTenantMarker = "tenant:";

// The journal grows by moving records when its vector reallocates.
static_assert(std::is_nothrow_move_constructible_v<StateChange>);

// The tenant id that selects a scope, none for the global scope.
std::optional<std::string_view> effective_tenant(const std::optional<std::string>& tenant_id) {
  // An empty id counts as no tenant. Otherwise the returned view points into the caller's string,
  // which must outlive it; ScopeTest copies it into a prefix of its own.
  if (!tenant_id || tenant_id->empty()) return std::nullopt;
  require_valid_tenant_id(*tenant_id);
  return std::string_view(*tenant_id);
}

// Membership in a scope: with a tenant, the keys under its prefix; without
// one, every key that does not begin with "tenant:".
class ScopeTest {
 public:
  explicit ScopeTest(std::optional<std::string_view> tenant)
      : prefix_(tenant ? tenant_prefix(*tenant) : std::string(kTenantMarker)), global_(!tenant) {}
  // For tenant "a" the prefix is "tenant:a:" and global_ is false, so a match means in scope. For
  // the global scope the prefix is "tenant:" and global_ is true, which turns the result round:
  // "g" is in, "tenant:a:k" is out.
  bool operator()(std::string_view key) const { return key.starts_with(prefix_) != global_; }

 private:
  std::string prefix_;
  bool global_;
};

}  // namespace

InvalidTenantId::InvalidTenantId(std::string_view tenant_id)
    : std::invalid_argument("invalid tenant id " + kiv::base::utf8::quoted_excerpt(tenant_id) +
                            ": a tenant id must not contain ':'") {}

// The colon ends the tenant id inside a key. If ids could hold one, id "a:b" with key "k" and id
// "a" with key "b:k" would both give "tenant:a:b:k". The empty id passes.
bool is_valid_tenant_id(std::string_view tenant_id) noexcept {
  return tenant_id.find(':') == std::string_view::npos;
}

void require_valid_tenant_id(std::string_view tenant_id) {
  if (!is_valid_tenant_id(tenant_id)) throw InvalidTenantId(tenant_id);
}

// The closing colon keeps tenant "a" from matching the keys of tenant "ab". The id is not checked
// here, so callers validate it first.
std::string tenant_prefix(std::string_view tenant_id) {
  std::string prefix;
  prefix.reserve(kTenantMarker.size() + tenant_id.size() + 1);
  prefix.append(kTenantMarker).append(tenant_id).push_back(':');
  return prefix;
}

StateStore::StateStore(const kiv::base::Clock& clock) : clock_(clock) {}

// A failure to open the file leaves the constructor as an exception, so no store comes to exist
// without the journal it was asked for.
StateStore::StateStore(const std::filesystem::path& journal_path, const kiv::base::Clock& clock)
    : clock_(clock), journal_file_(std::make_unique<kiv::base::AppendFile>(journal_path, 0600)) {}

StateStore::~StateStore() = default;

// Returns a copy, which stays usable after the lock is released. A stored JSON null comes back as
// a filled optional, unlike a missing key.
std::optional<kiv::json::Value> StateStore::store_get(std::string_view key) const {
  std::lock_guard lock(values_mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool StateStore::store_exists(std::string_view key) const {
  std::lock_guard lock(values_mu_);
  return values_.find(key) != values_.end();
}

StateChange StateStore::store_set(std::string_view key, kiv::json::Value value, std::string_view action_id) {
  StateChange change;
  change.key.assign(key);
  change.action_id.assign(action_id);

  std::lock_guard values_lock(values_mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    // The map gets a copy because the value itself is moved into the record below. old_value stays
    // none for a new key, which tells snapshot_at to erase the key when it undoes this record.
    it = values_.emplace(change.key, value).first;
  } else {
    change.old_value = std::move(it->second);
    it->second = value;
  }
  change.new_value = std::move(value);
  // values_mu_ is still held, so two writers of one key get versions and journal places in the
  // order in which their values landed.
  record_write(change);
  return change;
}

// The whole batch runs under one hold of values_mu_, so no other write can fall between a
// comparison and its replacement. Later entries see the effect of earlier ones. A key that is
// missing or holds another value is skipped without a record, so the result can be shorter than
// the input.
std::vector<StateChange> StateStore::revert_if_unchanged(std::span<const Revert> reverts) {
  std::vector<StateChange> changes;
  std::lock_guard values_lock(values_mu_);
  for (const Revert& revert : reverts) {
    auto it = values_.find(revert.key);
    if (it == values_.end() || it->second != revert.expected) continue;
    StateChange change;
    change.key = revert.key;
    change.action_id = revert.action_id;
    if (revert.restore) {
      change.new_value = *revert.restore;
      change.old_value = std::exchange(it->second, *revert.restore);
    } else {
      // new_value stays none, which marks a removal. The value must be moved out first, since
      // erase invalidates the iterator.
      change.old_value = std::move(it->second);
      values_.erase(it);
    }
    record_write(change);
    changes.push_back(std::move(change));
  }
  return changes;
}

// The caller must hold values_mu_. Version and timestamp are filled in before the record is
// copied, so the returned record and the journalled one are equal.
void StateStore::record_write(StateChange& change) {
  {
    std::lock_guard versions_lock(versions_mu_);
    auto vit = versions_.find(change.key);
    // The counter starts at 0 and is raised before use, so a first write gets version 1. Removing
    // a key leaves its counter: written, removed and written again, it gets 1, 2 and 3.
    if (vit == versions_.end()) vit = versions_.emplace(change.key, 0).first;
    change.version = ++vit->second;
  }
  change.timestamp = std::chrono::time_point_cast<kiv::json::Timestamp::duration>(clock_.system_now());

  {
    std::lock_guard journal_lock(journal_mu_);
    journal_.push_back(change);
  }
  append_journal_file(change);
}

// Trouble here does not undo the write, because the value, version and in-memory record are
// already in place. A record that cannot be encoded gets no line.
void StateStore::append_journal_file(const StateChange& change) {
  std::lock_guard lock(journal_file_mu_);
  if (!journal_file_) return;
  std::string line;
  try {
    line = kiv::json::write(change);
  } catch (const std::exception&) {
    return;
  }
  try {
    journal_file_->append_line(line);
  } catch (const std::exception& e) {
    // Every change appends a line: a journal that cannot take one is said once per path.
    static constinit kiv::base::diag::OncePerCause said;
    const std::string path = journal_file_->path().string();
    said.emit(kiv::base::diag::Level::warn, "kiv_state", path, "StateStore journal append failed",
              {{"journal", path}, {"error", std::string_view(e.what())}});
  }
}

std::vector<std::string> StateStore::store_keys() const {
  std::lock_guard lock(values_mu_);
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& entry : values_) keys.push_back(entry.first);
  return keys;
}

ValueSnapshot StateStore::store_snapshot() const {
  std::lock_guard lock(values_mu_);
  return values_;
}

// Replaces the whole map and cuts the journal back to the position; one past the end leaves the
// journal as it is. Version counters and lines already in the journal file stay, so versions keep
// rising after a restore.
void StateStore::store_restore(ValueSnapshot snapshot, std::size_t position) {
  ValueSnapshot old;
  {
    std::lock_guard lock(values_mu_);
    old.swap(values_);
    values_.swap(snapshot);
  }
  std::vector<StateChange> removed;
  {
    std::lock_guard lock(journal_mu_);
    if (position <= journal_.size()) {
      removed.assign(std::make_move_iterator(journal_.begin() + static_cast<std::ptrdiff_t>(position)),
                     std::make_move_iterator(journal_.end()));
      journal_.resize(position);
    }
  }
  // `old` and `removed` are freed here, outside every lock.
}

ValueSnapshot StateStore::tenant_snapshot(const std::optional<std::string>& tenant_id) const {
  const ScopeTest in_scope(effective_tenant(tenant_id));
  ValueSnapshot out;
  std::lock_guard lock(values_mu_);
  for (const auto& [key, value] : values_) {
    if (in_scope(key)) out.emplace(key, value);
  }
  return out;
}

// The tenant id is checked before anything changes, so an invalid one leaves the store as it was.
// Snapshot entries are inserted without a scope test.
void StateStore::tenant_restore(const std::optional<std::string>& tenant_id, ValueSnapshot snapshot,
                                std::size_t position) {
  const ScopeTest in_scope(effective_tenant(tenant_id));
  {
    std::lock_guard lock(values_mu_);
    std::erase_if(values_, [&](const auto& entry) { return in_scope(entry.first); });
    for (auto& [key, value] : snapshot) values_.insert_or_assign(key, std::move(value));
  }
  std::lock_guard lock(journal_mu_);
  if (position < journal_.size()) {
    auto tail_begin = journal_.begin() + static_cast<std::ptrdiff_t>(position);
    // Keep the records of other scopes, in their order.
    auto kept_end = std::stable_partition(tail_begin, journal_.end(),
                                          [&](const StateChange& c) { return !in_scope(c.key); });
    journal_.erase(kept_end, journal_.end());
  }
}

// Starts from the present values and undoes journal records from the newest back to the position.
// If "k" was set to 1 and then to 3, position 1 undoes the second record and gives 1, while
// position 0 undoes both and erases "k". A position past the end undoes nothing.
template <typename InScope>
ValueSnapshot StateStore::snapshot_at(std::size_t position, const InScope& in_scope) const {
  ValueSnapshot out;
  // Writes hold `values` while they journal, so the values and the journal agree here.
  std::lock_guard values_lock(values_mu_);
  for (const auto& [key, value] : values_) {
    if (in_scope(key)) out.emplace(key, value);
  }
  std::lock_guard journal_lock(journal_mu_);
  const std::size_t start = std::min(position, journal_.size());
  for (std::size_t i = journal_.size(); i > start; --i) {
    const StateChange& change = journal_[i - 1];
    if (!in_scope(change.key)) continue;
    if (change.old_value) {
      out.insert_or_assign(change.key, *change.old_value);
    } else {
      out.erase(change.key);
    }
  }
  return out;
}

ValueSnapshot StateStore::store_snapshot_at(std::size_t position) const {
  return snapshot_at(position, [](std::string_view) { return true; });
}

ValueSnapshot StateStore::tenant_snapshot_at(const std::optional<std::string>& tenant_id,
                                             std::size_t position) const {
  return snapshot_at(position, ScopeTest(effective_tenant(tenant_id)));
}

std::size_t StateStore::journal_len() const {
  std::lock_guard lock(journal_mu_);
  return journal_.size();
}

// Clamping the position gives an empty list past the end instead of an invalid iterator range.
std::vector<StateChange> StateStore::journal_since(std::size_t position) const {
  std::lock_guard lock(journal_mu_);
  const std::size_t start = std::min(position, journal_.size());
  return std::vector<StateChange>(journal_.begin() + static_cast<std::ptrdiff_t>(start), journal_.end());
}

// Holds both locks together, so no write can raise a version between the two copies.
std::pair<ValueSnapshot, VersionMap> StateStore::versioned_snapshot() const {
  std::lock_guard values_lock(values_mu_);
  std::lock_guard versions_lock(versions_mu_);
  return {values_, versions_};
}

std::optional<std::filesystem::path> StateStore::journal_path() const {
  std::lock_guard lock(journal_file_mu_);
  if (!journal_file_) return std::nullopt;
  return journal_file_->path();
}

std::shared_ptr<StateStore> new_state_store() { return std::make_shared<StateStore>(); }

// Keeps a plain pointer, so the store must outlive the scope. An empty id leaves tenant_id_ unset,
// and scoped_key then returns keys unchanged.
TenantScope::TenantScope(StateStore& store, std::optional<std::string> tenant_id) : store_(&store) {
  if (tenant_id && !tenant_id->empty()) {
    require_valid_tenant_id(*tenant_id);
    tenant_id_ = std::move(tenant_id);
  }
}

std::string TenantScope::scoped_key(std::string_view key) const {
  if (!tenant_id_) return std::string(key);
  std::string scoped = tenant_prefix(*tenant_id_);
  scoped.append(key);
  return scoped;
}

std::optional<kiv::json::Value> scoped_store_get(const TenantScope& scope, std::string_view key) {
  return scope.store().store_get(scope.scoped_key(key));
}

StateChange scoped_store_set(const TenantScope& scope, std::string_view key, kiv::json::Value value,
                             std::string_view action_id) {
  return scope.store().store_set(scope.scoped_key(key), std::move(value), action_id);
}

}  // namespace kiv::state
