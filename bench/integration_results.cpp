// The platform services' results against the generic JSON value in the same run.
//
// Documents, as the programs print them (envelope first, records in declared order):
//   notes   a notes listing of 10,000 notes
//   events  a calendar listing of 2,000 events with three attendees each
// For each: read_integration_result next to kiv::json::parse of the same text, and the text
// written for Python (integration_json, keys sorted) next to writing the parsed value. The
// *_vs_value benchmarks time both sides in each iteration and report ratio = platform time /
// value time (below 1: the platform path is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kiv/integrations/records/date_time.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace bench {

using namespace kiv::integrations;
using kiv::json::Value;

NotesListing make_notes() {
  NotesListing l{{true, "notes_app", {}}, {}};
  for (int i = 0; i < 10'000; ++i) {
    const std::string n = std::to_string(i);
    l.notes.push_back({"x-coredata://4C1B/ICNote/p" + n, "Meeting notes \"" + n + "\" — follow-ups",
                       i % 3 ? std::optional<std::string>("Work") : std::nullopt,
                       "Tuesday, 1 May 2024 at 09:" + std::to_string(10 + i % 50) + ":00"});
  }
  return l;
}

EventListing make_events() {
  EventListing l{{true, "eventkit", {}}, {}};
  const kiv::json::Timestamp start = parse_date_time("2024-05-01T09:00:00Z");
  for (int i = 0; i < 2'000; ++i) {
    const std::string n = std::to_string(i);
    CalendarEvent e{"E" + n + ":2024-05-01", "CAL-1", "Review " + n, start + std::chrono::hours(i),
                    start + std::chrono::hours(i) + std::chrono::minutes(45), i % 10 == 0,
                    i % 2 ? std::optional<std::string>("Room " + n) : std::nullopt, std::nullopt, {},
                    std::optional<std::string>("confirmed")};
    e.attendees.push_back({"Ada", "ada@example.com", "accepted", "chair", true});
    e.attendees.push_back({"Bo " + n, "bo" + n + "@example.com", "pending", "required", false});
    e.attendees.push_back({std::nullopt, "room@example.com", "unknown", "non_participant", false});
    l.events.push_back(std::move(e));
  }
  return l;
}

template <class Platform, class Generic>
void ratio(benchmark::State& state, Platform platform, Generic generic) {
  using clock = std::chrono::steady_clock;
  double platform_s = 0;
  double generic_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    platform();
    auto t1 = clock::now();
    generic();
    auto t2 = clock::now();
    platform_s += std::chrono::duration<double>(t1 - t0).count();
    generic_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = platform_s / generic_s;
}

template <class R>
void read_vs_value(benchmark::State& state, const R& listing) {
  const std::string text = kiv::json::write(listing);
  ratio(
      state, [&] { benchmark::DoNotOptimize(read_integration_result<R>(text)); },
      [&] { benchmark::DoNotOptimize(kiv::json::parse(text)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

template <class R>
void write_vs_value(benchmark::State& state, const R& listing) {
  const Value value = kiv::json::parse(kiv::json::write(listing));
  ratio(
      state, [&] { benchmark::DoNotOptimize(integration_json(listing)); },
      [&] { benchmark::DoNotOptimize(kiv::json::to_string(value)); });
}

void BM_NotesRead_vs_value(benchmark::State& state) { read_vs_value(state, make_notes()); }
BENCHMARK(BM_NotesRead_vs_value)->Unit(benchmark::kMillisecond);

void BM_NotesWrite_vs_value(benchmark::State& state) { write_vs_value(state, make_notes()); }
BENCHMARK(BM_NotesWrite_vs_value)->Unit(benchmark::kMillisecond);

void BM_EventsRead_vs_value(benchmark::State& state) { read_vs_value(state, make_events()); }
BENCHMARK(BM_EventsRead_vs_value)->Unit(benchmark::kMillisecond);

void BM_EventsWrite_vs_value(benchmark::State& state) { write_vs_value(state, make_events()); }
BENCHMARK(BM_EventsWrite_vs_value)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
