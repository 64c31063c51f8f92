// The managed speech runtime and the helpers of the speech runners:
//   - the runtime's layout and settings (`speech_runtime_dir`, `speech_runtime_command`,
//     `speech_runtime_ready`, `find_speech_python`, `mlx_audio_spec`, `spacy_model_spec`,
//     `kokoro_fallback_enabled`);
//   - `ensure_speech_runtime`, which provisions the runtime with uv when its programs are missing,
//     and the checked child runs (`run_checked_command`, `run_speech_subcommand[_with_env]`);
//   - language, format and file helpers (`speech_language_or_default`, `normalize_tts_language`,
//     `audio_mime_type`, `elevenlabs_output_format`, `default_speech_output_path`,
//     `resolve_speech_output_path`, `ensure_parent_dir`, `find_synthesized_audio`,
//     `read_speech_result_json`).
//
// Children start directly from argument lists (no shell), inherit the environment and working
// directory, get an empty stdin, and are awaited to their end without a time-out; their output is
// read while they run. Failures are InferenceError: inference-failed "{program}: {os error}",
// "{program} exited with {status}: {stderr}", "unknown speech subcommand: {}", "managed speech
// runtime is not ready at {root}"; io-error for file operations.
//
// Environment read (at each call): KIV_SPEECH_RUNTIME_DIR, HOME, USERPROFILE, KIV_SPEECH_PYTHON,
// PATH, KIV_SPEECH_RUNTIME_MLX_AUDIO_SPEC, KIV_SPEECH_RUNTIME_SPACY_MODEL_SPEC,
// KIV_SPEECH_KOKORO_FALLBACK.
//
// Threads: the pure helpers may be called from anywhere. The coroutines run their children and
// blocking file work on the blocking pool of the calling runtime. `SpeechRuntimeCache` is shared
// (by shared_ptr) between the service and its copies; its async mutex serialises
// `ensure_speech_runtime`, so one provisioning runs at a time and other speech calls wait for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/sync.hpp"

namespace kiv::inference {

// Default download location of the spaCy English model wheel (a setting).
inline constexpr std::string_view kDefaultSpacyModelBase =
    "https://github.com/explosion/spacy-models/releases/download";
inline constexpr std::string_view kDefaultMlxAudioSpec = "mlx-audio==0.4.2";

// The four paths of a managed speech runtime.
struct SpeechRuntime {
  std::filesystem::path root;
  std::filesystem::path python;          // root/bin/python
  std::filesystem::path stt_program;     // root/bin/mlx_audio.stt.generate
  std::filesystem::path tts_program;     // root/bin/mlx_audio.tts.generate
  bool operator==(const SpeechRuntime&) const = default;
};

// The standard output and standard error of a speech program (invalid UTF-8 replaced).
struct SpeechRunOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// The service's cache of the ready runtime.
struct SpeechRuntimeCache {
  base::AsyncMutex mutex;
  std::optional<SpeechRuntime> runtime;  // guarded by mutex
};

// KIV_SPEECH_RUNTIME_DIR when set and not blank (unchanged), else .kiv/speech-runtime under HOME,
// else under USERPROFILE, else under ".".
std::filesystem::path speech_runtime_dir();
SpeechRuntime speech_runtime_command(const std::filesystem::path& root);
// The python and both programs exist.
bool speech_runtime_ready(const SpeechRuntime& runtime);
// The program of "stt.generate" or "tts.generate"; any other subcommand throws inference-failed
// "unknown speech subcommand: {}".
const std::filesystem::path& speech_subcommand_module(const SpeechRuntime& runtime, std::string_view subcommand);
// KIV_SPEECH_PYTHON when set and not blank; else the first of python3.13, python3.12, python3.11
// found as a file in a PATH directory (the bare name); else "3.12".
std::string find_speech_python();
// KIV_SPEECH_RUNTIME_MLX_AUDIO_SPEC when set and not blank, else "mlx-audio==0.4.2".
std::string mlx_audio_spec();
// KIV_SPEECH_RUNTIME_SPACY_MODEL_SPEC when set and not blank, else the direct-URL requirement of
// the en-core-web-sm 3.8.0 wheel under `download_base`.
std::string spacy_model_spec(std::string_view download_base = kDefaultSpacyModelBase);
// False when KIV_SPEECH_KOKORO_FALLBACK, trimmed and lower-cased, is "false", "off" or "0".
bool kokoro_fallback_enabled();

// Kokoro's one-letter language code ("a" for none and for anything unknown).
std::string speech_language_or_default(const std::optional<std::string>& language);
// A two-letter code ("en" for anything unknown, the empty text included).
std::string normalize_tts_language(std::string_view language);
// "audio/flac", "audio/mpeg", "audio/L16", "audio/mp4" or "audio/wav".
std::string audio_mime_type(std::string_view format);
// "mp3_44100_128", "pcm_16000" or "wav_44100".
std::string elevenlabs_output_format(std::string_view format);
// The encoding an ElevenLabs output format produces: "mp3", "pcm" or "wav".
std::string elevenlabs_produced_format(std::string_view output_format);

// The output path when given, else "{unique_temp_path("audio-out")}/speech.{format}".
std::filesystem::path default_speech_output_path(const std::optional<std::string>& output_path,
                                                 std::string_view format,
                                                 const base::Clock& clock = base::real_clock());
// Copies `produced` to the output path (or the default path), creating its parent first and
// replacing the destination atomically; returns the destination. Throws InferenceError (io).
std::filesystem::path resolve_speech_output_path(const std::filesystem::path& produced,
                                                 const std::optional<std::string>& output_path,
                                                 std::string_view format,
                                                 const base::Clock& clock = base::real_clock());
// Creates the parent directory of `path` with all missing parents; throws InferenceError (io).
void ensure_parent_dir(const std::filesystem::path& path);
// The first file, in path order, under `dir` (recursively) whose extension is exactly wav, mp3,
// pcm, m4a or flac; nothing when none. A directory that cannot be listed throws InferenceError (io).
std::optional<std::filesystem::path> find_synthesized_audio(const std::filesystem::path& dir);
// The transcript of "{base}.json", else of `base` (parse_transcript_json); nothing when neither
// exists or yields text. A file that exists but cannot be read throws InferenceError (io).
std::optional<std::string> read_speech_result_json(const std::filesystem::path& base);

// Runs the program with the arguments (see the file comment). Throws InferenceError.
boost::asio::awaitable<void> run_checked_command(std::string program, std::vector<std::string> args);
// Runs the subcommand's program with the environment pairs added (a later pair of the same name
// wins) and returns its output. Throws InferenceError.
boost::asio::awaitable<SpeechRunOutput> run_speech_subcommand_with_env(
    SpeechRuntime runtime, std::string subcommand, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env);
boost::asio::awaitable<SpeechRunOutput> run_speech_subcommand(SpeechRuntime runtime, std::string subcommand,
                                                              std::vector<std::string> args);

// A copy of the ready runtime: the cached one while it stays ready; else the runtime at
// `speech_runtime_dir()`, provisioned with "uv venv --python {python} {root}" and "uv pip install
// --python {root}/bin/python {mlx_audio_spec} misaki[en] {spacy_model_spec}" when it is not ready.
// A failure leaves the cache unchanged; the next call tries again in full. Throws InferenceError.
boost::asio::awaitable<SpeechRuntime> ensure_speech_runtime(SpeechRuntimeCache& cache);

}  // namespace kiv::inference
