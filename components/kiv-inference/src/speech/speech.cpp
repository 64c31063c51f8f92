// The speech synthesis and speech-to-text runners and their dispatcher branches.
#include "kiv/inference/speech/speech.hpp"

#include "kiv/inference/remote/send.hpp"

#include "kiv/inference/routing/routing_ext.hpp"

#include <charconv>
#include <cstdlib>
#include <variant>

#include <boost/system/system_error.hpp>

#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/off_workers.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/http/status.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "protocol/bedrock.hpp"
#include "remote/text_collection.hpp"
#include "kiv/inference/runner/runner.hpp"
#include "records/request_params.hpp"

namespace kiv::inference {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpeechTarget = "kiv_inference";
// Appended to the "no audio file" error in run_mlx_audio_tts when the repo is a Kokoro one. The
// escaped bytes are a UTF-8 em dash, and the leading period and space continue the sentence before
// it.
constexpr std::string_view kKokoroGpuHint =
    ". Kokoro models may crash on GPU \xE2\x80\x94 try KIV_SPEECH_KOKORO_DEVICE=cpu or use the default Qwen3-TTS model";

// Callers append paths that begin with a slash, so an endpoint ending in one or several slashes
// still joins with exactly one. An endpoint made only of slashes becomes empty.
std::string trim_trailing_slashes(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint);
}

// The shortest decimal that reads back as the same float, never in exponent form.
std::string speed_text(float speed) {
  // Fixed notation needs far fewer than 64 characters for a finite float: the largest has 39
  // integer digits, and the tiniest need under 50 characters. A speed of 1.25 gives "1.25" and
  // 0.1f gives "0.1", not the longer digits its double value would show.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, speed, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(speed);
  return std::string(buf, end);
}

// The value of a variable when it is set to valid UTF-8.
std::optional<std::string> env_unicode(const char* name) {
  // The pointer belongs to the process environment, so the value is copied out before returning.
  // Invalid UTF-8 counts the same as unset, which lets kokoro_device move on to its next choice.
  const char* value = std::getenv(name);
  if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// The Kokoro variable wins over the general MLX one, and "cpu" applies when neither is usable. The
// text is passed on as the MLX_DEVICE of the child process without checking that it names a
// device.
std::string kokoro_device() {
  if (auto device = env_unicode("KIV_SPEECH_KOKORO_DEVICE")) return *device;
  if (auto device = env_unicode("KIV_SPEECH_MLX_DEVICE")) return *device;
  return "cpu";
}

// Uses the client supplied in the services when there is one; otherwise it builds one with default
// settings on each call. A build failure becomes an InferenceError prefixed with the context, so
// the dispatch loops can go on to the next candidate.
http::Client http_client_of(const SpeechServices& services, std::string_view context) {
  if (services.http_client) return *services.http_client;
  auto built = build_web_client(InferenceSettings{});
  if (built) return std::move(built).value();
  throw InferenceError::inference_failed(std::string(context) + ": " + built.error());
}

// The returned pointer borrows from the services object and must not outlive it. Null means there
// is no certificate notice to add to a transport error.
const CertStoreNotice* notice_of(const SpeechServices& services) {
  return services.tls_warning ? &*services.tls_warning : nullptr;
}

// Sends a request to ElevenLabs, turning transport failures into the route's texts.
boost::asio::awaitable<http::Response> send_elevenlabs(const SpeechServices& services, http::Request request,
                                                       std::string_view what) {
  // The key header goes only where a credential may travel.
  if (!credential_may_travel(request.url)) throw plain_http_credential_error(request.url);
  // Used both when building the client fails and when sending fails, so the two read alike. With
  // "TTS" it is "ElevenLabs TTS request failed". The view in the parameter has to stay valid
  // across the suspension, which holds for the literals passed here.
  const std::string request_context = "ElevenLabs " + std::string(what) + " request failed";
  // Puts the configured cap on the reply size, since the whole body is held in memory.
  request.max_body_bytes = services.max_response_bytes;
  http::Client client = http_client_of(services, request_context);
  std::optional<http::Error> failure;
  std::optional<http::Response> response;
  try {
    // The request is moved away here, so nothing below may read its URL, headers or body. The
    // credential check had to come first for the same reason.
    auto op = client.send(std::move(request));
    response = co_await std::move(op);
  } catch (const http::Error& e) {
    failure = e;
  }
  if (failure) {
    // These two kinds mean the reply had begun but its content could not be read, so they get a
    // "read ... body" text. Other failures go through api_error_message, which also receives the
    // certificate notice. Redaction is applied because the error text may quote request details.
    if (failure->kind() == http::ErrorKind::body || failure->kind() == http::ErrorKind::decode) {
      throw InferenceError::inference_failed("read ElevenLabs " + std::string(what) +
                                             " body: " + redact_secrets(*failure));
    }
    throw InferenceError::inference_failed(api_error_message(notice_of(services), request_context, *failure));
  }
  // An HTTP error status is not a transport failure, so it arrives as a normal response and is
  // turned into an error here. The body is made valid UTF-8 and shortened before it goes into the
  // message.
  if (!response->is_success()) {
    throw InferenceError::inference_failed("ElevenLabs " + std::string(what) + " returned " +
                                           http::status_line(response->status) + ": " +
                                           base::utf8::excerpt(base::utf8::lossy(response->body)));
  }
  // The optional is engaged at this point: the try block either assigned it or stored a failure
  // that has already been thrown.
  co_return std::move(*response);
}

void warn_ignored_controls(std::string_view message, const std::string& model, const std::string& list) {
  base::diag::warn(kSpeechTarget, message, {{"model", model}, {"fields", list}});
}

// ---- Synthesis routes --------------------------------------------------------------------------

boost::asio::awaitable<SynthesizeResult> synthesize_with_runtime(const SpeechServices& services,
                                                                 const ModelSchema& model, const MlxSource& source,
                                                                 const SynthesizeRequest& request) {
  const auto controls = advanced_tts_controls(request);
  // The test is a case-insensitive substring match on the repo, so "some-org/Qwen3-TTS-small"
  // qualifies. run_mlx_audio_tts applies the same test when it decides whether to pass the
  // reference and instruction flags; keep the two in step.
  const bool qwen3_tts = base::utf8::ascii_lower(source.hf_repo).find("qwen3-tts") != std::string::npos;
  if (!qwen3_tts && !controls.empty()) {
    const std::string list = advanced_controls_text(controls);
    // In strict mode this fails the candidate, and synthesize_speech then tries the next one,
    // which may support the controls. Otherwise the request proceeds with a warning naming the
    // ignored fields.
    if (request.strict_capabilities) {
      throw InferenceError::inference_failed("model " + model.name + " does not support Qwen3-TTS advanced controls " +
                                             list +
                                             "; route to a Qwen3-TTS model or set strict_capabilities = false to degrade");
    }
    warn_ignored_controls(
        "Qwen3-TTS advanced controls set on non-Qwen3-TTS backend \xE2\x80\x94 ignored (set "
        "strict_capabilities=true to error instead)",
        model.name, list);
  }

  // The cache pointer is dereferenced without a check, so services must carry one whenever a
  // runtime-backed model can be chosen.
  auto ensure = ensure_speech_runtime(*services.runtime_cache);
  const SpeechRuntime runtime = co_await std::move(ensure);

  std::pair<fs::path, std::string> produced;
  std::optional<InferenceError> first_error;
  try {
    auto run = run_mlx_audio_tts(runtime, source.hf_repo, model.name, request, *services.clock);
    produced = co_await std::move(run);
  } catch (const InferenceError& e) {
    // The error is kept, not rethrown at once, because co_await is not allowed inside a catch
    // handler and the retry below has to await.
    first_error = e;
  }
  if (first_error) {
    // Only the exact primary Kokoro repo has a fallback, and only while it is enabled. Otherwise
    // the original error leaves unchanged.
    if (source.hf_repo != kKokoroPrimaryRepo || !kokoro_fallback_enabled()) throw *first_error;
    std::optional<InferenceError> second_error;
    try {
      // Runs the same request against the fallback repo. Passing the fallback name makes the
      // result report the model that really produced the audio, not the one selected.
      auto retry = run_mlx_audio_tts(runtime, std::string(kKokoroFallbackRepo), std::string(kKokoroFallbackName),
                                     request, *services.clock);
      produced = co_await std::move(retry);
    } catch (const InferenceError& e) {
      second_error = e;
    }
    // When both attempts fail, the message joins both texts so the first cause is not lost behind
    // the second.
    if (second_error) {
      throw InferenceError::inference_failed(first_error->display() + "; fallback " + std::string(kKokoroFallbackName) +
                                             " also failed: " + second_error->display());
    }
  }

  // The closure holds its own copies of what it needs, because it runs through run_blocking and
  // not in this coroutine's frame. It settles the final output location for the file found in the
  // temporary directory.
  auto copy = [file = produced.first, output_path = request.output_path, format = request.format,
               clock = services.clock] { return resolve_speech_output_path(file, output_path, format, *clock); };
  const fs::path dest = co_await base::run_blocking(std::move(copy));
  co_return SynthesizeResult{dest.string(), audio_mime_type(request.format), produced.second, request.voice};
}

boost::asio::awaitable<SynthesizeResult> synthesize_with_elevenlabs(const SpeechServices& services,
                                                                    const ModelSchema& model,
                                                                    const SynthesizeRequest& request) {
  // This route takes no advanced controls at all, so a non-empty list is either an error or a
  // warning, with no look at the model name.
  const auto controls = advanced_tts_controls(request);
  if (!controls.empty()) {
    const std::string list = advanced_controls_text(controls);
    if (request.strict_capabilities) {
      throw InferenceError::inference_failed("ElevenLabs backend does not support Qwen3-TTS advanced controls " + list +
                                             "; route to a Qwen3-TTS model or set strict_capabilities = false");
    }
    warn_ignored_controls("Qwen3-TTS advanced controls ignored by ElevenLabs backend", model.name, list);
  }

  // The environment and keychain lookup goes through run_blocking since a keychain may be slow to
  // answer. Model and lookup are captured by value.
  auto resolve = [model, keychain = services.keychain] { return resolve_elevenlabs_api_key(model, keychain); };
  const auto [endpoint, api_key] = co_await base::run_blocking(std::move(resolve));
  // The chosen voice, default included, is also returned in the result, so the caller learns which
  // one was used when none was requested.
  const std::string voice = request.voice.value_or(std::string(kDefaultElevenLabsVoice));
  const std::string output_format = elevenlabs_output_format(request.format);

  json::Value body = json::Value::object({{"text", request.text}, {"model_id", model.name}});
  // Left out entirely when no language was given, so no empty or null code is sent.
  if (request.language) body.set("language_code", *request.language);

  http::Request http_request;
  http_request.method = "POST";
  // The voice is caller input and becomes part of the path, so it is encoded: a slash or question
  // mark in it must not alter the route or start the query.
  http_request.url = trim_trailing_slashes(endpoint) + "/v1/text-to-speech/" + encode_path_segment(voice) +
                     "?output_format=" + output_format;
  http_request.headers.add("xi-api-key", api_key);
  http_request.body = http::BytesBody{json::to_string(body), "application/json"};

  auto send = send_elevenlabs(services, std::move(http_request), "TTS");
  http::Response response = co_await std::move(send);

  // ElevenLabs answers flac and m4a requests with WAV bytes: the file and its media type follow
  // the encoding actually received.
  const std::string produced = elevenlabs_produced_format(output_format);
  // Response bytes are moved into the closure, so response.body must not be used after this. The
  // destination is derived from the produced format, not the requested one.
  auto write = [output_path = request.output_path, produced, bytes = std::move(response.body),
                clock = services.clock] {
    const fs::path dest = default_speech_output_path(output_path, produced, *clock);
    // The directory has to exist before the atomic write can place a file in it.
    ensure_parent_dir(dest);
    try {
      base::write_file_atomic(dest, bytes);
    } catch (const base::FileError& e) {
      // File errors are converted because the loop in synthesize_speech catches InferenceError
      // alone; an unconverted error would end the whole request without trying the remaining
      // candidates.
      throw InferenceError::io(std::make_error_code(std::errc::io_error), e.what());
    }
    return dest;
  };
  const fs::path dest = co_await base::run_blocking(std::move(write));
  co_return SynthesizeResult{dest.string(), audio_mime_type(produced), model.name, voice};
}

// ---- Transcription routes ----------------------------------------------------------------------

boost::asio::awaitable<Transcription> transcribe_with_runtime(const SpeechServices& services,
                                                              const ModelSchema& model, const MlxSource& source,
                                                              const TranscribeRequest& request) {
  auto ensure = ensure_speech_runtime(*services.runtime_cache);
  const SpeechRuntime runtime = co_await std::move(ensure);
  // A unique directory per run keeps concurrent transcriptions from reading each other's output.
  // The same path goes to the tool and to the reader below.
  const fs::path result_path = unique_temp_path("stt", *services.clock) / "transcript";

  // This subcommand is given "--output-path" with a hyphen, while tts.generate is given
  // "--output_path" with an underscore. The spellings are not interchangeable between the two
  // argument lists.
  std::vector<std::string> args = {"--model",       source.hf_repo, "--audio", request.audio_path,
                                   "--output-path", result_path.string(), "--format", "json"};
  if (request.language) {
    args.push_back("--language");
    args.push_back(normalize_tts_language(*request.language));
  }
  if (request.prompt) {
    args.push_back("--context");
    args.push_back(*request.prompt);
  }
  // A timestamp request only adds this flag; the last field of the returned Transcription is left
  // empty on this route.
  if (request.timestamps) args.push_back("--verbose");

  auto run = run_speech_subcommand(runtime, "stt.generate", std::move(args));
  const SpeechRunOutput output = co_await std::move(run);

  auto read = [result_path] { return read_speech_result_json(result_path); };
  // The result file is preferred. Standard output is parsed only when the file yields no text, and
  // if neither does, the tool's error output is quoted in the failure.
  std::optional<std::string> text = co_await base::run_blocking(std::move(read));
  if (!text) text = parse_transcript_json(output.stdout_text);
  if (!text) {
    throw InferenceError::inference_failed("mlx-audio transcription returned no text: " +
                                           base::utf8::excerpt(output.stderr_text));
  }
  // The language reported is the one requested, so it stays empty when the caller gave none.
  co_return Transcription{std::move(*text), model.name, request.language, {}};
}

boost::asio::awaitable<Transcription> transcribe_with_whisper(const SpeechServices& services,
                                                              const ModelSchema& model,
                                                              const WhisperCppSource& source,
                                                              const TranscribeRequest& request) {
  if (!services.whisper) throw InferenceError::inference_failed(std::string(kNoWhisperBackend));
  // The closure shares the backend and owns copies of the strings, so they live as long as the
  // job. A missing language is passed as "auto", yet the result below still reports no language.
  auto job = [whisper = services.whisper, name = source.model, language = request.language.value_or("auto"),
              audio = fs::path(request.audio_path)] { return whisper->transcribe_blocking(name, language, audio); };
  std::string text;
  std::optional<std::string> join_failure;
  try {
    auto op = base::run_blocking(std::move(job));
    text = co_await std::move(op);
  } catch (const InferenceError&) {
    throw;
  } catch (const boost::system::system_error&) {
    throw;  // cancellation of the caller
  } catch (const std::exception& e) {
    join_failure = e.what();
  }
  if (join_failure) throw InferenceError::inference_failed("whisper join: " + *join_failure);
  co_return Transcription{std::move(text), model.name, request.language, {}};
}

boost::asio::awaitable<Transcription> transcribe_with_elevenlabs(const SpeechServices& services,
                                                                 const ModelSchema& model,
                                                                 const TranscribeRequest& request) {
  auto resolve = [model, keychain = services.keychain] { return resolve_elevenlabs_api_key(model, keychain); };
  const auto [endpoint, api_key] = co_await base::run_blocking(std::move(resolve));
  const fs::path audio_path(request.audio_path);
  // A path ending in a separator has an empty file name, and a name may hold bytes that are not
  // valid UTF-8. Both cases upload as "audio.wav"; the file read is still the original path.
  std::string upload_name = audio_path.filename().string();
  if (upload_name.empty() || !base::utf8::is_valid(upload_name)) upload_name = "audio.wav";

  // Converts file errors as the synthesis route does, so an unreadable file counts as a failed
  // candidate in transcribe_audio. The whole audio file is loaded into memory.
  auto read = [audio_path] {
    try {
      return base::read_file(audio_path);
    } catch (const base::FileError& e) {
      throw InferenceError::io(std::make_error_code(std::errc::io_error), e.what());
    }
  };
  std::string audio = co_await base::run_blocking(std::move(read));

  http::MultipartBody form;
  form.parts.push_back(http::MultipartPart{"model_id", model.name, std::nullopt, std::nullopt});
  // The audio string is moved into the form, which is itself moved into the request below,
  // avoiding further copies of a possibly large buffer.
  form.parts.push_back(http::MultipartPart{"file", std::move(audio), upload_name, std::nullopt});
  if (request.language) form.parts.push_back(http::MultipartPart{"language_code", *request.language, std::nullopt, std::nullopt});

  http::Request http_request;
  http_request.method = "POST";
  http_request.url = trim_trailing_slashes(endpoint) + "/v1/speech-to-text";
  http_request.headers.add("xi-api-key", api_key);
  http_request.body = std::move(form);

  auto send = send_elevenlabs(services, std::move(http_request), "STT");
  const http::Response response = co_await std::move(send);

  json::Value doc;
  try {
    // Invalid UTF-8 is replaced before parsing, so stray bytes alone do not decide whether the
    // reply is accepted. Parse errors are converted to keep the candidate loop going.
    doc = json::parse(base::utf8::lossy(response.body));
  } catch (const json::Error& e) {
    throw InferenceError::inference_failed(std::string("parse ElevenLabs STT response: ") + e.what());
  }
  // Null covers both an absent field and one that is not a string. An empty string is accepted as
  // a valid, silent transcript.
  const std::string* text = doc["text"].get_string();
  if (text == nullptr) throw InferenceError::inference_failed("ElevenLabs STT response missing text");
  // Unlike the other two transcription routes, this one reports the language named in the reply,
  // not the requested one, and leaves it empty if the reply has none.
  std::optional<std::string> language;
  if (const std::string* code = doc["language_code"].get_string()) language = *code;
  co_return Transcription{*text, model.name, std::move(language), {}};
}

// A proprietary source with another provider name gives false and ends in the "not implemented"
// error of the dispatch loops. The comparison is case-sensitive.
bool is_elevenlabs(const ModelSource& source) {
  const auto* p = std::get_if<ProprietarySource>(&source);
  return p != nullptr && p->provider == "elevenlabs";
}

// An unset selector gives the same text as an empty candidate list. This throw happens before the
// dispatch loops start, so it reaches the caller directly.
std::vector<ModelSchema> select(const SpeechServices& services, ModelCapability capability,
                                const std::optional<std::string>& model) {
  if (!services.select_candidates) throw InferenceError::inference_failed("no models available");
  return services.select_candidates(capability, model);
}

}  // namespace

// Gives a quoted, comma-separated list: the names a and b become ["a", "b"], and no names give [].
// Names are inserted as they are, without escaping.
std::string advanced_controls_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

// Returns the endpoint first and the key second. It checks that the source is proprietary with an
// environment-variable key, but not the provider name; the dispatch loops have tested that with
// is_elevenlabs before coming here.
std::pair<std::string, std::string> resolve_elevenlabs_api_key(const ModelSchema& model, const SecretLookup& keychain) {
  const auto* source = std::get_if<ProprietarySource>(&model.source);
  const auto* auth = source != nullptr ? std::get_if<ApiKeyEnv>(&source->auth) : nullptr;
  if (auth == nullptr) throw InferenceError::inference_failed("model " + model.id + " is not an ElevenLabs proprietary model");
  std::optional<std::string> key;
  // The environment takes precedence. A variable set to an empty string counts as unset, so the
  // keychain still gets its turn; an empty lookup function is skipped.
  if (const char* value = std::getenv(auth->env_var.c_str()); value != nullptr && *value != '\0') key = value;
  if (!key && keychain) key = keychain(auth->env_var);
  if (!key) {
    throw InferenceError::inference_failed("missing API key " + auth->env_var +
                                           "; set the environment variable or store it with `kiv secrets put " +
                                           auth->env_var + "`");
  }
  return {source->endpoint, std::move(*key)};
}

// All arguments but the clock are taken by value, so the coroutine owns them across suspension.
// The clock is a reference and must still be alive when the awaitable is started.
boost::asio::awaitable<std::pair<fs::path, std::string>> run_mlx_audio_tts(SpeechRuntime runtime, std::string model_repo,
                                                                          std::string model_name,
                                                                          SynthesizeRequest request,
                                                                          const base::Clock& clock) {
  const fs::path out_dir = unique_temp_path("tts", clock);
  const std::string repo_lower = base::utf8::ascii_lower(model_repo);
  const bool kokoro = repo_lower.find("kokoro") != std::string::npos;
  const bool qwen3_tts = repo_lower.find("qwen3-tts") != std::string::npos;

  std::vector<std::string> args = {"--model", model_repo, "--text", request.text, "--output_path", out_dir.string()};
  if (request.voice) {
    args.push_back("--voice");
    args.push_back(*request.voice);
  }
  if (request.speed) {
    args.push_back("--speed");
    args.push_back(speed_text(*request.speed));
  }
  // Kokoro is given a language code even when the request names none, using a default; other
  // models get the flag only for an explicit language, in normalized form.
  if (kokoro) {
    args.push_back("--lang_code");
    args.push_back(speech_language_or_default(request.language));
  } else if (request.language) {
    args.push_back("--lang_code");
    args.push_back(normalize_tts_language(*request.language));
  }
  // Voice-cloning and instruction flags go to Qwen3-TTS repos alone. For other repos the fields
  // are left out even if set.
  if (qwen3_tts) {
    if (request.reference_audio_path) {
      args.push_back("--ref_audio");
      args.push_back(*request.reference_audio_path);
    }
    if (request.reference_text) {
      args.push_back("--ref_text");
      args.push_back(*request.reference_text);
    }
    if (request.voice_instruction) {
      args.push_back("--instruct");
      args.push_back(*request.voice_instruction);
    }
  }

  std::vector<std::pair<std::string, std::string>> env;
  // The extra variables are set for Kokoro only; other models run with an empty list here.
  if (kokoro) env = {{"MLX_DEVICE", kokoro_device()}, {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}};
  auto run = run_speech_subcommand_with_env(std::move(runtime), "tts.generate", std::move(args), std::move(env));
  const SpeechRunOutput output = co_await std::move(run);

  // The tool is told a directory, not a file name, so the audio has to be searched for afterwards.
  // Finding none is treated as failure, with the tool's error output as the explanation.
  auto audio = find_synthesized_audio(out_dir);
  if (!audio) {
    throw InferenceError::inference_failed("mlx-audio synthesis produced no audio file: " +
                                           base::utf8::excerpt(output.stderr_text) +
                                           (kokoro ? std::string(kKokoroGpuHint) : std::string()));
  }
  co_return std::make_pair(std::move(*audio), std::move(model_name));
}

boost::asio::awaitable<SynthesizeResult> synthesize_speech(const SpeechServices& services, SynthesizeRequest request) {
  // Services and model name are copied into the closure because selection runs off the worker
  // threads.
  auto choose = [services, model = request.model] { return select(services, ModelCapability::text_to_speech, model); };
  const std::vector<ModelSchema> candidates = co_await base::run_off_workers(std::move(choose));
  std::optional<InferenceError> last;
  // Candidates are tried in the order the selector gave, and the first success returns. The
  // request is passed by const reference so each attempt sees it unchanged.
  for (const ModelSchema& model : candidates) {
    try {
      if (const auto* mlx = std::get_if<MlxSource>(&model.source)) {
        auto route = synthesize_with_runtime(services, model, *mlx, request);
        co_return co_await std::move(route);
      }
      // This source always fails in this branch, which simply moves the loop to the next
      // candidate.
      if (std::holds_alternative<WindowsSpeechSource>(model.source)) {
        throw InferenceError::inference_failed("Windows OS TTS is only available on Windows");
      }
      if (is_elevenlabs(model.source)) {
        auto route = synthesize_with_elevenlabs(services, model, request);
        co_return co_await std::move(route);
      }
      throw InferenceError::inference_failed("text-to-speech not implemented for model source: " + model.id);
    } catch (const InferenceError& e) {
      // Only the latest failure is kept. With three failing candidates the caller sees the third
      // error. Exceptions of other types, such as a cancellation, are not caught and stop the
      // loop.
      last = e;
    }
  }
  if (last) throw *last;
  // Reached when the candidate list was empty, since a failed candidate would have set the error
  // thrown above.
  throw InferenceError::inference_failed("no models available");
}

boost::asio::awaitable<Transcription> transcribe_audio(const SpeechServices& services, TranscribeRequest request) {
  auto choose = [services, model = request.model] { return select(services, ModelCapability::speech_to_text, model); };
  const std::vector<ModelSchema> candidates = co_await base::run_off_workers(std::move(choose));
  std::optional<InferenceError> last;
  // Same policy as synthesis: first success wins, an InferenceError moves on, anything else
  // propagates. A failed candidate may therefore have already sent the audio to its service before
  // the next one runs.
  for (const ModelSchema& model : candidates) {
    try {
      if (const auto* mlx = std::get_if<MlxSource>(&model.source)) {
        auto route = transcribe_with_runtime(services, model, *mlx, request);
        co_return co_await std::move(route);
      }
      if (const auto* whisper = std::get_if<WhisperCppSource>(&model.source)) {
        auto route = transcribe_with_whisper(services, model, *whisper, request);
        co_return co_await std::move(route);
      }
      if (is_elevenlabs(model.source)) {
        auto route = transcribe_with_elevenlabs(services, model, request);
        co_return co_await std::move(route);
      }
      throw InferenceError::inference_failed("speech-to-text not implemented for model source: " + model.id);
    } catch (const InferenceError& e) {
      last = e;
    }
  }
  if (last) throw *last;
  throw InferenceError::inference_failed("no models available");
}

namespace {

}  // namespace

// Both parameters are references used after the coroutine starts, so the caller must keep them
// alive until it finishes. Decoding comes first, so malformed parameters fail before any model is
// selected.
boost::asio::awaitable<json::Value> dispatch_synthesize(const SpeechServices& services, const json::Value& params) {
  SynthesizeRequest request = decode_params<SynthesizeRequest>(params);
  auto run = synthesize_speech(services, std::move(request));
  const SynthesizeResult result = co_await std::move(run);
  co_return json::to_value(result);
}

// Mirrors dispatch_synthesize for transcription, with the same lifetime rule for its reference
// parameters.
boost::asio::awaitable<json::Value> dispatch_transcribe(const SpeechServices& services, const json::Value& params) {
  TranscribeRequest request = decode_params<TranscribeRequest>(params);
  auto run = transcribe_audio(services, std::move(request));
  const Transcription result = co_await std::move(run);
  co_return json::to_value(result);
}

}  // namespace kiv::inference
