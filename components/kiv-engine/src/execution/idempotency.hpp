// Idempotent results: the journal of stored successes, and the look-up / recording of results
// by action key (`action_key`, execution/action_results.hpp) in `Runtime::idempotent_results`.
//
// The journal, when `RunSettings::idempotency_journal_path` is set, is a JSON-lines file of
// `IdempotencyRecord`s, oldest first: {"key": text, "result": ActionResult or null}, where a
// null result records that a rollback withdrew the key. It is only appended to, one open / one
// write / close per line; a file it creates gets mode 0600 (the umask applying). A line that
// cannot be written costs durability only: a warning (target "kiv_engine::executor", "idempotency
// journal write failed — durable dedup is NOT covering this result", fields path and error) and
// nothing else.
//
// Thread safety: every function may be called from many tasks at once; the map operations take
// the map's async mutex, the journal append holds no lock while it writes (concurrent lines are
// whole thanks to append mode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/ir/result.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::engine {

class Runtime;
struct RunSettings;

// One journal line.
struct IdempotencyRecord {
  std::string key;
  // None (written as null) when a rollback withdrew the key.
  std::optional<ir::ActionResult> result;

  bool operator==(const IdempotencyRecord&) const = default;
};

KIV_JSON_DECLARE(IdempotencyRecord);

// The journal line of `record`, without its line feed; nullopt when it cannot be written.
std::optional<std::string> idempotency_journal_line(const IdempotencyRecord& record);

// Appends {key, result} to the runtime's journal when a path is set. Never fails its caller.
// Blocking file work runs on the async runtime's blocking pool when called from a worker thread.
boost::asio::awaitable<void> append_idempotency_journal(RunSettings& settings, std::string key,
                                                        std::optional<ir::ActionResult> result);

// The stored result under `key`, if any (a copy, taken under the map's lock).
boost::asio::awaitable<std::optional<ir::ActionResult>> find_idempotent_result(
    Runtime& runtime, std::string_view key);

// Stores a copy of `result` under `key` (replacing an earlier entry), then appends its journal
// line.
boost::asio::awaitable<void> record_idempotent_result(Runtime& runtime, std::string key,
                                                      const ir::ActionResult& result);

}  // namespace kiv::engine
