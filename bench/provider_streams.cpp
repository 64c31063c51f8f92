// Stream folding of provider replies against a plain line split of the same bytes, in one run.
//
// Streams (generated once per size, 10 MB and 50 MB):
//   chat       a Chat Completions event stream: text deltas with tool calls in pieces every
//              200 events, a finish chunk, a usage chunk and [DONE]
//   responses  a Responses event stream ("event:" and "data:" lines): text deltas, reasoning
//              items, function calls with argument pieces, response.completed
// BM_<stream>_fold splits the bytes into lines, parses every event and folds it into one reply;
// BM_line_split only splits the same bytes into lines. MB/s is the bytes_per_second column;
// s_per_MB shows that 10 and 50 MB take proportional time. The *_vs_split benchmarks time
// both sides in each iteration and report ratio = fold time / split time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kiv/inference/protocol/stream.hpp"

namespace bench {

using namespace kiv::inference;

// A binary megabyte of 1,048,576 bytes, used both to size the streams and to work out the per-MB
// counters.
constexpr std::size_t kMB = 1024 * 1024;

// Appends whole events until the size is reached, so the result runs slightly past the requested
// bytes. The extra 4096 reserved bytes hold the last event and the closing chunks without a
// reallocation.
std::string make_chat_stream(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i % 200 == 199) {
      // Numbers the calls densely from 0: event 199 gives call 0 and event 399 gives call 1. Each
      // call therefore has its own index and the reply keeps gaining tool calls as the stream
      // grows.
      const std::size_t call = i / 200;
      // Doubled braces are literal braces to fmt. The line breaks sit in a separate ordinary
      // literal because a raw string would keep the backslashes as text.
      out += fmt::format(
          R"(data: {{"id":"c","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},"id":"call_{}","type":"function","function":{{"name":"lookup","arguments":""}}}}]}}}}]}})"
          "\n\n",
          call, call);
      // The second piece carries no id or name, so only the index ties it to the call opened just
      // before. The escaped quotes survive the raw string, and after JSON decoding the arguments
      // of the first call read {"query":"item 199"}.
      out += fmt::format(
          R"(data: {{"id":"c","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},"function":{{"arguments":"{{\"query\":\"item {}\"}}"}}}}]}}}}]}})"
          "\n\n",
          call, i);
    } else {
      out += fmt::format(
          R"(data: {{"id":"c","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"content":"token {} of the answer, "}},"finish_reason":null}}]}})"
          "\n\n",
          i);
    }
  }
  // These closing chunks do not pass through fmt, so their braces are single.
  out += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n";
  out += R"(data: {"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":90000,"prompt_tokens_details":{"cached_tokens":800}}})" "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

std::string make_responses_stream(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    // Tested before the multiples of 200, so an index that fits both, such as 1000, gives a
    // reasoning item and no call. Calls fall at 200, 400, 600, 800, 1200 and so on, and the stream
    // opens with a reasoning item at 0.
    if (i % 500 == 0) {
      out += fmt::format(
          "event: response.output_item.done\n"
          R"(data: {{"type":"response.output_item.done","output_index":{},"item":{{"type":"reasoning","id":"rs_{}","summary":[],"encrypted_content":"gAAAAABo{}"}}}})"
          "\n\n",
          i, i, i);
    } else if (i % 200 == 0) {
      // One step writes two events: the item with empty arguments, then all its arguments in one
      // delta. They share the output_index i, which is a multiple of 200 and so cannot clash with
      // the fixed index 1 of the text deltas.
      out += fmt::format(
          "event: response.output_item.added\n"
          R"(data: {{"type":"response.output_item.added","output_index":{},"item":{{"type":"function_call","id":"fc_{}","call_id":"call_{}","name":"lookup","arguments":""}}}})"
          "\n\n"
          "event: response.function_call_arguments.delta\n"
          R"(data: {{"type":"response.function_call_arguments.delta","output_index":{},"delta":"{{\"query\":\"item {}\"}}"}})"
          "\n\n",
          i, i, i, i, i);
    } else {
      out += fmt::format(
          "event: response.output_text.delta\n"
          R"(data: {{"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"token {} of the answer, "}})"
          "\n\n",
          i);
    }
  }
  out += "event: response.completed\n"
         R"(data: {"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":1200,"input_tokens_details":{"cached_tokens":800},"output_tokens":90000,"total_tokens":91200}}})"
         "\n\n";
  return out;
}

// Builds each stream on first request and keeps it for the rest of the run. Map nodes do not move
// when others are added, so the returned reference stays valid. The benchmarks call this before
// their loops, which keeps generation out of the timings.
const std::string& stream(bool responses, std::size_t mb) {
  static std::map<std::pair<bool, std::size_t>, std::string> cache;
  auto& s = cache[{responses, mb}];
  // An empty string marks a stream not built yet; a built one is never empty, because the closing
  // events are added whatever the size.
  if (s.empty()) s = responses ? make_responses_stream(mb * kMB) : make_chat_stream(mb * kMB);
  return s;
}

// Calls f with each line, without its newline, as a view into text, so nothing is copied. "a\n\nb"
// gives "a", "" and "b". A last line without a newline is still delivered, and a trailing newline
// adds no extra empty line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    f(text.substr(0, n));
    text.remove_prefix(nl ? n + 1 : n);
  }
}

std::size_t line_split(std::string_view text) {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  for_each_line(text, [&](std::string_view line) {
    ++lines;
    bytes += line.size();
  });
  // Returning both totals makes the result depend on the number and the length of the lines, so
  // neither count can be dropped as unused.
  return lines + bytes;
}

StreamedResponse fold_chat(std::string_view text) {
  StreamAccumulator acc;
  for_each_line(text, [&](std::string_view line) {
    // Skips the blank lines that separate events. Other lines go to the parser whole, with their
    // "data: " prefix, unlike in fold_responses, which strips it.
    if (line.empty()) return;
    for (auto& e : parse_openai_stream_chunk(line)) acc.apply(std::move(e));
  });
  return std::move(acc).finish();
}

StreamedResponse fold_responses(std::string_view text) {
  StreamAccumulator acc;
  // Holds the latest event name between lines, since the name arrives on the line before its data.
  // It is a view into text, so it stays valid for the whole fold.
  std::string_view event;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("event: ")) {
      // 7 is the length of "event: ", and the 6 below is the length of "data: ". Blank lines match
      // neither prefix and are ignored.
      event = line.substr(7);
    } else if (line.starts_with("data: ")) {
      for (auto& e : parse_responses_stream_event(event, line.substr(6))) acc.apply(std::move(e));
    }
  });
  return std::move(acc).finish();
}

// Must be called after the loop, when the iteration count is final.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // The flags multiply the value by the iterations, divide by the elapsed time and invert the
  // result. For 10 MB, 4 iterations and 0.2 s that is 200 MB per second, shown as 0.005 s per MB.
  state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(bytes) / kMB,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_chat_fold(benchmark::State& state) {
  const std::string& s = stream(false, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fold_chat(s));
  report(state, s.size());
}
void BM_responses_fold(benchmark::State& state) {
  const std::string& s = stream(true, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fold_responses(s));
  report(state, s.size());
}
void BM_line_split(benchmark::State& state) {
  // Splits the chat stream only, so this figure is a direct reference for the chat fold. The
  // Responses stream has different line lengths and is compared with its own split in vs_split.
  const std::string& s = stream(false, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(line_split(s));
  report(state, s.size());
}

// Runs the fold and the split back to back on the same bytes, so slow drift in machine speed
// affects both sides alike.
template <typename Fold>
void vs_split(benchmark::State& state, bool responses, Fold fold) {
  using clock = std::chrono::steady_clock;
  const std::string& s = stream(responses, static_cast<std::size_t>(state.range(0)));
  double fold_s = 0;
  double split_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    // The reply is a temporary that is destroyed at the end of this statement, so the cost of
    // freeing it counts as fold time.
    benchmark::DoNotOptimize(fold(s));
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(line_split(s));
    const auto t2 = clock::now();
    fold_s += std::chrono::duration<double>(t1 - t0).count();
    split_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Divides the summed times instead of averaging the ratios. Folds of 0.4 s and 0.6 s against two
  // splits of 0.01 s give 1.0 / 0.02 = 50.
  state.counters["ratio"] = fold_s / split_s;
  state.counters["fold_MB_per_s"] = static_cast<double>(s.size()) * static_cast<double>(state.iterations()) / kMB / fold_s;
}
void BM_chat_fold_vs_split(benchmark::State& state) { vs_split(state, false, fold_chat); }
void BM_responses_fold_vs_split(benchmark::State& state) { vs_split(state, true, fold_responses); }

// The arguments are stream sizes in MB. The 50 MB streams built here are reused from the cache by
// the two ratio benchmarks.
BENCHMARK(BM_chat_fold)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_responses_fold)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_split)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chat_fold_vs_split)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_responses_fold_vs_split)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
