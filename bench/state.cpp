// State store and action validation throughput.
//
// References in the same run:
// - BM_RefMap*: a bare std::unordered_map of JSON values under one std::mutex,
//   doing the same reads and writes without versions or journal; the store's
//   figures divided by these show the cost of its bookkeeping.
// - BM_ValidateProposalCompileEach: the same 200-action validation compiling
//   each tool's schema on every call, against BM_ValidateProposal which uses
//   the schemas compiled once at registration.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "tools/validation.hpp"
#include "kiv/ir/dag.hpp"
#include "kiv/json/value.hpp"
#include "kiv/state/store.hpp"

namespace {

using kiv::json::Value;

// The timed loops reduce a running index modulo this count, so every lookup uses a key that keys()
// has built. Because 1024 is a power of two, wraparound of the unsigned index would not break the
// sequence either.
constexpr int kKeys = 1024;
// Writes append to the in-memory journal, so write benchmarks run a fixed
// number of iterations per thread to bound memory.
constexpr int kWriteIterations = 100000;

// Built on the first call and then handed out by reference, so the timed loops index ready strings
// instead of formatting them. Initialisation of a function-local static is thread-safe, so several
// benchmark threads may make the first call together.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kKeys; ++i) out.push_back("tenant:bench:key-" + std::to_string(i));
    return out;
  }();
  return k;
}

// The store and the reference map hold values of this one shape, so both sides of a comparison
// copy the same amount of data.
Value sample_value(int i) { return Value::object({{"n", i}, {"tag", "bench"}, {"ok", true}}); }

// The static initialisation covers only the construction of the store. The call_once covers the
// filling: threads that arrive while one is filling wait until all 1024 keys are in, so no read
// misses.
kiv::state::StateStore& shared_store() {
  static kiv::state::StateStore store;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kKeys; ++i) store.store_set(keys()[i], sample_value(i), "init");
  });
  return store;
}

// Outside the one-time fill in shared_ref(), values is touched only with mu held.
struct RefMap {
  std::mutex mu;
  std::unordered_map<std::string, Value> values;
};

// The fill takes no lock because call_once lets no caller past until it is complete. BM_RefMapGet
// and BM_RefMapSet share this map; the writes replace values under existing keys, so its size
// stays at 1024.
RefMap& shared_ref() {
  static RefMap ref;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kKeys; ++i) ref.values.emplace(keys()[i], sample_value(i));
  });
  return ref;
}

// ---- reads --------------------------------------------------------------------

void BM_StoreGet(benchmark::State& state) {
  auto& store = shared_store();
  // Gives each thread its own starting key: with eight threads the starts are 0, 97, 194 and so on
  // up to 679. From there each thread walks the keys in order, and after key 1023 comes key 0.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.store_get(keys()[i++ % kKeys]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_RefMapGet(benchmark::State& state) {
  auto& ref = shared_ref();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    // Declared outside the locked block, so the copy is made under the mutex but is used and
    // destroyed after the unlock.
    std::optional<Value> v;
    {
      std::lock_guard lock(ref.mu);
      auto it = ref.values.find(keys()[i++ % kKeys]);
      if (it != ref.values.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefMapGet)->Threads(1)->Threads(8)->UseRealTime();

// ---- writes (versions + in-memory journal) -----------------------------------------

void BM_StoreSet(benchmark::State& state) {
  // Set up by thread 0 before, and torn down after, the start and stop
  // barriers of the timed loop.
  static std::unique_ptr<kiv::state::StateStore> store;
  if (state.thread_index() == 0) store = std::make_unique<kiv::state::StateStore>();
  // Threads start together after the first has set up (benchmark's barrier).
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  // Built before the loop, so the timing holds the write and its copy of the value, not the making
  // of the JSON object.
  const Value v = sample_value(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->store_set(keys()[i++ % kKeys], v, "bench-action"));
  }
  state.SetItemsProcessed(state.iterations());
  // The other threads have left the timed loop by now, so thread 0 alone may read and destroy the
  // store. The journal length has to be taken before reset().
  if (state.thread_index() == 0) {
    state.counters["journal_len"] = static_cast<double>(store->journal_len());
    store.reset();
  }
}
// The count is per thread: one thread makes 100,000 writes, eight make 800,000 into the same
// store.
BENCHMARK(BM_StoreSet)->Threads(1)->Threads(8)->Iterations(kWriteIterations)->UseRealTime();

void BM_RefMapSet(benchmark::State& state) {
  auto& ref = shared_ref();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  const Value v = sample_value(1);
  for (auto _ : state) {
    std::lock_guard lock(ref.mu);
    // All keys were inserted by shared_ref(), so this assigns to an existing entry and never grows
    // the table.
    ref.values.insert_or_assign(keys()[i++ % kKeys], v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefMapSet)->Threads(1)->Threads(8)->Iterations(kWriteIterations)->UseRealTime();

// The same writes with the journal kept short (cut back every few thousand
// writes, as a rollback would): the steady-state cost of a write without the
// memory growth of an ever longer journal.
void BM_StoreSetTrimmedJournal(benchmark::State& state) {
  static std::unique_ptr<kiv::state::StateStore> store;
  if (state.thread_index() == 0) store = std::make_unique<kiv::state::StateStore>();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  const Value v = sample_value(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->store_set(keys()[i++ % kKeys], v, "bench-action"));
    // The index has already moved on here. Thread 0 therefore checks after 4096 writes, thread 1,
    // which starts at 97, after 3999, and the journal length is not even asked for in between.
    // Snapshot and restore run inside the timed loop, so their cost is spread over the writes in
    // the reported figure.
    if (i % 4096 == 0 && store->journal_len() > 16384) store->store_restore(store->store_snapshot(), 0);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) store.reset();
}
// No fixed iteration count is needed as the journal is cut back; the library picks one.
BENCHMARK(BM_StoreSetTrimmedJournal)->Threads(1)->Threads(8)->UseRealTime();

// ---- writes with a journal file --------------------------------------------------

void BM_StoreSetJournalFile(benchmark::State& state) {
  static std::unique_ptr<kiv::state::StateStore> store;
  static std::filesystem::path path;
  if (state.thread_index() == 0) {
    path = std::filesystem::temp_directory_path() / ("kiv_bench_state_" + std::to_string(::getpid()) + ".jsonl");
    // A leftover file of the same name goes before the store opens the path, so file_bytes counts
    // this run only.
    std::filesystem::remove(path);
    store = std::make_unique<kiv::state::StateStore>(path);
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  const Value v = sample_value(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->store_set(keys()[i++ % kKeys], v, "bench-action"));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
    // The store is destroyed before its file is removed, and the size is read before both, since
    // file_size throws when the file is gone.
    store.reset();
    std::filesystem::remove(path);
  }
}
BENCHMARK(BM_StoreSetJournalFile)->Threads(1)->Threads(8)->Iterations(kWriteIterations / 2)->UseRealTime();

// ---- mixed: 9 reads per write, plus journal reads ---------------------------------

void BM_StoreMixed(benchmark::State& state) {
  static std::unique_ptr<kiv::state::StateStore> store;
  if (state.thread_index() == 0) {
    store = std::make_unique<kiv::state::StateStore>();
    // Filling first lets the reads find their keys. It also leaves entries in the journal, which
    // the journal_len() - 1 in the loop relies on.
    for (int i = 0; i < kKeys; ++i) store->store_set(keys()[i], sample_value(i), "init");
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  const Value v = sample_value(2);
  for (auto _ : state) {
    const std::string& key = keys()[i % kKeys];
    // Of 100 consecutive indices, 10 write, 1 reads the last journal entry and 89 get a value. For
    // example, 100 writes, 101 reads the journal and 102 gets. The two tests cannot both match, as
    // an index ending in 01 is no multiple of 10.
    if (i % 10 == 0) {
      benchmark::DoNotOptimize(store->store_set(key, v, "bench-action"));
    } else if (i % 100 == 1) {
      benchmark::DoNotOptimize(store->journal_since(store->journal_len() - 1));
    } else {
      benchmark::DoNotOptimize(store->store_get(key));
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) store.reset();
}
// Of the 500,000 operations per thread 50,000 are writes, which bounds the journal.
BENCHMARK(BM_StoreMixed)->Threads(1)->Threads(8)->Iterations(kWriteIterations * 5)->UseRealTime();

// ---- validation of a 200-action proposal ----------------------------------------------

struct ValidationFixture {
  kiv::state::StateStore store;
  kiv::engine::ToolSchemaTable tools;
  std::vector<kiv::ir::Action> actions;

  // Builds a proposal in which every action is meant to pass, because the validation benchmarks
  // treat a single error as a failure. A change to the schema, the state keys or the action
  // parameters has to keep the three in step.
  ValidationFixture() {
    for (int t = 0; t < 10; ++t) {
      kiv::ir::ToolSchema s = kiv::ir::tool_schema_named("tool_" + std::to_string(t));
      s.parameters = kiv::json::parse(R"({
        "type": "object",
        "properties": {
          "path": {"type": "string", "minLength": 1},
          "limit": {"type": "integer", "minimum": 1, "maximum": 1000},
          "mode": {"enum": ["read", "write", "append"]},
          "tags": {"type": "array", "items": {"type": "string"}},
          "options": {"type": "object", "properties": {"recursive": {"type": "boolean"}},
                      "additionalProperties": false}
        },
        "required": ["path", "mode"]
      })");
      tools.insert(std::move(s));
    }
    // Each key holds its own number, 0 to 99, so both the "gte 0" and the "exists" preconditions
    // below hold.
    for (int i = 0; i < 100; ++i) store.store_set("key-" + std::to_string(i), i, "init");
    for (int i = 0; i < 200; ++i) {
      kiv::ir::Action a{.id = "a" + std::to_string(i), .type = kiv::ir::ActionType::tool_call,
                        .tool = "tool_" + std::to_string(i % 10)};
      a.parameters["path"] = "/data/file-" + std::to_string(i);
      // Runs from 1 to 200. Without the + 1 the first action would carry 0, below the schema's
      // minimum of 1.
      a.parameters["limit"] = i + 1;
      a.parameters["mode"] = i % 2 ? "read" : "write";
      a.parameters["tags"] = Value::array({"x", "y", "z"});
      a.parameters["options"] = Value::object({{"recursive", i % 3 == 0}});
      // Two actions share each key: actions 7 and 107 both look at key-7.
      a.preconditions.push_back({.key = "key-" + std::to_string(i % 100), .op = "gte", .value = 0});
      a.preconditions.push_back({.key = "key-" + std::to_string(i % 100), .op = "exists"});
      a.state_dependencies = {"key-" + std::to_string(i % 100)};
      actions.push_back(std::move(a));
    }
  }
};

void BM_ValidateProposal(benchmark::State& state) {
  ValidationFixture f;
  std::size_t errors = 0;
  for (auto _ : state) {
    for (const auto& a : f.actions) errors += kiv::engine::validate_action(a, f.store, f.tools).errors.size();
  }
  // The sum keeps the results in use and serves as the check: one error in any iteration marks the
  // run as failed.
  if (errors != 0) state.SkipWithError("unexpected validation errors");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.actions.size()));
}
BENCHMARK(BM_ValidateProposal)->Unit(benchmark::kMicrosecond);

// Reference: the schema compiled anew for every action.
void BM_ValidateProposalCompileEach(benchmark::State& state) {
  ValidationFixture f;
  std::size_t errors = 0;
  for (auto _ : state) {
    for (const auto& a : f.actions) {
      kiv::engine::ToolSchemaTable one;
      // The lookup is dereferenced unchecked, which holds because the actions name only tool_0 to
      // tool_9, all registered by the fixture. Building the table and this lookup are part of the
      // measured time.
      one.insert(f.tools.find_tool(*a.tool)->schema);
      errors += kiv::engine::validate_action(a, f.store, one).errors.size();
    }
  }
  if (errors != 0) state.SkipWithError("unexpected validation errors");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.actions.size()));
}
BENCHMARK(BM_ValidateProposalCompileEach)->Unit(benchmark::kMicrosecond);

void BM_BuildActionDag200(benchmark::State& state) {
  ValidationFixture f;
  // Turns 50 of the 200 actions into state writes. As i is a multiple of 4, i % 20 gives only 0,
  // 4, 8, 12 or 16, so ten writes fall on each of five keys. Action 24, for instance, writes
  // key-4, which action 104 lists as a state dependency.
  for (std::size_t i = 0; i < f.actions.size(); i += 4) {
    f.actions[i].type = kiv::ir::ActionType::state_write;
    f.actions[i].parameters["key"] = "key-" + std::to_string(i % 20);
  }
  for (auto _ : state) benchmark::DoNotOptimize(kiv::ir::build_action_dag(f.actions));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.actions.size()));
}
BENCHMARK(BM_BuildActionDag200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
