// The seen-set store of dedup steps.
#include "kiv/workflow/dedup.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/file_lock_async.hpp"
#include "kiv/base/hash.hpp"
#include "kiv/base/off_workers.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/json.hpp"
#include "kiv/json/record.hpp"
#include "kiv/workflow/checkpoint.hpp"

namespace kiv::workflow {

KIV_JSON_DEFINE(SeenSet, "SeenSet", field("hashes", &SeenSet::hashes).or_default());

namespace {

constexpr std::string_view kDedupTarget = "kiv_workflow::engine";

// The earliest instant strictly kept: now minus the window, none when it cannot be represented.
std::optional<kiv::json::Timestamp> cutoff_of(kiv::json::Timestamp now, std::uint64_t ttl_secs) {
  // The product is taken in 128 bits because ttl_secs may be any 64-bit value, and times
  // 1'000'000'000 it would overflow 64 bits. A ttl of 60 moves the cutoff back by 60'000'000'000
  // nanoseconds. Only the lower bound needs a test, since subtracting an unsigned amount cannot
  // raise the count above its start.
  const __int128 cutoff = static_cast<__int128>(now.time_since_epoch().count()) -
                          static_cast<__int128>(ttl_secs) * 1'000'000'000;
  if (cutoff < std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return kiv::json::Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(cutoff)));
}

// Removes entries stamped strictly before the cutoff; entries whose text is no time stay.
bool expire(SeenSet& set, kiv::json::Timestamp cutoff) {
  // The result tells filter_unseen whether the file has to be rewritten even when no new item
  // turns up.
  bool removed = false;
  for (auto it = set.hashes.begin(); it != set.hashes.end();) {
    kiv::json::Timestamp stamped;
    if (kiv::json::try_parse_rfc3339(it->second, stamped) && stamped < cutoff) {
      // erase returns the iterator after the removed entry, so the loop advances itself only in
      // the other branch.
      it = set.hashes.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

SeenSet load(const std::filesystem::path& path) {
  std::string text;
  try {
    text = base::read_file(path);
  } catch (const base::FileError& e) {
    // No file yet means nothing has been seen. Other read errors go on to the caller, because
    // treating them as an empty set would let every old item pass as new.
    if (e.error_number() == ENOENT) return {};
    throw;
  }
  try {
    return read_seen_set(text);
  } catch (const kiv::json::Error& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace

SeenSet read_seen_set(std::string_view text) { return kiv::json::read<SeenSet>(text); }

std::string canonical_json(const kiv::json::Value& value) {
  // Values keep object members ordered by name, and the compact writer adds no blanks.
  return kiv::json::to_string(value);
}

// With no hash_fields the whole item is hashed; otherwise only the named members count. For fields
// id and url, the item {"id":1,"x":2} is hashed as {"id":1,"url":null}, so a changed x does not
// make it new. The order of the names in hash_fields has no effect, since members are kept sorted.
std::string item_hash(const kiv::json::Value& item, const std::vector<std::string>& hash_fields) {
  if (hash_fields.empty()) return base::sha256_hex(canonical_json(item));
  kiv::json::Value subject = kiv::json::Value::object();
  for (const std::string& name : hash_fields) {
    const kiv::json::Value* member = item.is_object() ? item.find(name) : nullptr;
    subject.set(name, member ? *member : kiv::json::Value());
  }
  return base::sha256_hex(canonical_json(subject));
}

std::string store_file_name(std::string_view store) {
  std::string out = base::utf8::path_safe_name(store, '_');
  // A file name is needed even when nothing is left of the store name.
  return out.empty() ? "default" : out;
}

std::filesystem::path default_dedup_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) {
    // The environment is the cause, met at every delivery: said once.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kDedupTarget, {},
              "no HOME/USERPROFILE set; dedup seen-set falls back to cwd-relative ./.kiv/workflow-dedup");
    return std::filesystem::path(".kiv") / "workflow-dedup";
  }
  return std::filesystem::path(home) / ".kiv" / "workflow-dedup";
}

std::filesystem::path seen_set_path(const std::filesystem::path& dir, std::string_view store) {
  std::error_code error;
  // An empty dir creates nothing and yields a path relative to the working directory; error then
  // stays clear and the next test passes.
  if (!dir.empty()) base::create_private_directories(dir, error);
  if (error) throw std::runtime_error(os_error_text(error));
  return dir / (store_file_name(store) + ".json");
}

// Writes the same "hashes" member that read_seen_set reads back, so the two must change together.
std::string seen_set_text(const SeenSet& set) {
  kiv::json::Object hashes;
  for (const auto& [hash, stamp] : set.hashes) hashes.emplace(hash, kiv::json::Value(stamp));
  kiv::json::Object top;
  top.emplace("hashes", kiv::json::Value(std::move(hashes)));
  return kiv::json::to_string_pretty(kiv::json::Value(std::move(top)));
}

boost::asio::awaitable<std::vector<kiv::json::Value>> filter_unseen(
    std::filesystem::path path, std::vector<kiv::json::Value> items, std::vector<std::string> hash_fields,
    kiv::json::Timestamp now, std::optional<std::uint64_t> ttl_secs, FilterOptions options) {
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  const base::Clock::Duration limit = options.lock_limit;
  // The lock is held from before the load until after the save. Otherwise two calls on one store
  // could read the same set, both report an item as new, and the later save would drop the entries
  // of the earlier one.
  base::FileLock lock = co_await base::acquire_file_lock(*options.clock, lock_path, limit);

  auto loader = [path] { return load(path); };
  SeenSet set = co_await base::run_off_workers(std::move(loader));
  bool changed = false;
  if (ttl_secs) {
    // Expiry comes before the filtering, so an item whose entry has just run out passes as new and
    // gets a fresh stamp. Without ttl_secs, or with no representable cutoff, entries are kept for
    // good.
    if (const auto cutoff = cutoff_of(now, *ttl_secs)) changed = expire(set, *cutoff);
  }
  const std::string stamp = kiv::json::format_rfc3339_offset(now);
  std::vector<kiv::json::Value> unseen;
  std::unordered_set<std::string> this_call;
  for (const kiv::json::Value& item : items) {
    std::string hash = item_hash(item, hash_fields);
    // For the items a, b, a with b already stored, only the first a passes. A known hash keeps its
    // old stamp, so the window runs from the first sighting and not from the latest.
    if (set.hashes.contains(hash) || !this_call.insert(hash).second) continue;
    set.hashes.emplace(std::move(hash), stamp);
    unseen.push_back(item);
    changed = true;
  }
  if (changed) {
    // The text is built before the work is handed over, so the saver owns all it needs and does
    // not touch set.
    auto saver = [path, text = seen_set_text(set)] {
      base::write_file_atomic(path, text, base::AtomicWriteOptions{.mode = 0600, .keep_existing_mode = false});
    };
    co_await base::run_off_workers(std::move(saver));
  }
  lock.release();
  co_return unseen;
}

}  // namespace kiv::workflow
