// Inference records against the generic JSON value in the same run.
//
// Documents:
//   request  a generate request of 200 chat messages (system, user, multimodal
//            user turns, assistant turns with tool calls and thinking, tool
//            results) with parameters, intent and tools
//   catalog  the whole built-in model catalog (49 schemas)
// For each: the record reader and writer next to kiv::json's generic parse and
// write of the same text. The *_vs_value benchmarks time both sides in each
// iteration and report ratio = record time / value time (below 1: the record
// path is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kiv/inference/records/request.hpp"
#include "kiv/inference/registry/builtin_catalog.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace bench {

using namespace kiv::inference;
using kiv::json::Value;

// Uses no random input, so each call gives the same request. The turns follow a cycle of five
// kinds, chosen by the turn number.
GenerateRequest make_request() {
  GenerateRequest r;
  r.prompt = "Summarise the discussion above and propose next steps for the migration.";
  r.model = "anthropic/claude-sonnet-4-6:latest";
  r.params.max_tokens.value = 2048;
  r.params.stop = {"</answer>"};
  r.tools = std::vector<Value>{
      kiv::json::parse(R"({"type":"function","function":{"name":"read_file","description":"Read a file",)"
                       R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}})"),
      kiv::json::parse(R"({"name":"search","description":"Search the web","input_schema":{"type":"object",)"
                       R"("properties":{"query":{"type":"string"},"max_results":{"type":"integer"}}}})")};
  r.intent = IntentHint{TaskHint::code, {ModelCapability::tool_use}, {"openai/o3:latest"}, false, false, true};
  std::vector<Message> messages;
  messages.push_back(SystemMessage{"You are a careful engineer. Answer with evidence from the tools."});
  // Each pass adds exactly one message and the system message is already there, so i runs from 0
  // to 198. That gives 40 turns of each of the first four kinds and 39 of the last.
  for (int i = 0; messages.size() < 200; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        // The quotes and the line break must be escaped in JSON, so the text does not consist only
        // of characters that can be copied straight through.
        messages.push_back(UserMessage{"Step " + n + ": check the configuration of service " + n +
                                       " and report \"what changed\" since the last release.\n"});
        break;
      // The braces are needed: without them the later case labels would jump over the
      // initialisation of these locals, which C++ rejects.
      case 1: {
        AssistantMessage a;
        a.content = "Reading the configuration of service " + n + ".";
        ToolCall call;
        call.id = "call_" + n;
        call.name = "read_file";
        call.arguments["path"] = Value("/etc/services/svc-" + n + ".toml");
        call.arguments["lines"] = kiv::json::parse("[1,200]");
        a.tool_calls.push_back(std::move(call));
        a.thinking.push_back(ThinkingBlock{"The file should list the listeners and limits.", "sig-" + n, std::nullopt});
        messages.push_back(std::move(a));
        break;
      }
      case 2:
        // The id refers to the call made one turn earlier: turn 1 creates call_1 and turn 2
        // answers it. Keep this case directly after the tool call if the cycle changes. Provenance
        // alternates, with turns 2, 12 and 22 external and turns 7, 17 and 27 internal.
        messages.push_back(ToolResultMessage{"call_" + std::to_string(i - 1),
                                             "[server]\nport = 80" + n + "\nworkers = 8\ntimeout_ms = 30000\n",
                                             i % 10 == 2 ? ToolResultProvenance::external : ToolResultProvenance::internal});
        break;
      case 3:
        messages.push_back(UserMultimodalMessage{{TextBlock{"And this screenshot of dashboard " + n + "?"},
                                                  ImageUrlBlock{"https://example.com/shot-" + n + ".png", "high"},
                                                  VideoPathBlock{"/tmp/clip-" + n + ".mp4", 1.5f, 64}}});
        break;
      default:
        messages.push_back(AssistantMessage{"Service " + n + " now listens on port 80" + n + " with 8 workers.", {}, {}});
        break;
    }
  }
  r.messages = std::move(messages);
  return r;
}

// Written once on first use and kept for the whole run, so callers may hold the reference, and the
// cost of building the request stays out of the loops that fetch it beforehand.
const std::string& request_text() {
  static const std::string text = kiv::json::write(make_request());
  return text;
}

const std::string& catalog_text() {
  static const std::string text(builtin_catalog_text());
  return text;
}

// Runs both callables once per iteration, record first, and sums their times separately. The
// middle clock reading ends one span and starts the other. Since both sides run equally often, the
// sums divide directly: 2 ms against 4 ms gives 0.5. The time the library itself reports per
// iteration covers both sides together.
template <class Record, class Value_>
void ratio(benchmark::State& state, Record record, Value_ value) {
  using clock = std::chrono::steady_clock;
  double record_s = 0;
  double value_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    record();
    auto t1 = clock::now();
    value();
    auto t2 = clock::now();
    record_s += std::chrono::duration<double>(t1 - t0).count();
    value_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = record_s / value_s;
}

void BM_RequestRead_vs_value(benchmark::State& state) {
  const std::string& text = request_text();
  ratio(
      state, [&] { benchmark::DoNotOptimize(kiv::json::read<GenerateRequest>(text)); },
      [&] { benchmark::DoNotOptimize(kiv::json::parse(text)); });
  // Doubled because each iteration goes through the text twice, once per side. It is set after the
  // loop, when the iteration count is final.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_RequestRead_vs_value);

void BM_RequestWrite_vs_value(benchmark::State& state) {
  // Both inputs come from the same text and are prepared before timing, so the loop measures
  // writing alone, on the same content.
  const GenerateRequest request = kiv::json::read<GenerateRequest>(request_text());
  const Value value = kiv::json::parse(request_text());
  std::string a, b;
  ratio(
      state,
      [&] {
        // Clearing keeps the buffer's capacity, so after the first pass neither side pays for
        // growing its string. Without it the output would get longer with every iteration.
        a.clear();
        kiv::json::write(a, request);
        benchmark::DoNotOptimize(a.data());
      },
      [&] {
        b.clear();
        kiv::json::write(b, value);
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_RequestWrite_vs_value);

void BM_CatalogRead_vs_value(benchmark::State& state) {
  // Fetched before the timed loop, so the first-use copy of the catalog is not counted.
  const std::string& text = catalog_text();
  ratio(
      state, [&] { benchmark::DoNotOptimize(read_model_schemas(text)); },
      [&] { benchmark::DoNotOptimize(kiv::json::parse(text)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_CatalogRead_vs_value);

void BM_CatalogWrite_vs_value(benchmark::State& state) {
  // The typed rows and the generic value are both read from the catalog text ahead of the loop and
  // then only written, each into its own reused buffer.
  const std::vector<ModelSchema> rows = read_model_schemas(catalog_text());
  const Value value = kiv::json::parse(catalog_text());
  std::string a, b;
  ratio(
      state,
      [&] {
        a.clear();
        kiv::json::write(a, rows);
        benchmark::DoNotOptimize(a.data());
      },
      [&] {
        b.clear();
        kiv::json::write(b, value);
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_CatalogWrite_vs_value);

}  // namespace bench

BENCHMARK_MAIN();
