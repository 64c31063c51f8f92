// Speaker embedding: "fbank-stats-v1" over 30 s of espeak-ng speech (16 kHz mono, made with
// espeak-ng and sox when the benchmark starts) next to a plain log-mel statistic of the same
// audio on kissfft (a real 512-point FFT per frame, the same window, bands, logarithms, means and
// standard deviations). Each iteration times both; ratio = ours / kissfft's time.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "kiv/voice/embedding.hpp"
#include "kiv/voice/wav.hpp"

namespace {

namespace fs = std::filesystem;

// The samples are made once, on the first call, and later calls return the same vector. The
// process id in the directory name keeps two runs at the same time from overwriting each other's
// files.
const std::vector<std::int16_t>& speech_30s() {
  static const std::vector<std::int16_t> samples = [] {
    const fs::path dir = fs::temp_directory_path() / ("kiv-bench-voice-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string raw = (dir / "speech.wav").string(), out = (dir / "speech16k.wav").string();
    // sox resamples to 16 kHz mono 16-bit, plays the sentence 13 times (once plus 12 repeats) and
    // cuts at 30 s, which gives 480,000 samples as long as one reading lasts at least about 2.31
    // s. The && makes a failure of either program show in the exit status.
    const std::string make =
        "espeak-ng -w '" + raw +
        "' 'Seven quiet voices count slowly to ten while the quick brown fox jumps over the lazy dog, "
        "and the committee reviews every item on the agenda before the afternoon break.' && sox '" + raw +
        "' -r 16000 -c 1 -b 16 '" + out + "' repeat 12 trim 0 30";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("espeak-ng and sox are needed (scripts/setup.sh)");
    auto reader = kiv::voice::WavReader::open(out);
    std::vector<std::int16_t> read = reader.read_i16();
    // The samples are already in memory here, so the directory can go before the benchmark runs.
    fs::remove_all(dir);
    return read;
  }();
  return samples;
}

// The same statistic with a fast transform: |X| from kissfft's real FFT, then the same steps.
std::vector<float> kissfft_log_mel_stats(const std::vector<std::int16_t>& samples, kiss_fftr_cfg fft) {
  // At 16 kHz a frame of 400 samples is 25 ms and a hop of 160 is 10 ms. A real transform of 512
  // points yields 512 / 2 + 1 = 257 bins.
  constexpr std::size_t kFrame = 400, kHop = 160, kBins = 257, kBands = 40;
  // Band j reads edges j, j + 1 and j + 2, so 40 bands need 42 edges. They are compared with bin
  // indices below and so must be in units of bins, not hertz.
  static const std::vector<float> edges = kiv::voice::mel_band_edges(kBands);
  std::vector<float> window(kFrame);
  for (std::size_t k = 0; k < kFrame; ++k) window[k] = 0.5f - 0.5f * std::cos(static_cast<float>(k) * 6.2831855f / 399.0f);
  // Needs at least 400 samples, because the subtraction is unsigned. For 480,000 samples it gives
  // 479,600 / 160 = 2997 whole hops, plus one: 2998 frames. A tail too short for a full frame is
  // dropped.
  const std::size_t frames = (samples.size() - kFrame) / kHop + 1;
  std::vector<float> logs(frames * kBands);
  // Only the first 400 entries are rewritten per frame; the other 112 stay zero and pad the frame
  // to the transform's length.
  std::vector<kiss_fft_scalar> in(512, 0.0f);
  std::vector<kiss_fft_cpx> out(kBins);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t k = 0; k < kFrame; ++k) in[k] = samples[t * kHop + k] * (1.0f / 32768.0f) * window[k];
    kiss_fftr(fft, in.data(), out.data());
    for (std::size_t j = 0; j < kBands; ++j) {
      const float left = edges[j], centre = edges[j + 1], right = edges[j + 2];
      float energy = 0.0f;
      // Starting just above the left edge and stopping below the right one keeps both divisors
      // positive. With edges 3.2, 5.0 and 7.5 the loop takes bins 4 to 7; bin 4 weighs 0.8 / 1.8 =
      // 0.44 and bin 6 weighs 1.5 / 2.5 = 0.6.
      for (std::size_t l = static_cast<std::size_t>(left) + 1; l < kBins && static_cast<float>(l) < right; ++l) {
        const float f = static_cast<float>(l);
        const float w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
        energy += w * std::hypot(out[l].r, out[l].i);
      }
      // The small offset keeps the logarithm finite for a silent band, which gives about -13.8.
      logs[t * kBands + j] = std::log(energy + 1e-6f);
    }
  }
  std::vector<float> v(2 * kBands);
  for (std::size_t j = 0; j < kBands; ++j) {
    // Sums run in double over thousands of frames; the deviation divides by the frame count, not
    // by one less.
    double sum = 0, squares = 0;
    for (std::size_t t = 0; t < frames; ++t) sum += logs[t * kBands + j];
    const double mean = sum / frames;
    for (std::size_t t = 0; t < frames; ++t) squares += (logs[t * kBands + j] - mean) * (logs[t * kBands + j] - mean);
    v[j] = static_cast<float>(mean);
    v[kBands + j] = static_cast<float>(std::sqrt(squares / frames));
  }
  return v;
}

void BM_Embed30sSpeech_vs_kissfft(benchmark::State& state) {
  const auto& samples = speech_30s();
  // Allocated once outside the timed spans, so the ratio leaves out the cost of planning the
  // transform.
  kiss_fftr_cfg fft = kiss_fftr_alloc(512, 0, nullptr, nullptr);
  const kiv::voice::FbankStatsEmbedder embedder;
  using clock = std::chrono::steady_clock;
  double ours_s = 0, library_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    // The middle time stamp ends one span and starts the other, so both sides see the same audio
    // back to back. The benchmark's own reported time covers the two together.
    benchmark::DoNotOptimize(embedder.compute_embedding(samples));
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(kissfft_log_mel_stats(samples, fft));
    const auto t2 = clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    library_s += std::chrono::duration<double>(t2 - t1).count();
  }
  kiss_fftr_free(fft);
  state.counters["seconds_of_audio"] = static_cast<double>(samples.size()) / 16000.0;
  // Below 1 the embedder is faster: 5 ms against 10 ms gives 0.5.
  state.counters["ratio"] = ours_s / library_s;
}
BENCHMARK(BM_Embed30sSpeech_vs_kissfft)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
