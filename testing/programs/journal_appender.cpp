// journal_appender <kind> <path> <writer>: appends records to one append-only file through the
// real writing code until it is killed. <kind> is one of "state", "eventlog", "ledger",
// "idempotency". Every record carries its writer number and its sequence number (0, 1, 2, ...)
// and a filler of varying length, long enough (up to several hundred KiB) that a kill often
// lands in the middle of a write. Used by the crash-safety test, which kills it at random.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "execution/idempotency.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/engine/gates/ledger.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/eventlog/event_log.hpp"
#include "kiv/state/store.hpp"

namespace {

using kiv::json::Value;

// A filler of `n` bytes or so, with multi-byte characters so that a cut may land inside one.
std::string filler(std::size_t seq) {
  const std::size_t units = (seq * 7919) % 40000 + 16;
  std::string out;
  out.reserve(units * 6);
  for (std::size_t i = 0; i < units; ++i) out += i % 3 == 0 ? "\xe2\x82\xac" : "ab";  // "€"
  return out;
}

int run(std::string_view kind, const std::filesystem::path& path, const std::string& writer) {
  if (kind == "state") {
    kiv::state::StateStore store(path);
    for (std::size_t seq = 0;; ++seq) {
      store.store_set(writer + ":" + std::to_string(seq), Value(filler(seq)), "a" + std::to_string(seq));
    }
  }
  if (kind == "eventlog") {
    kiv::eventlog::EventLog log;
    log.attach_journal(path);
    for (std::size_t seq = 0;; ++seq) {
      log.append_event(kiv::eventlog::EventKind::action_succeeded, writer + ":" + std::to_string(seq),
                       std::nullopt, kiv::eventlog::EventData{{"filler", Value(filler(seq))}});
      // The journal thread writes behind the appends; keep the queue short.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (kind == "ledger") {
    kiv::engine::ApprovalLedger ledger = kiv::engine::open_approval_ledger(path);
    for (std::size_t seq = 0;; ++seq) {
      kiv::engine::record_for_fingerprint(ledger, writer + ":" + std::to_string(seq),
                                          kiv::engine::PermissionTier::read_only,
                                          kiv::engine::ApprovalDecision::approved, "reviewer", filler(seq),
                                          std::nullopt);
    }
  }
  if (kind == "idempotency") {
    kiv::base::AsyncRuntime async(kiv::base::AsyncRuntimeOptions{.worker_threads = 1});
    auto runtime = kiv::engine::new_runtime();
    async.block_on(runtime->run_settings.idempotency_journal_path.set(path));
    for (std::size_t seq = 0;; ++seq) {
      kiv::ir::ActionResult result;
      result.action_id = "a" + std::to_string(seq);
      result.status = kiv::ir::ActionStatus::succeeded;
      result.output = Value(filler(seq));
      async.block_on(kiv::engine::record_idempotent_result(*runtime, writer + ":" + std::to_string(seq), result));
    }
  }
  std::fprintf(stderr, "unknown kind '%.*s'\n", static_cast<int>(kind.size()), kind.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: journal_appender state|eventlog|ledger|idempotency <path> <writer>\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "journal_appender: %s\n", e.what());
    return 1;
  }
}
