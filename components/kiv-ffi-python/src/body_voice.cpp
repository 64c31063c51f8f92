// The voice functions: speaker enrollment (decoding and embedding on RUNTIME's blocking pool with
// the interpreter lock released), the enrollment listing and removal, the stream registries, the
// process-wide voice sessions and the provider table. The registry is taken (built on first use)
// before the lock is released. Failures are RuntimeError with the bridge's text; the two
// functions that only the daemon serves raise their fixed texts after their arguments are checked.
#include "bodies.hpp"
#include "kiv/ffi_common/voice.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/voice/providers_info.hpp"

namespace kiv::ffi_python::body {

Output transcribe_stream(Text<"session_id">, Text<"audio_source_json">, OptionalText<"options_json">) {
  throw runtime_error(ffi_common::transcribe_stream_unavailable_text());
}

Output transcribe_stream_stop(Text<"session_id"> session_id) {
  auto registry = voice_session_registry();
  BlockingBridge waiter;
  return unwrap(ffi_common::transcribe_stream_stop_json(waiter, std::move(registry), std::move(*session_id)));
}

Output transcribe_stream_push(Text<"session_id"> session_id, Bytes<"pcm_frame"> pcm_frame) {
  auto registry = voice_session_registry();
  BlockingBridge waiter;
  return unwrap(ffi_common::transcribe_stream_push_json(waiter, std::move(registry), std::move(*session_id),
                                                        std::move(*pcm_frame)));
}

Output tts_stream_start(Text<"stream_id">, Text<"text">, OptionalText<"options_json">) {
  throw runtime_error(ffi_common::tts_stream_start_unavailable_text());
}

Output tts_stream_cancel(Text<"stream_id"> stream_id) { return ffi_common::tts_stream_cancel_json(*stream_id); }

Output list_tts_streams() { return ffi_common::list_tts_streams_json(); }

Output list_voice_sessions() { return ffi_common::list_voice_sessions_json(voice_session_registry()); }

Output list_voice_providers() { return kiv::voice::voice_providers_json(); }

Output enroll_speaker(Text<"label"> label, Text<"audio_json"> audio_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::enroll_speaker_json(waiter, std::move(*label), *audio_json));
}

Output list_enrollments() { return unwrap(ffi_common::list_enrollments_json()); }

Output remove_enrollment(Text<"label"> label) { return unwrap(ffi_common::remove_enrollment_json(*label)); }

}  // namespace kiv::ffi_python::body
