// The managed speech runtime, its checked child runs and the speech file helpers.
#include "kiv/inference/runner/speech_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "kiv/base/file.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/runner/vllm_runtime.hpp"
#include "remote/text_collection.hpp"
#include "kiv/inference/runner/runner.hpp"

namespace kiv::inference {

namespace fs = std::filesystem;

namespace {

// The variable's value when it is set and not blank.
std::optional<std::string> env_not_blank(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (base::utf8::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

InferenceError io_error(const std::error_code& ec, const fs::path& path) {
  return InferenceError::io(ec, ec.message() + ": " + path.string());
}

// What one child run gave: its output, or the text of a start failure or a failed exit.
struct CheckedRun {
  std::optional<std::string> failure;
  SpeechRunOutput output;
};

CheckedRun run_checked(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  for (const auto& [name, value] : env) spec.env[name] = value;
  spec.stdin_data = std::string();  // empty, then closed
  CheckedRun run;
  base::ProcessResult result;
  try {
    result = base::run_process(spec);
  } catch (const base::ProcessError& e) {
    const std::string reason =
        e.error_number() != 0 ? std::system_category().message(e.error_number()) : std::string(e.what());
    run.failure = program + ": " + reason;
    return run;
  }
  run.output.stdout_text = base::utf8::lossy(result.stdout_data);
  run.output.stderr_text = base::utf8::lossy(result.stderr_data);
  if (!result.success()) {
    run.failure = program + " exited with " + exit_status_text(result.exit_code, result.signal) + ": " +
                  base::utf8::excerpt(run.output.stderr_text);
  }
  return run;
}

}  // namespace

// ---- Layout and settings -----------------------------------------------------------------------

fs::path speech_runtime_dir() {
  if (auto dir = env_not_blank("KIV_SPEECH_RUNTIME_DIR")) return fs::path(*dir);
  const fs::path tail = fs::path(".kiv") / "speech-runtime";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / tail;
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile) / tail;
  return fs::path(".") / tail;
}

SpeechRuntime speech_runtime_command(const fs::path& root) {
  return SpeechRuntime{root, root / "bin" / "python", root / "bin" / "mlx_audio.stt.generate",
                       root / "bin" / "mlx_audio.tts.generate"};
}

bool speech_runtime_ready(const SpeechRuntime& runtime) {
  return exists_at(runtime.python) && exists_at(runtime.stt_program) && exists_at(runtime.tts_program);
}

const fs::path& speech_subcommand_module(const SpeechRuntime& runtime, std::string_view subcommand) {
  if (subcommand == "stt.generate") return runtime.stt_program;
  if (subcommand == "tts.generate") return runtime.tts_program;
  throw InferenceError::inference_failed("unknown speech subcommand: " + std::string(subcommand));
}

std::string find_speech_python() {
  if (auto python = env_not_blank("KIV_SPEECH_PYTHON")) return *python;
  for (const char* name : {"python3.13", "python3.12", "python3.11"}) {
    if (find_on_path(name)) return name;
  }
  return "3.12";
}

std::string mlx_audio_spec() {
  if (auto spec = env_not_blank("KIV_SPEECH_RUNTIME_MLX_AUDIO_SPEC")) return *spec;
  return std::string(kDefaultMlxAudioSpec);
}

std::string spacy_model_spec(std::string_view download_base) {
  if (auto spec = env_not_blank("KIV_SPEECH_RUNTIME_SPACY_MODEL_SPEC")) return *spec;
  while (download_base.ends_with('/')) download_base.remove_suffix(1);
  return "en-core-web-sm @ " + std::string(download_base) +
         "/en_core_web_sm-3.8.0/en_core_web_sm-3.8.0-py3-none-any.whl";
}

bool kokoro_fallback_enabled() {
  const char* value = std::getenv("KIV_SPEECH_KOKORO_FALLBACK");
  if (value == nullptr) return true;
  const std::string v = base::utf8::ascii_lower(base::utf8::trim_white_space(value));
  return !(v == "false" || v == "off" || v == "0");
}

// ---- Languages and formats ---------------------------------------------------------------------

std::string speech_language_or_default(const std::optional<std::string>& language) {
  const std::string l = base::utf8::ascii_lower(language.value_or("en"));
  if (l == "ja" || l == "japanese") return "j";
  if (l == "zh" || l == "zh-cn" || l == "chinese" || l == "mandarin") return "z";
  if (l == "es" || l == "spanish") return "e";
  if (l == "fr" || l == "french") return "f";
  if (l == "en-gb" || l == "british" || l == "british english") return "b";
  return "a";
}

std::string normalize_tts_language(std::string_view language) {
  const std::string l = base::utf8::ascii_lower(language);
  if (l == "en" || l == "es" || l == "fr" || l == "ja" || l == "zh") return l;
  if (l == "en-us" || l == "en_us" || l == "english") return "en";
  if (l == "spanish") return "es";
  if (l == "french") return "fr";
  if (l == "japanese") return "ja";
  if (l == "chinese" || l == "mandarin") return "zh";
  return "en";
}

std::string audio_mime_type(std::string_view format) {
  const std::string f = base::utf8::ascii_lower(format);
  if (f == "flac") return "audio/flac";
  if (f == "mp3") return "audio/mpeg";
  if (f == "pcm") return "audio/L16";
  if (f == "m4a") return "audio/mp4";
  return "audio/wav";
}

std::string elevenlabs_output_format(std::string_view format) {
  const std::string f = base::utf8::ascii_lower(format);
  if (f == "mp3") return "mp3_44100_128";
  if (f == "pcm") return "pcm_16000";
  return "wav_44100";
}

std::string elevenlabs_produced_format(std::string_view output_format) {
  if (output_format.starts_with("mp3")) return "mp3";
  if (output_format.starts_with("pcm")) return "pcm";
  return "wav";
}

// ---- Files -------------------------------------------------------------------------------------

fs::path default_speech_output_path(const std::optional<std::string>& output_path, std::string_view format,
                                    const base::Clock& clock) {
  if (output_path) return fs::path(*output_path);
  return unique_temp_path("audio-out", clock) / ("speech." + std::string(format));
}

void ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw io_error(ec, parent);
}

fs::path resolve_speech_output_path(const fs::path& produced, const std::optional<std::string>& output_path,
                                    std::string_view format, const base::Clock& clock) {
  const fs::path dest = default_speech_output_path(output_path, format, clock);
  ensure_parent_dir(dest);
  try {
    base::write_file_atomic(dest, base::read_file(produced));
  } catch (const base::FileError& e) {
    throw InferenceError::io(std::make_error_code(std::errc::io_error), e.what());
  }
  return dest;
}

std::optional<fs::path> find_synthesized_audio(const fs::path& dir) {
  static constexpr std::string_view kExtensions[] = {".wav", ".mp3", ".pcm", ".m4a", ".flac"};
  std::vector<fs::path> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) throw io_error(ec, dir);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string ext = it->path().extension().string();
    if (std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions)) {
      found.push_back(it->path());
    }
  }
  if (ec) throw io_error(ec, dir);
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

std::optional<std::string> read_speech_result_json(const fs::path& base_path) {
  fs::path with_json = base_path;
  with_json += ".json";
  for (const fs::path& candidate : {with_json, base_path}) {
    if (!exists_at(candidate)) continue;
    std::string content;
    try {
      content = base::read_file(candidate);
    } catch (const base::FileError& e) {
      throw InferenceError::io(std::make_error_code(std::errc::io_error), e.what());
    }
    if (auto text = parse_transcript_json(content)) return text;
  }
  return std::nullopt;
}

// ---- Child runs --------------------------------------------------------------------------------

boost::asio::awaitable<void> run_checked_command(std::string program, std::vector<std::string> args) {
  auto job = [program = std::move(program), args = std::move(args)] { return run_checked(program, args, {}); };
  CheckedRun run = co_await base::run_blocking(std::move(job));
  if (run.failure) throw InferenceError::inference_failed(std::move(*run.failure));
}

boost::asio::awaitable<SpeechRunOutput> run_speech_subcommand_with_env(
    SpeechRuntime runtime, std::string subcommand, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env) {
  const std::string program = speech_subcommand_module(runtime, subcommand).string();
  auto job = [program, args = std::move(args), env = std::move(env)] { return run_checked(program, args, env); };
  CheckedRun run = co_await base::run_blocking(std::move(job));
  if (run.failure) throw InferenceError::inference_failed(std::move(*run.failure));
  co_return std::move(run.output);
}

boost::asio::awaitable<SpeechRunOutput> run_speech_subcommand(SpeechRuntime runtime, std::string subcommand,
                                                              std::vector<std::string> args) {
  return run_speech_subcommand_with_env(std::move(runtime), std::move(subcommand), std::move(args), {});
}

boost::asio::awaitable<SpeechRuntime> ensure_speech_runtime(SpeechRuntimeCache& cache) {
  auto guard = co_await cache.mutex.lock();
  if (cache.runtime && speech_runtime_ready(*cache.runtime)) co_return *cache.runtime;

  const SpeechRuntime runtime = speech_runtime_command(speech_runtime_dir());
  if (!speech_runtime_ready(runtime)) {
    std::error_code ec;
    base::create_private_directories(runtime.root, ec);
    if (ec) throw io_error(ec, runtime.root);
    const std::string python = find_speech_python();
    auto venv = run_checked_command("uv", {"venv", "--python", python, runtime.root.string()});
    co_await std::move(venv);
    auto install = run_checked_command(
        "uv", {"pip", "install", "--python", runtime.python.string(), mlx_audio_spec(), "misaki[en]", spacy_model_spec()});
    co_await std::move(install);
    if (!speech_runtime_ready(runtime)) {
      throw InferenceError::inference_failed("managed speech runtime is not ready at " + runtime.root.string());
    }
  }
  cache.runtime = runtime;
  co_return runtime;
}

}  // namespace kiv::inference
