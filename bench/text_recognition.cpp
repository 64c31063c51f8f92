// Text recognition of one browser screenshot (800 x 600 PNG of a loopback page with a heading,
// a paragraph, a form and buttons), all measured in one run:
//
//   program_ms  the `tesseract` program on the file, writing the text to standard output (one
//               child per image, which starts its engine every time);
//   program_1t_ms  the same with OMP_THREAD_LIMIT=1 (the program's OpenMP team of one thread; on a
//               loaded machine the default team waits for cores and is far slower);
//   cold_ms     vision_ocr on a thread of its own each time, so the engine starts in the call;
//   warm_ms     vision_ocr through the blocking pool whose thread keeps its started engine.
//
// Each figure is the median of the rounds; cold_ratio and warm_ratio are to program_ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/ffi_common/vision.hpp"
#include "kiv/testing/fake_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

kiv::base::AsyncRuntime& runtime() {
  static auto* r = new kiv::base::AsyncRuntime();
  return *r;
}

class RuntimeWaiter final : public kiv::ffi_common::Waiter {
 public:
  void block_on(boost::asio::awaitable<void> op) override { runtime().block_on(std::move(op)); }
};

constexpr const char* kPage = R"(<html><head><title>Order</title></head><body style="font-family:sans-serif;margin:32px">
<h1>Complete your order</h1>
<p>Your basket holds three items. Delivery is free for orders over fifty pounds,
and returns are accepted within thirty days of delivery.</p>
<label>Email address <input value="someone@example.com"></label><br><br>
<label>Postcode <input value="SW1A 1AA"></label><br><br>
<button>Continue to payment</button> <button>Back to basket</button>
<p>Questions? Call us on 0800 123 456 between nine and five.</p>
</body></html>)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_RecognizeScreenshot(benchmark::State& state) {
  // The screenshot, from the real browser.
  static auto* pages = new kiv::testing::FakeHttpServer();
  pages->enqueue("/order", kiv::testing::ScriptedReply::text(200, kPage, "text/html"));
  auto launched = runtime().block_on(kiv::browser::ChromiumSession::launch({}));
  if (!launched) {
    state.SkipWithError(launched.error().text().c_str());
    return;
  }
  auto session = launched.value();
  auto navigated = runtime().block_on(session->navigate(pages->url("/order")));
  auto shot = runtime().block_on(session->capture_screenshot());
  runtime().block_on(session->close_browser());
  if (!navigated || !shot) {
    state.SkipWithError("screenshot failed");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-bench-ocr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string png = (dir / "shot.png").string();
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(shot.value().data()),
                                             static_cast<std::streamsize>(shot.value().size()));

  const auto program = kiv::base::find_program("tesseract");
  if (!program) {
    state.SkipWithError("no tesseract program");
    return;
  }
  const std::string args = R"({"image_path":")" + png + R"(","fast_path":true})";
  RuntimeWaiter waiter;
  std::vector<double> program_ms, program_1t_ms, cold_ms, warm_ms;
  std::size_t lines = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      kiv::base::ProcessSpec spec;
      spec.program = program->string();
      spec.args = {png, "stdout"};
      const auto start = Clock::now();
      auto result = kiv::base::run_process(spec);
      program_ms.push_back(ms_since(start));
      benchmark::DoNotOptimize(result);
      spec.env["OMP_THREAD_LIMIT"] = "1";
      const auto start_1t = Clock::now();
      auto result_1t = kiv::base::run_process(spec);
      program_1t_ms.push_back(ms_since(start_1t));
      benchmark::DoNotOptimize(result_1t);
    }
    for (int i = 0; i < kRounds; ++i) {
      double took = 0;
      std::thread fresh([&] {
        const auto start = Clock::now();
        auto r = kiv::ffi_common::vision_ocr_json(waiter, args);
        took = ms_since(start);
        benchmark::DoNotOptimize(r);
      });
      fresh.join();
      cold_ms.push_back(took);
    }
    (void)kiv::ffi_common::vision_ocr_json(waiter, args);  // the pool thread starts its engine
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      auto r = kiv::ffi_common::vision_ocr_json(waiter, args);
      warm_ms.push_back(ms_since(start));
      if (r) lines = static_cast<std::size_t>(std::count(r.value().begin(), r.value().end(), '{')) - 1;
    }
  }
  std::filesystem::remove_all(dir);
  const double p = median(program_ms);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["program_ms"] = p;
  state.counters["program_1t_ms"] = median(program_1t_ms);
  state.counters["cold_ms"] = median(cold_ms);
  state.counters["warm_ms"] = median(warm_ms);
  state.counters["cold_ratio"] = median(cold_ms) / p;
  state.counters["warm_ratio"] = median(warm_ms) / p;
}
BENCHMARK(BM_RecognizeScreenshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
