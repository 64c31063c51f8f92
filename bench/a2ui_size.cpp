// The agent-to-UI size check at the limit against the JSON core's compact write of the same value.
//
// Payloads of about 512 KiB in compact form, parsed once:
//   surface  a tree of components (objects of short keys and texts, numbers, nested children)
//   text     one long string with escapes (quotes, line feeds, control characters)
// validate_vs_write times validate_a2ui_payload and kiv::json::to_string of the same value in each
// iteration and reports ratio = check time / write time (below 1: counting is cheaper than
// writing); the check keeps no text, the write builds the whole one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kiv/a2ui/a2ui.hpp"
#include "kiv/json/value.hpp"

namespace bench {

using kiv::json::Value;

Value make_surface() {
  kiv::json::Array children;
  for (int i = 0; children.size() < 3510; ++i) {
    const std::string n = std::to_string(i);
    children.push_back(Value::object({{"id", "c" + n},
                                      {"component", i % 3 ? "Text" : "Button"},
                                      {"text", "Item " + n + " \u2014 \"quoted\" label"},
                                      {"weight", 0.25 * i},
                                      {"style", Value::object({{"padding", i % 16}, {"visible", i % 2 == 0}})},
                                      {"tags", Value::array({"a", "b", Value(i)})}}));
  }
  return Value::object({{"surface_id", "main"}, {"root", Value::object({{"children", Value(std::move(children))}})}});
}

Value make_text() {
  std::string text;
  while (text.size() < 392 * 1024) text += "line \"x\"\twith\\escapes\x01 and caf\u00e9\n";
  return Value(std::move(text));
}

void validate_vs_write(benchmark::State& state, const Value& value) {
  using clock = std::chrono::steady_clock;
  const kiv::a2ui::A2uiCatalog& catalog = kiv::a2ui::process_a2ui_catalog();
  double check_s = 0;
  double write_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(kiv::a2ui::validate_a2ui_payload(catalog, value));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(kiv::json::to_string(value));
    auto t2 = clock::now();
    check_s += std::chrono::duration<double>(t1 - t0).count();
    write_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = check_s / write_s;
  state.counters["bytes"] = static_cast<double>(kiv::a2ui::compact_json_size(value));
}

void BM_Surface_validate_vs_write(benchmark::State& state) { validate_vs_write(state, make_surface()); }
BENCHMARK(BM_Surface_validate_vs_write)->Unit(benchmark::kMillisecond);

void BM_Text_validate_vs_write(benchmark::State& state) { validate_vs_write(state, make_text()); }
BENCHMARK(BM_Text_validate_vs_write)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
