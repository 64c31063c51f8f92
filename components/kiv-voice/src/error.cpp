/*
 * Turns a voice error into one line of text by putting a prefix chosen by its kind before the
 * message; the two listener kinds have fixed texts and leave the message out.
 */
#include "kiv/voice/error.hpp"

namespace kiv::voice {

std::string VoiceError::display() const {
  switch (kind) {
    case VoiceErrorKind::audio_device: return "audio device error: " + message;
    case VoiceErrorKind::audio_capture: return "audio capture error: " + message;
    case VoiceErrorKind::audio_playback: return "audio playback error: " + message;
    case VoiceErrorKind::stt_provider: return "STT provider error: " + message;
    case VoiceErrorKind::tts_provider: return "TTS provider error: " + message;
    case VoiceErrorKind::config: return "configuration error: " + message;
    case VoiceErrorKind::listener_already_running: return "voice listener already running";
    case VoiceErrorKind::listener_not_running: return "voice listener not running";
    case VoiceErrorKind::io: return "io error: " + message;
  }
  // Reached only when kind holds none of the values listed above.
  return message;
}

}  // namespace kiv::voice
