// kiv::whisper — in-process transcription with the whisper library.
//
// Model files: "ggml-{name}.bin" in $HOME/.wemtu/whisper. A missing file is downloaded from the
// download base (the setting KIV_WHISPER_MODEL_BASE, default `kDefaultModelBase`) as
// "{base}/ggml-{name}.bin": GET with a 600 s limit for the whole call and the model hub's limit
// on each wait for the next bytes and its minimum rate (KIV_HUB_STALL_TIMEOUT_MS,
// KIV_HUB_MIN_RATE_BYTES per KIV_HUB_MIN_RATE_WINDOW_MS, see `InferenceSettings`; the
// models are hub files), the body streamed into
// "ggml-{name}.bin.partial" (truncated first, 0666 before the umask) and renamed into place only
// once the whole body has arrived. A download that fails removes its staging file. Downloads of
// one model file are serialised across threads and processes by an exclusive lock on
// "ggml-{name}.bin.lock" beside it; a caller that got the lock looks for the file again before
// downloading, so concurrent first uses cause one download.
//
// Model names are checked before any file or network step: only ASCII letters, digits, ".", "_"
// and "-", not empty and without "..". Anything else is `Other` ("invalid model name {:?}").
//
// Loading: the file is checked against the library's layout before the library reads it (magic,
// hyper-parameters the library can run, the mel filter bank, the vocabulary, every tensor with
// the name, shape and type the hyper-parameters call for, all of it inside the file), so a file
// cut short or holding garbage fails with `Other` "ctx init: {}", never inside the library.
//
// Audio: `read_wav_mono` reads any WAV file the kiv-voice reader reads and averages channels;
// `resample_to_16k` is an FFT overlap-add resampler fed in blocks of 1024 samples (a short tail
// padded with zeros to one block); its output keeps the resampler's delay and is not trimmed.
//
// Transcription: greedy decoding, best of 1, the model's language, no earlier text as context,
// nothing printed, non-speech tokens suppressed, no-speech threshold 0.6, the thread count of
// WHISPER_N_THREADS (default 1, at most usable_cpu_count()). The segments' texts joined and trimmed.
//
// Errors are `WhisperError` (display texts below); nothing here throws anything else except
// std::bad_alloc. Every operation blocks: call them on a blocking-pool thread. A `WhisperModel`
// may be shared; transcriptions with one model may run at once (each has its own state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/inference/speech/speech.hpp"

struct whisper_context;

namespace kiv::whisper {

inline constexpr std::string_view kDefaultModelBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kResampleBlock = 1024;

class WhisperError : public std::runtime_error {
 public:
  enum class Kind { download, status, io, other };

  // "whisper model download {address}: {detail}"
  static WhisperError download(std::string_view address, std::string_view detail);
  // "whisper model download {address} returned {status}"
  static WhisperError status(std::string_view address, std::string_view status);
  // "whisper io {context}: {detail}"
  static WhisperError io(std::string_view context, std::string_view detail);
  // "whisper: {message}"
  static WhisperError other(std::string_view message);

  Kind kind() const noexcept { return kind_; }

 private:
  WhisperError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// ---- Model files ---------------------------------------------------------------------------

// Throws `Other` for a name that may not be used in a file name or address.
void check_model_name(std::string_view name);
// "ggml-{name}.bin" (the name checked).
std::string model_file_name(std::string_view name);
// $HOME/.wemtu/whisper; `Other` "no home dir" when HOME is unset or empty. Creates nothing.
std::filesystem::path whisper_model_dir();
// The model file's path; creates the directory with its parents (0777 before the umask), `Io`
// "create cache dir {dir}" when that fails.
std::filesystem::path whisper_model_path(std::string_view name);
// Whether the model file's metadata can be read. False for an unknown home directory or a name
// that is refused. Creates nothing.
bool whisper_model_exists(std::string_view name) noexcept;
// The download base: KIV_WHISPER_MODEL_BASE when set and not empty (trailing "/" removed), else
// `kDefaultModelBase`.
std::string whisper_model_base();
// The path of a present model file, downloading it when missing (see the file comment).
std::filesystem::path ensure_whisper_model(std::string_view name);
// Downloads the model into `destination` through its staging file (no lock taken here).
void download_whisper_model(std::string_view name, const std::filesystem::path& destination);

// ---- Models ---------------------------------------------------------------------------------

struct ContextDeleter {
  void operator()(whisper_context* context) const noexcept;
};

struct WhisperModel {
  std::string language;
  std::shared_ptr<whisper_context> context;
};

// The file checked, then the context created with the library's context parameters (processor
// only, flash attention off, no token-level timestamps). `Other` "language holds a NUL byte",
// "model path is not utf-8", "ctx init: {}".
WhisperModel init_whisper_context(const std::filesystem::path& path, std::string_view language);
// ensure_whisper_model, then init_whisper_context.
WhisperModel load_whisper_model(std::string_view name, std::string_view language);

// Checks a model file against the library's layout; the reason when it does not fit.
std::optional<std::string> check_model_file(const std::filesystem::path& path);

// ---- Audio ----------------------------------------------------------------------------------

struct MonoAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// `Other` "open wav {path}: {reader error}".
MonoAudio read_wav_mono(const std::filesystem::path& path);
// Averages each run of `channels` samples into one (a short last run still divided by
// `channels`). Integer samples of `bits` are divided by 2^(bits-1) by the caller.
std::vector<float> mix_to_mono(const std::vector<float>& interleaved, std::uint16_t channels);
// `Other` "resampler init: sample rate must be at least 1 Hz" for 0.
std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t sample_rate);
// The resampler's block sizes for a rate: input samples per FFT block and output samples per
// FFT block.
std::pair<std::size_t, std::size_t> resampler_block_sizes(std::uint32_t sample_rate);

// ---- Transcription --------------------------------------------------------------------------

// WHISPER_N_THREADS read as described in the file comment (1 when unusable), at most the
// number of processors the process may use.
int whisper_thread_count();
int parse_thread_count(std::optional<std::string_view> value);

std::string whisper_transcribe(const WhisperModel& model, const std::vector<float>& samples,
                               std::uint32_t sample_rate);
std::string transcribe_wav_file(const WhisperModel& model, const std::filesystem::path& path);

// ---- The inference service's whisper backend --------------------------------------------

// Loads the model anew for every call, then transcribes: InferenceError "whisper load: {}" /
// "whisper transcribe: {}" (inference-failed). Answers whether a model's file is present.
class WhisperCppTranscriber final : public inference::WhisperTranscriber {
 public:
  std::string transcribe_blocking(const std::string& model, const std::string& language,
                                  const std::filesystem::path& audio_path) override;
  bool model_file_exists(const std::string& model) const override;
};

}  // namespace kiv::whisper
