#include "kiv/engine/tools/read_ledger.hpp"

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/json/siphash.hpp"

namespace kiv::engine {

std::shared_ptr<base::AsyncMutex> MutationLockTable::lock_for(std::string_view path) {
  std::string key = ledger_path_key(path);
  std::lock_guard lock(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) {
    it = locks_.emplace(std::move(key), std::make_shared<base::AsyncMutex>()).first;
  }
  return it->second;
}

SessionLedger::SessionLedger(std::shared_ptr<MutationLockTable> mutation_locks)
    : mutation_locks_(std::move(mutation_locks)) {}

std::optional<ReadRecord> SessionLedger::record_for(std::string_view path) const {
  const std::string key = ledger_path_key(path);
  std::lock_guard lock(mu_);
  const auto it = reads_.find(key);
  if (it == reads_.end()) return std::nullopt;
  return it->second;
}

ReadLedgers::ReadLedgers()
    : mutation_locks(std::make_shared<MutationLockTable>()),
      default_ledger(std::make_shared<SessionLedger>(mutation_locks)) {}

std::shared_ptr<ReadLedgers> new_read_ledgers() { return std::make_shared<ReadLedgers>(); }

std::shared_ptr<SessionLedger> ledger_for_session(ReadLedgers& ledgers,
                                                  std::optional<std::string_view> session_id) {
  if (!session_id) return ledgers.default_ledger;
  std::lock_guard lock(ledgers.sessions_mu);
  auto it = ledgers.sessions.find(*session_id);
  if (it == ledgers.sessions.end()) {
    it = ledgers.sessions
             .emplace(std::string(*session_id),
                      std::make_shared<SessionLedger>(ledgers.mutation_locks))
             .first;
  }
  return it->second;
}

std::shared_ptr<base::AsyncMutex> mutation_lock_for(const SessionLedger& ledger,
                                                    std::string_view path) {
  return ledger.mutation_locks()->lock_for(path);
}

ReadStatus read_status(const SessionLedger& ledger, std::string_view path,
                       std::string_view current_text) {
  const std::string key = ledger_path_key(path);
  std::optional<ReadRecord> record;
  {
    std::lock_guard lock(ledger.mu_);
    const auto it = ledger.reads_.find(key);
    if (it == ledger.reads_.end()) return ReadStatus::never_read;
    record = it->second;
  }
  if (json::content_digest(current_text) != record->digest) return ReadStatus::changed;
  return record->full ? ReadStatus::current : ReadStatus::partial;
}

void record_read(SessionLedger& ledger, std::string_view path, std::string_view text, bool full) {
  const ReadRecord record{json::content_digest(text), full};
  std::string key = ledger_path_key(path);
  std::lock_guard lock(ledger.mu_);
  ledger.reads_.insert_or_assign(std::move(key), record);
}

std::string ledger_path_key(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string key = absolute ? "/" : "";
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      if (!first) key.push_back('/');
      key.append(component);
      first = false;
    }
    pos = end + 1;
  }
  if (key.empty()) return ".";
  return key;
}

std::string must_read_first_message(std::string_view path, std::string_view verb) {
  return fmt::format("you must read {} before {} it \u2014 call read_file first",
                     base::utf8::quoted_excerpt(path), verb);
}

std::string must_read_full_message(std::string_view path, std::string_view verb) {
  return fmt::format(
      "you must read the full current content of {} before {} it \u2014 call read_file "
      "without offset or limit first",
      base::utf8::quoted_excerpt(path), verb);
}

std::string changed_since_read_message(std::string_view path) {
  return fmt::format("{} changed since you last read it \u2014 re-read it and retry",
                     base::utf8::quoted_excerpt(path));
}

}  // namespace kiv::engine
