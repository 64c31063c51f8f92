// In-process whisper: `transcribe_wav_file` on a generated tiny model and 30 s of speech at
// 16 kHz, beside the library's command-line example built from the same sources with the same
// model, threads and decoding settings (both load the model and transcribe, once per iteration:
// compare their times; the in-process side should be at least as fast within 5 %). The real-time
// factor at 1, 2, 4 and 8 threads, and the resampler's cost per audio second at 44.1 kHz.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kiv/testing/whisper_models.hpp"
#include "kiv/whisper/whisper.hpp"

namespace {

namespace fs = std::filesystem;

// One shared set of input files, so the in-process and command-line benchmarks read the same model
// and the same audio. The constructor is private, which leaves get() as the way to reach the
// single instance, built on first use.
struct Fixture {
  fs::path dir;
  fs::path model;
  fs::path speech;  // 30 s, 16 kHz mono
  bool ok = false;

  static const Fixture& get() {
    static const Fixture f;
    return f;
  }

 private:
  Fixture() {
    dir = fs::temp_directory_path() / ("kiv-bench-whisper-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    model = dir / "ggml-bench.bin";
    kiv::testing::write_tiny_whisper_model(model);
    speech = dir / "speech.wav";
    const std::string voice = (dir / "voice.wav").string();
    // Padding comes before trimming so that the length is 30 s whatever the voice's pace: 12 s of
    // speech becomes 42 s with silence, then is cut to 30.
    const std::string script =
        "espeak-ng -w '" + voice +
        "' 'In the beginning the recording starts with a sentence that is long enough to fill a good part of "
        "half a minute of audio, and then it keeps going with more words about the weather, the river and the "
        "town, so that the model has something to listen to from the first second to the last one.' && sox '" +
        voice + "' -r 16000 -c 1 -b 16 '" + speech.string() + "' pad 0 30 trim 0 30";
    // True only if both programs succeeded; the benchmarks check it before using the files.
    ok = std::system(script.c_str()) == 0;
  }
};

// The final 1 overwrites an earlier value, so each thread count replaces that of the run before.
// Call it before the model is loaded.
void set_threads(int n) { ::setenv("WHISPER_N_THREADS", std::to_string(n).c_str(), 1); }

void BM_TranscribeWavFile(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  if (!f.ok) return state.SkipWithError("espeak-ng and sox are needed");
  const int threads = static_cast<int>(state.range(0));
  set_threads(threads);
  for (auto _ : state) {
    // Loading stays inside the timed loop because the command-line program also loads its model on
    // every run.
    const kiv::whisper::WhisperModel model = kiv::whisper::init_whisper_context(f.model, "en");
    benchmark::DoNotOptimize(kiv::whisper::transcribe_wav_file(model, f.speech));
  }
  // Inverting the rate gives elapsed seconds per second of audio: 4 iterations taking 6 s cover
  // 120 s of audio, so the factor is 0.05. Below 1 is faster than real time.
  state.counters["real_time_factor"] =
      benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
}

// Here the thread count travels as an argument, not through the environment. Each iteration also
// pays for starting a shell and the process.
void BM_CommandLineExample(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  if (!f.ok) return state.SkipWithError("espeak-ng and sox are needed");
  const int threads = static_cast<int>(state.range(0));
  const std::string command = std::string(KIV_WHISPER_CLI) + " -m '" + f.model.string() + "' -f '" +
                              f.speech.string() + "' -t " + std::to_string(threads) +
                              " -l en -bo 1 -bs 1 -nfa -sns -nth 0.6 -mc 0 -np -nt > /dev/null 2>&1";
  for (auto _ : state) {
    // A failed run ends the benchmark with an error, so its short time is never reported as a
    // result.
    if (std::system(command.c_str()) != 0) return state.SkipWithError("the command-line example failed");
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
}

// The input is exactly one second, a sine of about 351 Hz (0.05 × 44,100 / 2π), so the time per
// iteration is the cost per audio second. At 2 ms each the counter would read 500.
void BM_Resample44k(benchmark::State& state) {
  std::vector<float> second(44100);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) benchmark::DoNotOptimize(kiv::whisper::resample_to_16k(second, 44100));
  state.counters["audio_seconds"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall-clock time is needed for both transcription benchmarks: the main thread's CPU time would
// miss work done in other threads or in the child process.
BENCHMARK(BM_TranscribeWavFile)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandLineExample)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resample44k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
