#pragma once
// VoiceError: the one error of every voice operation, and VoiceResult<T>, a value or that error.
//
// Nine kinds with fixed display texts (display()):
//   audio_device       "audio device error: {}"
//   audio_capture      "audio capture error: {}"
//   audio_playback     "audio playback error: {}"
//   stt_provider       "STT provider error: {}"
//   tts_provider       "TTS provider error: {}"
//   config             "configuration error: {}"
//   listener_already_running  "voice listener already running"
//   listener_not_running      "voice listener not running"
//   io                 "io error: {}" (the file-system error's own text)
// Plain value types: safe to copy and move between threads.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "kiv/base/expected.hpp"

namespace kiv::voice {

enum class VoiceErrorKind : std::uint8_t {
  audio_device,
  audio_capture,
  audio_playback,
  stt_provider,
  tts_provider,
  config,
  listener_already_running,
  listener_not_running,
  io,
};

struct VoiceError {
  VoiceErrorKind kind = VoiceErrorKind::config;
  std::string message;  // the payload; empty for the two listener kinds

  static VoiceError config(std::string text) { return {VoiceErrorKind::config, std::move(text)}; }
  static VoiceError io(std::string text) { return {VoiceErrorKind::io, std::move(text)}; }
  static VoiceError stt_provider(std::string text) { return {VoiceErrorKind::stt_provider, std::move(text)}; }
  static VoiceError listener_not_running() { return {VoiceErrorKind::listener_not_running, {}}; }

  std::string display() const;
  bool operator==(const VoiceError&) const = default;
};

// A value of type T or a VoiceError.
template <class T>
using VoiceResult = base::Expected<T, VoiceError>;

// Success, or the error of an operation that yields nothing.
using VoiceStatus = VoiceResult<std::monostate>;
inline VoiceStatus voice_ok() { return std::monostate{}; }

}  // namespace kiv::voice
