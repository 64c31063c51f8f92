// The speech runners: `synthesize_speech` (text to an audio file) and `transcribe_audio` (an audio
// file to text), and the "synthesize" and "transcribe" branches of the service dispatcher.
//
// Each runner asks the candidate selector for the models of its capability and tries them in
// order until one succeeds; when all fail, the last candidate's error is returned. Routes by the
// candidate's source:
//   mlx                          the managed speech runtime's program (mlx_audio.tts/stt.generate)
//   whisper_cpp (transcription)  the attached in-process whisper backend, on the blocking pool
//   proprietary "elevenlabs"     the ElevenLabs text-to-speech / speech-to-text API
//   windows_speech (synthesis)   refused: "Windows OS TTS is only available on Windows"
//   anything else                "text-to-speech not implemented for model source: {id}" /
//                                "speech-to-text not implemented for model source: {id}"
//
// The ElevenLabs voice is percent-encoded into its URL path segment, and a synthesis names its
// default file and media type after the encoding ElevenLabs actually produces (mp3, pcm or wav).
//
// Errors are InferenceError; a candidate selector's error is returned unchanged before any
// candidate is tried. Scratch directories of the program runs stay in the temporary directory.
//
// Threads: the runners are coroutines for the async runtime; `SpeechServices` is shared read-only
// between concurrent calls (its runtime cache has its own lock). A `WhisperTranscriber` is called
// from blocking-pool threads, possibly several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/http/client.hpp"
#include "kiv/inference/records/speech_records.hpp"
#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/inference/remote/endpoints.hpp"
#include "kiv/inference/runner/speech_runtime.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

// The in-process whisper backend, implemented by the speech subsystem and attached to the service.
class WhisperTranscriber {
 public:
  virtual ~WhisperTranscriber() = default;
  // Blocking: loads the whisper model `model` (fetching its file when missing) and transcribes the
  // audio file with `language` (a language code or "auto"). Returns the transcript or throws
  // InferenceError ("whisper load: {}", "whisper transcribe: {}").
  virtual std::string transcribe_blocking(const std::string& model, const std::string& language,
                                          const std::filesystem::path& audio_path) = 0;
  // Whether the file of the whisper model `model` is present (nothing is created or fetched).
  virtual bool model_file_exists(const std::string& model) const = 0;
};

// The candidate models of a capability, for an optional requested model: the named model alone,
// or the registered models with the capability in their order of preference. Never empty; throws
// InferenceError (model not found, missing capability, none registered).
using SpeechCandidateSelector =
    std::function<std::vector<ModelSchema>(ModelCapability capability, const std::optional<std::string>& model)>;

// A text-secret lookup by name (the keychain), consulted after the environment.
using SecretLookup = std::function<std::optional<std::string>(const std::string& name)>;

// What the speech runners use of the inference service.
struct SpeechServices {
  SpeechCandidateSelector select_candidates;
  std::shared_ptr<SpeechRuntimeCache> runtime_cache = std::make_shared<SpeechRuntimeCache>();
  // The HTTP client (the inference service sets its remote client); when not set, a web client
  // is built for the call.
  std::optional<http::Client> http_client;
  std::optional<TlsTrustWarning> tls_warning;
  // Null when no in-process whisper backend is attached.
  std::shared_ptr<WhisperTranscriber> whisper;
  // Null: API keys come from the environment only.
  SecretLookup keychain;
  const base::Clock* clock = &base::real_clock();
  // The largest ElevenLabs answer read (after decompression); a longer one fails the call. The
  // inference service sets its provider routes' cap (`RemoteSettings::max_response_bytes`).
  std::uint64_t max_response_bytes = 64ull << 20;
};

inline constexpr std::string_view kDefaultElevenLabsVoice = "JBFqnCBsd6RMkjVDRZzb";
inline constexpr std::string_view kKokoroPrimaryRepo = "mlx-community/Kokoro-82M-6bit";
inline constexpr std::string_view kKokoroFallbackRepo = "mlx-community/Kokoro-82M-bf16";
inline constexpr std::string_view kKokoroFallbackName = "Kokoro-82M-bf16";
// The text of a whisper candidate when no in-process whisper backend is attached.
inline constexpr std::string_view kNoWhisperBackend =
    "in-process whisper transcription is unavailable: no whisper backend is attached";

// ["a", "b"]: each name in double quotes, separated by ", ".
std::string advanced_controls_text(const std::vector<std::string>& names);

// The (endpoint, API key) of an ElevenLabs model: a proprietary source with API-key authentication,
// the key from the named environment variable, then `keychain`. Throws inference-failed "model {}
// is not an ElevenLabs proprietary model" / "missing API key {}; set the environment variable or
// store it with `kiv secrets put {}`".
std::pair<std::string, std::string> resolve_elevenlabs_api_key(const ModelSchema& model,
                                                               const SecretLookup& keychain = {});

// Runs the runtime's text-to-speech program for `model_repo` and returns (produced audio file,
// model_name). Throws InferenceError.
boost::asio::awaitable<std::pair<std::filesystem::path, std::string>> run_mlx_audio_tts(
    SpeechRuntime runtime, std::string model_repo, std::string model_name, SynthesizeRequest request,
    const base::Clock& clock = base::real_clock());

boost::asio::awaitable<SynthesizeResult> synthesize_speech(const SpeechServices& services,
                                                           SynthesizeRequest request);
boost::asio::awaitable<Transcription> transcribe_audio(const SpeechServices& services, TranscribeRequest request);

// The dispatcher branches: decode the parameters ("bad params: {}"), run the runner, answer with
// the result record as JSON. Errors of the runner pass through.
boost::asio::awaitable<json::Value> dispatch_synthesize(const SpeechServices& services, const json::Value& params);
boost::asio::awaitable<json::Value> dispatch_transcribe(const SpeechServices& services, const json::Value& params);

}  // namespace kiv::inference
