// The session read ledger: what each agent session has read of which file, so that the built-in
// file tools change an existing file only after the agent has seen its current content.
//
// - `ReadLedgers` (one per runtime) hands out one `SessionLedger` per session id, plus a default
//   ledger for actions without a session. It also owns the runtime's mutation lock table, shared
//   by all its session ledgers: one async mutex per path, so that two changes of one path (from
//   any session) take turns while they read, check and write.
// - A `SessionLedger` maps path keys (`ledger_path_key`: lexical normalisation, no file-system
//   access) to the `content_digest` of the whole text last read or written and whether that read
//   covered the whole file. It keeps no content and writes nothing to disk.
//
// Ownership: ledgers are shared through std::shared_ptr; neither ledgers nor lock-table entries
// are ever removed while the owning `ReadLedgers` lives.
//
// Thread safety: every operation may be called from any thread and any task at once. The maps
// sit behind blocking mutexes held for one map operation only; the async mutex that
// `mutation_lock_for` returns is the only lock meant to be held across suspension points.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/sync.hpp"

namespace kiv::engine {

enum class ReadStatus {
  never_read = 0,  // no read of this path is recorded in this ledger
  changed = 1,     // a read is recorded but the file's text differs from it
  partial = 2,     // the text is unchanged, but the recorded read did not cover the whole file
  current = 3,     // a full read of the current text is recorded
};

struct ReadRecord {
  std::uint64_t digest = 0;  // content_digest of the whole file text as read
  bool full = false;         // the read covered the file from its first to its last line
  bool operator==(const ReadRecord&) const = default;
};

// The per-path async mutexes of one runtime.
class MutationLockTable {
 public:
  std::shared_ptr<base::AsyncMutex> lock_for(std::string_view path);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> locks_;
};

class SessionLedger {
 public:
  explicit SessionLedger(std::shared_ptr<MutationLockTable> mutation_locks);

  const std::shared_ptr<MutationLockTable>& mutation_locks() const noexcept {
    return mutation_locks_;
  }

  // The recorded read of `path`, if any.
  std::optional<ReadRecord> record_for(std::string_view path) const;

 private:
  friend ReadStatus read_status(const SessionLedger&, std::string_view, std::string_view);
  friend void record_read(SessionLedger&, std::string_view, std::string_view, bool);

  std::shared_ptr<MutationLockTable> mutation_locks_;
  mutable std::mutex mu_;
  std::map<std::string, ReadRecord, std::less<>> reads_;
};

// The read ledgers of one runtime. Constructed ready for use (same as `new_read_ledgers`); not
// copyable or movable, so a runtime holds it by value or through a shared handle.
struct ReadLedgers {
  ReadLedgers();
  ReadLedgers(const ReadLedgers&) = delete;
  ReadLedgers& operator=(const ReadLedgers&) = delete;

  std::shared_ptr<MutationLockTable> mutation_locks;
  std::shared_ptr<SessionLedger> default_ledger;
  std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<SessionLedger>, std::less<>> sessions;
};

// A fresh set: an empty lock table, an empty default ledger sharing it, no sessions.
std::shared_ptr<ReadLedgers> new_read_ledgers();

// The ledger of `session_id` (created on first use, sharing the runtime's mutation locks), or the
// default ledger without a session id. An empty id is an id like any other.
std::shared_ptr<SessionLedger> ledger_for_session(ReadLedgers& ledgers,
                                                  std::optional<std::string_view> session_id);

// The async mutex of `path` (by path key), shared by every ledger of the runtime.
std::shared_ptr<base::AsyncMutex> mutation_lock_for(const SessionLedger& ledger,
                                                    std::string_view path);

// How the recorded read of `path` relates to the file's current text.
ReadStatus read_status(const SessionLedger& ledger, std::string_view path,
                       std::string_view current_text);

// Records (replacing any earlier record) that `text`, the whole file text, was read, fully or
// in part.
void record_read(SessionLedger& ledger, std::string_view path, std::string_view text, bool full);

// The key of a path: components split at "/" (repeated and trailing separators collapse), "."
// components dropped, ".." kept as is, a leading "/" kept; "." when nothing is left. No
// file-system access.
std::string ledger_path_key(std::string_view path);

// The refusal texts of the file tools; `path` as the tools display it, `verb` the refused
// operation ("overwriting", "appending to", "editing", "replacing every occurrence in").
std::string must_read_first_message(std::string_view path, std::string_view verb);
std::string must_read_full_message(std::string_view path, std::string_view verb);
std::string changed_since_read_message(std::string_view path);

}  // namespace kiv::engine
