// Reading the claude stream-json output: `parse_stream_line` over 100,000 lines shaped like a
// recorded session (init, assistant turns with text and tool calls, tool results, rate-limit
// notices, the final result), next to Python's `json.loads` reading the same file line by line in
// the same run.
//
//   BM_ParseStreamLine   every line into a typed StreamEvent
//   BM_PythonJsonLoads   /usr/bin/python3, json.loads of every line into dicts (best of 3 passes)
//
// Counters: lines_per_s, MB_per_s; the Python row also shows speedup = kiv lines_per_s / Python's.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kiv/base/process.hpp"
#include "kiv/external_agents/stream_event.hpp"
#include "kiv/json/value.hpp"

namespace {

using kiv::json::Value;

// recorded_lines() adds exactly one line per pass of its loop, so this is the exact number of
// lines.
constexpr int kLines = 100'000;

// Joins the words with single spaces; zero words give an empty string. The vocabulary holds a
// non-ASCII word and one with quotation marks, so the JSON text also exercises string escapes. The
// generator is taken by reference, so each call advances the sequence that also picks the line
// kinds.
std::string text_block(std::mt19937& rng, std::size_t words) {
  static const char* vocab[] = {"the", "file", "function", "returns", "error", "test", "build", "passes",
                                "update", "config", "path", "module", "\u00e9t\u00e9", "line", "\"quoted\"", "ok"};
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += vocab[rng() % std::size(vocab)];
  }
  return out;
}

// The fixed seed makes every run produce the same lines. On average, three lines in ten are
// assistant turns and three are tool results; each of the other four kinds gets one in ten.
std::vector<std::string> recorded_lines() {
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  lines.reserve(kLines);
  const std::string session = "7f0c1a52-9a0b-4f55-8f43-2d1e6c9b3a11";
  int n = 0;
  while (static_cast<int>(lines.size()) < kLines) {
    const std::string uuid = "u-" + std::to_string(n++);
    switch (rng() % 10) {
      case 0:
        lines.push_back(kiv::json::to_string(Value::object(
            {{"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"cwd", "/work/project"},
             {"model", "claude-sonnet"}, {"tools", Value::array({"Bash", "Read", "Edit", "Grep", "Glob"})},
             {"permission_mode", "default"}, {"claude_code_version", "2.0.1"},
             {"mcp_servers", Value::array({Value::object({{"name", "kiv"}, {"status", "connected"}})})}})));
        break;
      case 1:
      case 2:
      case 3: {
        Value content = Value::array({Value::object({{"type", "text"}, {"text", text_block(rng, 40)}})});
        // About half of the assistant turns carry a tool call after the text, so the content array
        // has one or two blocks.
        if (rng() % 2) {
          content.push_back(Value::object({{"type", "tool_use"}, {"id", "toolu_" + uuid}, {"name", "Bash"},
                                           {"input", Value::object({{"command", "ls -la src"}})}}));
        }
        lines.push_back(kiv::json::to_string(Value::object(
            {{"type", "assistant"}, {"session_id", session}, {"uuid", uuid}, {"parent_tool_use_id", nullptr},
             {"message", Value::object({{"id", "msg_" + uuid}, {"role", "assistant"}, {"content", content},
                                        {"usage", Value::object({{"input_tokens", 1200}, {"output_tokens", 88}})}})}})));
        break;
      }
      case 4:
      case 5:
      case 6:
        lines.push_back(kiv::json::to_string(Value::object(
            {{"type", "user"}, {"session_id", session}, {"uuid", uuid},
             {"message", Value::object({{"role", "user"},
                                        {"content", Value::array({Value::object(
                                                        {{"type", "tool_result"}, {"tool_use_id", "toolu_1"},
                                                         {"content", text_block(rng, 120)}})})}})}})));
        break;
      case 7:
        lines.push_back(kiv::json::to_string(Value::object(
            {{"type", "rate_limit_event"}, {"session_id", session}, {"uuid", uuid},
             {"rate_limit_info", Value::object({{"status", "allowed"}, {"resetsAt", 1760000000}})}})));
        break;
      case 8:
        lines.push_back(kiv::json::to_string(
            Value::object({{"type", "stream_event"}, {"event", Value::object({{"delta", text_block(rng, 5)}})}})));
        break;
      // Reached only for a remainder of 9.
      default:
        lines.push_back(kiv::json::to_string(Value::object(
            {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 51234},
             {"duration_api_ms", 40211}, {"num_turns", 12}, {"result", text_block(rng, 30)},
             {"session_id", session}, {"total_cost_usd", 0.1834},
             {"usage", Value::object({{"input_tokens", 31000}, {"output_tokens", 2200}})},
             {"modelUsage", Value::object({{"claude-sonnet", Value::object({{"costUSD", 0.18}})}})}})));
        break;
    }
  }
  return lines;
}

// Generated on the first call and kept for the whole process, so both benchmarks read the same
// lines.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = recorded_lines();
  return all;
}

// The extra byte per line is the newline that lines_file() writes, so the sum equals the size of
// that file.
std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.size() + 1;
  return n;
}

// The lines as a file, for the Python side.
const std::string& lines_file() {
  // Written on the first call only. The stream is closed when the lambda returns, so the data has
  // been flushed before a child process gets the path.
  static const std::string path = [] {
    std::string p = "/tmp/kiv-bench-stream-events-" + std::to_string(::getpid()) + ".jsonl";
    std::ofstream out(p, std::ios::binary);
    for (const auto& l : lines()) out << l << '\n';
    return p;
  }();
  return path;
}

// Passes the rate from BM_ParseStreamLine to BM_PythonJsonLoads, which is registered after it. It
// stays 0 when the first did not run, for example under a filter, and the speedup is then left
// out.
double g_kiv_lines_per_s = 0;

void BM_ParseStreamLine(benchmark::State& state) {
  // Fetched before the loop so that generating the lines is not timed.
  const auto& all = lines();
  std::size_t events = 0;
  for (auto _ : state) {
    for (const auto& line : all) {
      auto parsed = kiv::external_agents::parse_stream_line(line);
      events += parsed.event.has_value();
      benchmark::DoNotOptimize(parsed);
    }
  }
  // Every line must give an event in every iteration: three iterations need 300,000. A quick
  // rejection of lines therefore cannot pass as speed.
  if (events != all.size() * state.iterations()) state.SkipWithError("a line did not read as an event");
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(all.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes() * state.iterations()));
  // The library works out the rate counter only after this function has returned, so one more pass
  // is timed by hand to get a number for the speedup. If it takes 0.25 s, the rate is 400,000
  // lines per second.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& line : all) benchmark::DoNotOptimize(kiv::external_agents::parse_stream_line(line));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_kiv_lines_per_s = static_cast<double>(all.size()) / secs;
}
BENCHMARK(BM_ParseStreamLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading and splitting the file happen before the clock starts, so only json.loads is timed.
// splitlines() also breaks at separators other than the newline, such as U+2028; the vocabulary
// has none, and a raw one would change the line count. The result is printed as one JSON object
// for the caller to parse.
constexpr const char* kPython = R"(
import json, sys, time
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
best = None
for _ in range(3):
    t = time.perf_counter()
    for line in lines:
        json.loads(line)
    d = time.perf_counter() - t
    best = d if best is None else min(best, d)
print(json.dumps({"lines_per_s": len(lines) / best}))
)";

void BM_PythonJsonLoads(benchmark::State& state) {
  for (auto _ : state) {
    kiv::base::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    // The first call to lines_file() happens here, inside the timed loop. The row's own time thus
    // includes writing the file and starting Python, while the counters rest on the rate the
    // script measured itself.
    spec.args = {"-c", kPython, lines_file()};
    kiv::base::ProcessResult result = kiv::base::run_process(spec);
    if (!result.success()) {
      state.SkipWithError(("python failed: " + result.stderr_data).c_str());
      // Leaves the loop but not the function, so the file is removed after a failure too.
      break;
    }
    const double rate = kiv::json::parse(result.stdout_data)["lines_per_s"].as_f64();
    state.counters["lines_per_s"] = rate;
    // Lines per second times the mean line size: 200,000 lines of 500 bytes would be 100 MB per
    // second.
    state.counters["MB_per_s"] = rate * static_cast<double>(total_bytes()) / lines().size() / 1e6;
    if (g_kiv_lines_per_s > 0) state.counters["speedup"] = g_kiv_lines_per_s / rate;
  }
  std::remove(lines_file().c_str());
}
// One iteration is enough because the script repeats the work itself and keeps its best pass.
BENCHMARK(BM_PythonJsonLoads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
