// The seen-set store of dedup steps: one JSON file per store name, mapping the SHA-256 hash of
// each item ever passed on to the time it was first recorded.
//
// Files of store S in directory D: D/{store_file_name(S)}.json, its lock file (the same name plus
// ".lock", created owner-only (0600), never removed) and, while saving, the temporary sibling
// of kiv-base's atomic writer. The store file (owner-only, 0600) is pretty JSON: {"hashes": {hash: time, ...}} with
// two-blank indent, hashes in byte order, no trailing newline; times carry "+00:00".
//
// `filter_unseen` holds the exclusive lock from loading to saving, so steps of every process on
// one store take turns and no item passes twice. The lock is waited for on the given clock
// without blocking a thread (every 20 ms, up to `lock_limit`; cancellation ends the wait); the
// file work runs on the runtime's blocking pool. A store whose text does not read as a seen-set
// fails every call and is left untouched. Functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

namespace kiv::workflow {

struct SeenSet {
  std::map<std::string, std::string> hashes;  // default {}; always written

  bool operator==(const SeenSet&) const = default;
};
KIV_JSON_DECLARE(SeenSet);

// The text of a JSON value with object members sorted by name and no blanks.
std::string canonical_json(const kiv::json::Value& value);

// SHA-256 (64 lowercase hex digits) of the canonical text of the item, or, with fields, of the
// object of those top-level members (null where the item has none).
std::string item_hash(const kiv::json::Value& item, const std::vector<std::string>& hash_fields);

// ASCII letters, digits and "-" kept, every other character "_"; "default" when empty.
std::string store_file_name(std::string_view store);

// $HOME, else $USERPROFILE, joined with ".kiv/workflow-dedup"; ".kiv/workflow-dedup" under the
// working directory (with a warning) when neither is set. Read on every call.
std::filesystem::path default_dedup_dir();

// Creates `dir` with its parents (0700, kiv-base's private directories) and answers the store
// file's path. Throws std::runtime_error with the system's text.
std::filesystem::path seen_set_path(const std::filesystem::path& dir, std::string_view store);

// The store file's exact text.
std::string seen_set_text(const SeenSet& set);

// Reads a store file's text; throws kiv::json::Error with the reader's message.
SeenSet read_seen_set(std::string_view text);

struct FilterOptions {
  const base::Clock* clock = &base::real_clock();     // the lock wait's clock
  base::Clock::Duration lock_limit = std::chrono::seconds(30);
};

// The items whose hash the store does not hold (nor an earlier item of this call), in input
// order, after recording them with `now` and expiring entries older than `ttl`. Throws
// std::runtime_error (lock, read, parse, write failures) with its text.
boost::asio::awaitable<std::vector<kiv::json::Value>> filter_unseen(
    std::filesystem::path path, std::vector<kiv::json::Value> items, std::vector<std::string> hash_fields,
    kiv::json::Timestamp now, std::optional<std::uint64_t> ttl_secs, FilterOptions options);

}  // namespace kiv::workflow
