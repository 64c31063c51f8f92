/*
 * Describes the speech providers from one fixed table, as a list of structs or as JSON text.
 * voice_providers copies the table row by row, and voice_providers_json builds on that list, so a
 * row added to the table appears in both, in table order.
 */
#include "kiv/voice/providers_info.hpp"

#include "kiv/json/value.hpp"

namespace kiv::voice {

namespace {

struct Row {
  const char* id;
  VoiceProviderKind kind;
  // A constant of the table: nothing is probed at run time, so true does not mean that a key,
  // model or server is present.
  bool available;
  const char* description;
};

// An id alone is not unique. "elevenlabs" and "apple_speech" each appear once for stt and once for
// tts, so a lookup needs the id and the kind.
constexpr Row kProviders[] = {
    {"elevenlabs", VoiceProviderKind::stt, true, "ElevenLabs Scribe cloud STT (requires API key)"},
    {"whisper_cpp", VoiceProviderKind::stt, true,
     "In-process Whisper via whisper.cpp (Metal on Apple Silicon, CPU elsewhere); model file downloaded on first use"},
    {"parakeet", VoiceProviderKind::stt, true, "NVIDIA Parakeet TDT via ONNX Runtime"},
    {"apple_speech", VoiceProviderKind::stt, true,
     "macOS SFSpeechRecognizer \u2014 on-device, free, multilingual, no model download (macOS 10.15+); host must "
     "call requestAuthorization at startup"},
    {"elevenlabs", VoiceProviderKind::tts, true, "ElevenLabs cloud TTS (requires API key)"},
    {"local", VoiceProviderKind::tts, true,
     "OpenAI-compatible /v1/audio/speech HTTP client (e.g. mlx-audio, Piper) \u2014 requires a separate server"},
    {"kokoro", VoiceProviderKind::tts, false,
     "In-process Kokoro-82M TTS via MLX/Metal \u2014 Apple Silicon macOS only; model downloaded on first use"},
    {"apple_speech", VoiceProviderKind::tts, true,
     "macOS AVSpeechSynthesizer \u2014 built-in, no model download, no MLX dependency (macOS 10.14+)"},
};

}  // namespace

// Everything other than stt is named "tts", so a further kind would need its own case here.
std::string_view kind_name(VoiceProviderKind kind) { return kind == VoiceProviderKind::stt ? "stt" : "tts"; }

std::vector<VoiceProviderInfo> voice_providers() {
  std::vector<VoiceProviderInfo> out;
  out.reserve(std::size(kProviders));
  for (const Row& row : kProviders) out.push_back({row.id, row.kind, row.available, row.description});
  return out;
}

// Compact JSON with a fixed key order; the first object begins
// {"id":"elevenlabs","kind":"stt","available":true. Text values go through append_quoted, while
// the keys are literals.
std::string voice_providers_json() {
  std::string out = "[";
  bool first = true;
  for (const VoiceProviderInfo& p : voice_providers()) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    kiv::json::append_quoted(out, p.id);
    out += ",\"kind\":";
    kiv::json::append_quoted(out, kind_name(p.kind));
    out += p.available ? ",\"available\":true" : ",\"available\":false";
    out += ",\"description\":";
    kiv::json::append_quoted(out, p.description);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace kiv::voice
