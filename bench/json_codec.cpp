// JSON codec throughput against nlohmann::json in the same run.
//
// Documents:
//   proposal  a 200-action plan record (ids, tools, free-form parameters,
//             preconditions, retries, time limits, effects, metadata)
//   journal   ~10 MB of JSON lines, one hash-chained event per line
// For each: the strict record reader, the generic parser and the writers of
// kiv::json next to nlohmann's parse and dump. The *_vs_nlohmann benchmarks
// time both sides in each iteration and report speedup = nlohmann / kiv.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/timestamp.hpp"

namespace bench {

using kiv::json::Value;

// make_proposal casts a random number from 0 to 3 to this type, so the enumerators must stay
// contiguous from zero. A new one needs an entry in the name table below and a larger modulus
// there.
enum class ActionType { tool_call, state_write, state_read, assertion };
// Also produced by a cast, here from 0 to 2, so the same care applies when the list changes.
enum class FailureBehavior { abort, skip, retry };

// The member op is stored under the JSON key "operator", which is a reserved word in C++ and
// cannot name a member.
struct Precondition {
  std::string key;
  std::string op = "eq";
  Value value;
  std::optional<std::string> description;
};

// One step of a proposal. In its mapping only id and type are listed without a default; the
// optional members keep "absent" apart from an empty string or a zero.
struct Action {
  std::string id;
  ActionType type = ActionType::tool_call;
  std::optional<std::string> tool;
  std::map<std::string, Value> parameters;
  std::vector<Precondition> preconditions;
  std::vector<std::string> state_dependencies;
  std::map<std::string, Value> expected_effects;
  bool idempotent = false;
  std::uint32_t max_retries = 0;
  FailureBehavior failure_behavior = FailureBehavior::abort;
  std::optional<std::uint64_t> timeout_ms;
  std::map<std::string, Value> metadata;
};

// Mapped under the name "ActionProposal", not its C++ name. Context is the only field with a
// default in the mapping.
struct Proposal {
  std::string id;
  std::string source;
  std::vector<Action> actions;
  kiv::json::Timestamp timestamp;
  std::map<std::string, Value> context;
};

// One journal line. prev_hash repeats the hash of the line before, which makes the lines a chain.
struct Event {
  std::string kind;
  std::optional<std::string> action_id;
  std::optional<std::string> proposal_id;
  std::map<std::string, Value> data;
  kiv::json::Timestamp timestamp;
  std::string prev_hash;
  std::string hash;
};

// The types are declared before the first mapping is defined, because mappings nest: a Proposal
// holds Actions, and an Action holds Preconditions and both enums.
KIV_JSON_DECLARE(ActionType);
KIV_JSON_DECLARE(FailureBehavior);
KIV_JSON_DECLARE(Precondition);
KIV_JSON_DECLARE(Action);
KIV_JSON_DECLARE(Proposal);
KIV_JSON_DECLARE(Event);

using namespace kiv::json::dsl;

// Pairs each enumerator with its JSON text. The list has to stay complete, since the generated
// proposal can contain any of the four.
KIV_JSON_DEFINE_ENUM(ActionType, "ActionType", {ActionType::tool_call, "tool_call"},
                     {ActionType::state_write, "state_write"}, {ActionType::state_read, "state_read"},
                     {ActionType::assertion, "assertion"});
KIV_JSON_DEFINE_ENUM(FailureBehavior, "FailureBehavior", {FailureBehavior::abort, "abort"},
                     {FailureBehavior::skip, "skip"}, {FailureBehavior::retry, "retry"});
// The default "eq" is also the initialiser of the member, so the two must be changed together to
// keep a record built in code equal to one read without the key.
KIV_JSON_DEFINE(Precondition, "Precondition", field("key", &Precondition::key),
                field("operator", &Precondition::op).default_value("eq"),
                field("value", &Precondition::value).or_default(),
                field("description", &Precondition::description).or_default());
KIV_JSON_DEFINE(Action, "Action", field("id", &Action::id), field("type", &Action::type),
                field("tool", &Action::tool).or_default(), field("parameters", &Action::parameters).or_default(),
                field("preconditions", &Action::preconditions).or_default(),
                field("state_dependencies", &Action::state_dependencies).or_default(),
                field("expected_effects", &Action::expected_effects).or_default(),
                field("idempotent", &Action::idempotent).or_default(),
                field("max_retries", &Action::max_retries).or_default(),
                field("failure_behavior", &Action::failure_behavior).or_default(),
                field("timeout_ms", &Action::timeout_ms).or_default(),
                field("metadata", &Action::metadata).or_default());
KIV_JSON_DEFINE(Proposal, "ActionProposal", field("id", &Proposal::id), field("source", &Proposal::source),
                field("actions", &Proposal::actions), field("timestamp", &Proposal::timestamp),
                field("context", &Proposal::context).or_default());
KIV_JSON_DEFINE(Event, "Event", field("kind", &Event::kind), field("action_id", &Event::action_id).or_default(),
                field("proposal_id", &Event::proposal_id).or_default(), field("data", &Event::data).or_default(),
                field("timestamp", &Event::timestamp), field("prev_hash", &Event::prev_hash).or_default(),
                field("hash", &Event::hash).or_default());

// ---- documents ---------------------------------------------------------------

std::string hex(std::mt19937_64& rng, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Takes one random draw per character. Changing a length therefore shifts the generator and
  // alters the data produced after it.
  for (int i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// Joins n randomly picked words with single spaces. The list holds non-ASCII letters, quotes and a
// line break, so readers and writers have to deal with multi-byte text and escapes as well as
// plain ASCII.
std::string words(std::mt19937_64& rng, int n) {
  static const char* vocab[] = {"search", "the", "report", "quarterly", "summary", "user", "file", "data",
                                "ünïcode", "plan", "review", "merge", "deploy", "\"quoted\"", "line\nbreak"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    // The modulus is computed from the array, so words can be added or removed without touching
    // this line.
    s += vocab[rng() % (sizeof vocab / sizeof *vocab)];
  }
  return s;
}

// The fixed seed makes every call within a program give the same proposal. The write benchmarks
// rely on this: one side may use a new proposal while the other parses proposal_text, and both
// still hold the same content.
Proposal make_proposal() {
  std::mt19937_64 rng(42);
  Proposal p;
  p.id = "prop-" + hex(rng, 12);
  p.source = "planner";
  p.timestamp = kiv::json::Timestamp(std::chrono::seconds(1740816000) + std::chrono::milliseconds(250));
  p.context = {{"session", Value(hex(rng, 16))}, {"goal", Value(words(rng, 12))}, {"budget", Value(12.5)}};
  for (int i = 0; i < 200; ++i) {
    Action a;
    a.id = hex(rng, 8) + "-" + hex(rng, 3);
    a.type = static_cast<ActionType>(rng() % 4);
    a.tool = "tool." + std::to_string(rng() % 30);
    // Dividing by 7.0 mostly gives doubles with long fractions, such as 100 / 7.0 = 14.2857..., so
    // number formatting and parsing carry real work. The other values cover integers, booleans,
    // null, an array and a nested object.
    a.parameters = {{"query", Value(words(rng, 8))},
                    {"limit", Value(static_cast<unsigned>(rng() % 100))},
                    {"threshold", Value(static_cast<double>(rng() % 1000) / 7.0)},
                    {"flags", Value::array({true, false, nullptr})},
                    {"filter", Value::object({{"field", Value("created_at")},
                                              {"op", Value("gte")},
                                              {"value", Value("2025-01-01T00:00:00Z")}})}};
    // The second precondition has a null value and a description, the first a number and no
    // description, so both states of the optional member occur in each action.
    a.preconditions = {Precondition{"state.key" + std::to_string(i), "eq", Value(static_cast<int>(i)), std::nullopt},
                       Precondition{"ready", "exists", Value(), std::string("must be ready")}};
    a.state_dependencies = {"state.key" + std::to_string(i), "shared.counter"};
    a.expected_effects = {{"result." + std::to_string(i), Value::object({{"status", Value("done")}})}};
    a.idempotent = (rng() % 2) != 0;
    a.max_retries = static_cast<std::uint32_t>(rng() % 5);
    a.failure_behavior = static_cast<FailureBehavior>(rng() % 3);
    a.timeout_ms = 30000;
    a.metadata = {{"capabilities", Value::array({"net", "fs.read"})}, {"priority", Value(static_cast<int>(rng() % 10))}};
    p.actions.push_back(std::move(a));
  }
  return p;
}

// Adds whole lines until the size reaches the target, so the result is at least that long and
// passes it by less than one line. A target of zero gives an empty string.
std::string make_journal(std::size_t target_bytes) {
  std::mt19937_64 rng(7);
  std::string out;
  // The first event has no predecessor, so it gets a placeholder of 64 characters, the same length
  // as the generated hashes.
  std::string prev(64, '0');
  static const char* kinds[] = {"action_started", "action_completed", "action_failed", "state_changed",
                                "proposal_received", "permission_decision"};
  for (std::uint64_t n = 0; out.size() < target_bytes; ++n) {
    Event e;
    // The modulus is written out and must match the number of entries in kinds.
    e.kind = kinds[rng() % 6];
    e.action_id = hex(rng, 12);
    e.proposal_id = "prop-" + hex(rng, 12);
    e.data = {{"duration_ms", Value(static_cast<double>(rng() % 100000) / 10.0)},
              {"tokens_in", Value(static_cast<unsigned>(rng() % 5000))},
              {"tokens_out", Value(static_cast<unsigned>(rng() % 2000))},
              {"cost_usd", Value(static_cast<double>(rng() % 10000) / 1e6)},
              {"message", Value(words(rng, 10))},
              {"output", Value::object({{"rows", Value::array({1, 2, 3})}, {"ok", Value(true)}})}};
    // Events are a second apart and the random part stays below one second, so the timestamps
    // strictly increase from line to line.
    e.timestamp = kiv::json::Timestamp(std::chrono::seconds(1740816000 + n) + std::chrono::microseconds(rng() % 1000000));
    e.prev_hash = prev;
    // The hash is random hex and is not computed from the event. Only the link holds: this value
    // becomes the next event's prev_hash.
    e.hash = hex(rng, 64);
    prev = e.hash;
    // Appends to the text already in out, which is how the journal grows in a single buffer.
    kiv::json::write(out, e);
    out += '\n';
  }
  return out;
}

// The views point into the given text, so it must outlive them and stay unchanged. A last line
// without a line break is still returned, while a closing line break adds no empty line: "a\nb"
// and "a\nb\n" both give two lines. Empty lines in between are kept as empty views.
std::vector<std::string_view> split_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + start, end - start);
    // If no line break was found, end is the text's size, so start moves past it and the loop
    // stops.
    start = end + 1;
  }
  return lines;
}

const std::string& proposal_text() {
  static const std::string text = kiv::json::write(make_proposal());
  return text;
}

const std::string& journal_text() {
  static const std::string text = make_journal(10u << 20);
  // 10u << 20 is 10,485,760 bytes, the least size of the journal.
  return text;
}

const std::vector<std::string_view>& journal_lines() {
  // journal_text finishes its initialisation first and is therefore destroyed after this vector,
  // so the views do not outlive their text.
  static const std::vector<std::string_view> lines = split_lines(journal_text());
  return lines;
}

// ---- proposal ----------------------------------------------------------------

void BM_Proposal_ReadRecord(benchmark::State& state) {
  // Fetched before the loop so that building and writing the proposal on first use is not timed.
  const std::string& text = proposal_text();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::json::read<Proposal>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Proposal_ReadRecord);

void BM_Proposal_ParseValue(benchmark::State& state) {
  const std::string& text = proposal_text();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Proposal_ParseValue);

void BM_Proposal_NlohmannParse(benchmark::State& state) {
  const std::string& text = proposal_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Proposal_NlohmannParse);

void BM_Proposal_WriteRecord(benchmark::State& state) {
  const Proposal p = make_proposal();
  // Kept outside the loop so its capacity is reused. After the loop it still holds the last
  // output, whose size gives the bytes per iteration.
  std::string out;
  for (auto _ : state) {
    out.clear();
    kiv::json::write(out, p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Proposal_WriteRecord);

void BM_Proposal_WriteValue(benchmark::State& state) {
  const Value v = kiv::json::parse(proposal_text());
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Adds to the end of out, so the clear above is needed to keep each pass at one document.
    kiv::json::append(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Proposal_WriteValue);

void BM_Proposal_NlohmannDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(proposal_text());
  // The dumped string dies with each iteration, so its size is saved for the byte count. Unlike
  // the two writers above, this benchmark also pays for a new string every time.
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Proposal_NlohmannDump);

// ---- journal -----------------------------------------------------------------

void BM_Journal_ReadRecords(benchmark::State& state) {
  // The first call generates and splits the journal, which has to happen ahead of the timed loop.
  const auto& lines = journal_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) benchmark::DoNotOptimize(kiv::json::read<Event>(line));
  }
  // Counts the whole text, including the line breaks that the views leave out. The three journal
  // read benchmarks use the same figure, so their throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal_text().size()));
}
BENCHMARK(BM_Journal_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_Journal_ParseValues(benchmark::State& state) {
  const auto& lines = journal_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) benchmark::DoNotOptimize(kiv::json::parse(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal_text().size()));
}
BENCHMARK(BM_Journal_ParseValues)->Unit(benchmark::kMillisecond);

void BM_Journal_NlohmannParse(benchmark::State& state) {
  const auto& lines = journal_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal_text().size()));
}
BENCHMARK(BM_Journal_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_Journal_WriteRecords(benchmark::State& state) {
  std::vector<Event> events;
  // The lines are read into records beforehand, so only writing is timed.
  for (std::string_view line : journal_lines()) events.push_back(kiv::json::read<Event>(line));
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const Event& e : events) {
      kiv::json::write(out, e);
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Journal_WriteRecords)->Unit(benchmark::kMillisecond);

void BM_Journal_NlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::json> events;
  for (std::string_view line : journal_lines()) events.push_back(nlohmann::json::parse(line));
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& e : events) {
      // Each dump creates a temporary string that is then copied into out, while the record writer
      // above appends to its buffer directly. The measured time includes that copy.
      out += e.dump();
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Journal_NlohmannDump)->Unit(benchmark::kMillisecond);

// ---- ratios in the same iteration --------------------------------------------

template <class Kiv, class Ref>
void ratio(benchmark::State& state, Kiv kiv, Ref ref) {
  using clock = std::chrono::steady_clock;
  // Separate totals for the two sides. Both are called once in every iteration, so the totals can
  // be divided without scaling by the number of iterations.
  double kiv_s = 0;
  double ref_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    kiv();
    auto t1 = clock::now();
    ref();
    auto t2 = clock::now();
    kiv_s += std::chrono::duration<double>(t1 - t0).count();
    ref_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // The reference time is on top, so higher is better for kiv: 3 ms against 1 ms gives 3, and a
  // value below 1 means nlohmann was faster.
  state.counters["speedup"] = ref_s / kiv_s;
}

void BM_ProposalRead_vs_nlohmann(benchmark::State& state) {
  const std::string& text = proposal_text();
  ratio(
      state, [&] { benchmark::DoNotOptimize(kiv::json::read<Proposal>(text)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
BENCHMARK(BM_ProposalRead_vs_nlohmann);

void BM_ProposalWrite_vs_nlohmann(benchmark::State& state) {
  // The record is generated and the nlohmann value is parsed from proposal_text; the fixed seed
  // makes them the same document. Here both sides return a new string per pass, so allocation
  // counts for both.
  const Proposal p = make_proposal();
  const nlohmann::json j = nlohmann::json::parse(proposal_text());
  ratio(
      state, [&] { benchmark::DoNotOptimize(kiv::json::write(p)); },
      [&] { benchmark::DoNotOptimize(j.dump()); });
}
BENCHMARK(BM_ProposalWrite_vs_nlohmann);

void BM_JournalRead_vs_nlohmann(benchmark::State& state) {
  const auto& lines = journal_lines();
  ratio(
      state,
      [&] {
        // One call goes through the whole journal, so a timed span covers thousands of lines and
        // the cost of reading the clock hardly matters.
        for (std::string_view line : lines) benchmark::DoNotOptimize(kiv::json::read<Event>(line));
      },
      [&] {
        for (std::string_view line : lines) benchmark::DoNotOptimize(nlohmann::json::parse(line));
      });
}
BENCHMARK(BM_JournalRead_vs_nlohmann)->Unit(benchmark::kMillisecond);

void BM_JournalWrite_vs_nlohmann(benchmark::State& state) {
  std::vector<Event> events;
  std::vector<nlohmann::json> refs;
  // Both vectors are filled from the same lines in the same order, so the two sides write the same
  // events.
  for (std::string_view line : journal_lines()) {
    events.push_back(kiv::json::read<Event>(line));
    refs.push_back(nlohmann::json::parse(line));
  }
  // Each side has its own buffer that keeps its capacity between passes, so neither gains from
  // memory the other has already grown.
  std::string a, b;
  ratio(
      state,
      [&] {
        a.clear();
        for (const Event& e : events) {
          kiv::json::write(a, e);
          a += '\n';
        }
        benchmark::DoNotOptimize(a.data());
      },
      [&] {
        b.clear();
        for (const auto& e : refs) {
          // The temporary string made by dump is part of the reference time, as in
          // BM_Journal_NlohmannDump.
          b += e.dump();
          b += '\n';
        }
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_JournalWrite_vs_nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
