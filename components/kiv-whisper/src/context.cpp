// Model loading and transcription on the whisper library, and the library's log: error lines
// are kept for the calling thread while it is inside a library call (they become the error's
// text), everything else goes to diagnostics at debug level.
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "kiv/base/cpus.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/whisper/whisper.hpp"

#if KIV_HAVE_WHISPER
#include "whisper.h"
#endif

namespace kiv::whisper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContextTarget = "kiv_whisper";
constexpr std::string_view kLibraryTarget = "kiv_whisper::library";

// Rounds down to whole units of 2^20 bytes, so 1,572,864 bytes give 1. The value is used for a log
// line written before the path is checked, so a missing or unreadable file gives 0 instead of an
// error.
std::uint64_t size_mib(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size) >> 20;
}

// The language reaches the library as a C string, which would end at the first NUL and silently
// name another language.
void check_language(std::string_view language) {
  if (language.find('\0') != std::string_view::npos) throw WhisperError::other("language holds a NUL byte");
}

#if KIV_HAVE_WHISPER

// Points at the lines of the innermost live ErrorCapture on this thread and is null outside one.
// Being per thread, it keeps the errors of concurrent transcriptions apart.
thread_local std::vector<std::string>* t_errors = nullptr;

void on_library_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line = base::utf8::trim_white_space(text);
  if (line.empty()) return;
  // A null target means no capture is active on the logging thread; the line then goes to
  // diagnostics alone.
  if (level == GGML_LOG_LEVEL_ERROR && t_errors != nullptr) t_errors->emplace_back(line);
  base::diag::debug(kLibraryTarget, line);
}

// Collects the library's error lines of the calling thread for its lifetime.
class ErrorCapture {
 public:
  // The log callback is process-wide, so it is installed once; only the per-thread target changes
  // with each capture. The previous target is saved so that captures can nest, which requires them
  // to end in reverse order on the thread that made them.
  ErrorCapture() {
    static std::once_flag installed;
    std::call_once(installed, [] { whisper_log_set(&on_library_log, nullptr); });
    previous_ = t_errors;
    t_errors = &lines_;
  }
  ~ErrorCapture() { t_errors = previous_; }
  // t_errors holds the address of lines_, so a copy would not be the object that receives the
  // lines.
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // Joins the lines with "; ", so "a" and "b" give "a; b". The fallback covers a failure for which
  // the library logged no error on this thread.
  std::string text(std::string_view fallback) const {
    if (lines_.empty()) return std::string(fallback);
    std::string out;
    for (const std::string& l : lines_) {
      if (!out.empty()) out += "; ";
      out += l;
    }
    return base::utf8::lossy(out);
  }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string>* previous_ = nullptr;
};

struct StateFree {
  void operator()(whisper_state* state) const noexcept { whisper_free_state(state); }
};

#endif

}  // namespace

void ContextDeleter::operator()(whisper_context* context) const noexcept {
#if KIV_HAVE_WHISPER
  whisper_free(context);
#else
  (void)context;
#endif
}

// Falls back to 1 for whatever is not a whole positive number: "+4" gives 4, while "-3", "+-3",
// "4x" and a value beyond 32 bits all give 1.
int parse_thread_count(std::optional<std::string_view> value) {
  if (!value || !base::utf8::is_valid(*value)) return 1;
  std::string_view text = base::utf8::trim_white_space(*value);
  // One sign at most: "+" is skipped here, "-" is read by from_chars.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 1;
  }
  std::int32_t n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // The ptr test refuses trailing characters, which from_chars alone would accept after the
  // digits.
  if (text.empty() || ec != std::errc() || ptr != end) return 1;
  return n > 0 ? n : 1;
}

int whisper_thread_count() {
  const char* set = std::getenv("WHISPER_N_THREADS");
  const int wanted = parse_thread_count(set ? std::optional<std::string_view>(set) : std::nullopt);
  // More threads than the process may use make each step wait for the slowest of them.
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted), base::usable_cpu_count()));
}

WhisperModel init_whisper_context(const fs::path& path, std::string_view language) {
  base::diag::info(kContextTarget, fmt::format("[whisper-cpp] loading {} ({} MB on disk)",
                                               base::utf8::excerpt(path.native()), size_mib(path)));
  if (!base::utf8::is_valid(path.native())) throw WhisperError::other("model path is not utf-8");
  check_language(language);
  if (auto problem = check_model_file(path)) throw WhisperError::other(fmt::format("ctx init: {}", *problem));
#if KIV_HAVE_WHISPER
  // Must be live before the library call, since the text of a load failure comes from the lines
  // logged during it.
  ErrorCapture errors;
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.gpu_device = 0;
  params.flash_attn = false;
  params.dtw_token_timestamps = false;
  // The context is made without a decoding state; whisper_transcribe creates one per call, which
  // lets calls share a context.
  whisper_context* raw = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (raw == nullptr) throw WhisperError::other(fmt::format("ctx init: {}", errors.text("failed to load model")));
  return WhisperModel{std::string(language), std::shared_ptr<whisper_context>(raw, ContextDeleter{})};
#else
  throw WhisperError::other("ctx init: this build has no whisper library");
#endif
}

WhisperModel load_whisper_model(std::string_view name, std::string_view language) {
  check_model_name(name);
  // Checked again in init_whisper_context, but doing it here refuses a bad language before a
  // possible download.
  check_language(language);
  const fs::path path = ensure_whisper_model(name);
  return init_whisper_context(path, language);
}

std::string whisper_transcribe(const WhisperModel& model, const std::vector<float>& samples,
                               std::uint32_t sample_rate) {
  // WhisperModel is a plain struct, so its fields may not have come from init_whisper_context.
  check_language(model.language);
  if (sample_rate == 0) throw WhisperError::other("sample rate must be at least 1 Hz");
  if (!model.context) throw WhisperError::other("state: no model loaded");
  std::vector<float> resampled;
  // Points at the caller's samples when they are already at 16 kHz, which avoids a copy.
  const std::vector<float>* input = &samples;
  if (sample_rate != kSampleRate) {
    resampled = resample_to_16k(samples, sample_rate);
    input = &resampled;
  }
  // Checked after resampling because short input can yield nothing: 1000 samples at 44100 Hz are
  // padded to 1024, below the 1323 that one FFT block needs.
  if (input->empty()) throw WhisperError::other("full: no samples to transcribe");
#if KIV_HAVE_WHISPER
  ErrorCapture errors;
  std::unique_ptr<whisper_state, StateFree> state;
  // Exceptions from the library are turned into WhisperError, the type callers expect.
  try {
    state.reset(whisper_init_state(model.context.get()));
  } catch (const std::exception& e) {
    throw WhisperError::other(fmt::format("state: {}", e.what()));
  }
  if (!state) throw WhisperError::other(fmt::format("state: {}", errors.text("cannot create a decoding state")));
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  // Borrowed pointer: the model's string must stay unchanged until decoding returns.
  params.language = model.language.c_str();
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_nst = true;
  params.no_speech_thold = 0.6f;
  params.n_threads = whisper_thread_count();
  int rc = 0;
  try {
    // The library takes the count as an int, so it is capped at INT32_MAX, about 37 hours at 16
    // kHz.
    rc = whisper_full_with_state(model.context.get(), state.get(), params, input->data(),
                                 static_cast<int>(std::min<std::size_t>(input->size(), INT32_MAX)));
  } catch (const std::exception& e) {
    throw WhisperError::other(fmt::format("full: {}", e.what()));
  }
  if (rc != 0) throw WhisperError::other(fmt::format("full: {}", errors.text(fmt::format("failed with code {}", rc))));
  std::string text;
  const int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
    if (segment == nullptr) throw WhisperError::other(fmt::format("get_segment_text: segment {} has no text", i));
    const std::string_view view(segment);
    if (!base::utf8::is_valid(view)) {
      throw WhisperError::other(fmt::format("get_segment_text: segment {} is not valid UTF-8", i));
    }
    // Segments are joined without a separator; the trim below touches only the two ends of the
    // whole text.
    text += view;
  }
  return std::string(base::utf8::trim_white_space(text));
#else
  throw WhisperError::other("state: this build has no whisper library");
#endif
}

// Passes the file's own rate on, leaving any resampling to whisper_transcribe.
std::string transcribe_wav_file(const WhisperModel& model, const fs::path& path) {
  const MonoAudio audio = read_wav_mono(path);
  return whisper_transcribe(model, audio.samples, audio.sample_rate);
}

}  // namespace kiv::whisper
