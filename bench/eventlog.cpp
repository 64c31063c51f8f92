// Event-log appends: plain, hash-chained and journaled, from 1 and 8 threads, with SHA-256 over
// texts of the chain's sizes (straight OpenSSL) as the reference for the chained case.
//
//   BM_Append/<chain>/<journal>     appends per second into one shared log
//   BM_Compaction                   one journal rewrite of 4096 events
//   BM_JournalEndToEnd/<chain>      10000 appends plus the writer's drain to the file
//   BM_Sha256/<bytes>               OpenSSL EVP SHA-256 of one text of that size
//   BM_ChainedAppendVsSha256/<bytes> chained appends of events whose chain text is about that
//                                   long, against one-shot SHA-256 of a text of that size in the
//                                   same run; `ratio` is the append rate over the hash rate
//
// The event is the size of an executor's metered action_succeeded event; its chain text is
// about kChainTextBytes long, which is the first size of BM_Sha256.
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "kiv/eventlog/event_log.hpp"

namespace {

using kiv::eventlog::EventData;
using kiv::eventlog::EventKind;
using kiv::eventlog::EventLog;
using kiv::eventlog::Metering;
using kiv::eventlog::RetentionPolicy;
using kiv::json::Value;

// prev (64) + kind (18) + ids (10 + 10) + data text with the metering keys (103) + timestamp (35)
// + 5 separators.
constexpr std::int64_t kChainTextBytes = 245;

EventData sample_data() { return EventData{{"tool", Value("search")}, {"query", Value("event log retention")}}; }
const Metering kMetering{12.5, 812, 64, 0.00042};

std::filesystem::path journal_path(const char* tag) {
  return std::filesystem::temp_directory_path() /
         ("kiv-bench-eventlog-" + std::to_string(::getpid()) + "-" + tag + ".jsonl");
}

std::unique_ptr<EventLog> g_log;

// Args: chaining (0/1), journal (0/1), keep (0: retention of 4096 events, 1: keep every event).
void setup_log(const benchmark::State& state) {
  g_log = std::make_unique<EventLog>();
  g_log->set_hash_chaining(state.range(0) != 0);
  // With retention memory stays bounded (the deque drops whole blocks as the oldest events go).
  if (state.range(2) == 0) g_log->set_retention(RetentionPolicy{4096, std::nullopt});
  if (state.range(1) != 0) {
    const auto path = journal_path("append");
    std::filesystem::remove(path);
    g_log->attach_journal(path);
  }
}

void teardown_log(const benchmark::State& state) {
  g_log.reset();  // joins the journal writer after the queued lines are written
  if (state.range(1) != 0) std::filesystem::remove(journal_path("append"));
}

void BM_Append(benchmark::State& state) {
  const std::string action_id = "action-00" + std::to_string(state.thread_index());
  for (auto _ : state) {
    g_log->append_metered_event(EventKind::action_succeeded, action_id, "proposal-7", sample_data(), kMetering);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)
    ->Setup(setup_log)
    ->Teardown(teardown_log)
    ->ArgNames({"chain", "journal", "keep"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
// A journaled log without retention (so without compaction, measured on its own below) keeps
// every event in memory, so these runs have a fixed length and a baseline that also keeps all.
BENCHMARK(BM_Append)
    ->Setup(setup_log)
    ->Teardown(teardown_log)
    ->ArgNames({"chain", "journal", "keep"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Threads(1)
    ->Threads(8)
    ->Iterations(25000)
    ->UseRealTime();

// One compaction of a journaled log holding 4096 events: rewrite, sync, rename, new writer.
// With retention at 4096 events, a compaction falls due every 1366 appends.
void BM_Compaction(benchmark::State& state) {
  const auto path = journal_path("compact");
  std::filesystem::remove(path);
  {
    EventLog log;
    log.set_hash_chaining(true);
    log.attach_journal(path);
    for (int i = 0; i < 4096; ++i)
      log.append_metered_event(EventKind::action_succeeded, "action-0042", "proposal-7", sample_data(), kMetering);
    for (auto _ : state) benchmark::DoNotOptimize(log.compact_journal());
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Compaction)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends 10000 events to a fresh journaled log and waits until they are all in the file.
void BM_JournalEndToEnd(benchmark::State& state) {
  const auto path = journal_path("e2e");
  constexpr int kEvents = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    {
      EventLog log;
      log.set_hash_chaining(state.range(0) != 0);
      log.attach_journal(path);
      for (int i = 0; i < kEvents; ++i)
        log.append_metered_event(EventKind::action_succeeded, "action-0042", "proposal-7", sample_data(), kMetering);
    }
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_JournalEndToEnd)->ArgName("chain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: SHA-256 through OpenSSL's EVP interface, one digest per text, hex not included.
void BM_Sha256(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(kChainTextBytes)->Arg(1024)->Arg(8192)->Threads(1)->Threads(8)->UseRealTime();


// One chained append against one SHA-256 of the same size, alternated in blocks so that both see
// the same load. The event's data is padded so that its chain text is `bytes` long.
void BM_ChainedAppendVsSha256(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  EventData data = sample_data();
  const std::size_t padding = bytes > static_cast<std::size_t>(kChainTextBytes)
                                  ? bytes - static_cast<std::size_t>(kChainTextBytes)
                                  : 0;
  if (padding > 0) data.insert_or_assign("text", Value(std::string(padding, 'p')));
  const std::string text(bytes, 'x');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EventLog log;
  log.set_hash_chaining(true);
  log.set_retention(RetentionPolicy{4096, std::nullopt});
  constexpr int kBlock = 256;
  using Clock = std::chrono::steady_clock;
  double append_seconds = 0.0;
  double hash_seconds = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      log.append_metered_event(EventKind::action_succeeded, "action-0042", "proposal-7", data, kMetering);
    }
    const auto appended = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest);
    }
    append_seconds += std::chrono::duration<double>(appended - start).count();
    hash_seconds += std::chrono::duration<double>(Clock::now() - appended).count();
    state.SetIterationTime(std::chrono::duration<double>(appended - start).count());
  }
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["append_ns"] = append_seconds / n * 1e9;
  state.counters["sha256_ns"] = hash_seconds / n * 1e9;
  state.counters["ratio"] = hash_seconds / append_seconds;
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ChainedAppendVsSha256)->Arg(kChainTextBytes)->Arg(1024)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
