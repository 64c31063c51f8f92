#pragma once
// The voice family: speaker enrollment, the enrollment listing and removal, the speech-stream
// and transcription-stream registries, voice sessions and the provider table.
//
// Answers are compact JSON objects with their members in byte order; failures are runtime
// errors with the texts below. Enrollment decodes and embeds on the blocking pool of the
// waiter's runtime ("invalid audio JSON: {}" when the audio description cannot be read, "blocking
// task: {}" when the pool task did not finish, then the texts of enroll_speaker_blocking). The
// push and stop bridges wait for the session's queue and its stop on the waiter.
//
// The two stream registries are process-wide, built empty on first use (once, also under
// concurrent first calls) and never dropped; nothing in this system adds to them. The voice
// session registry is the caller's (the Python layer builds one beside its runtime). All
// functions are safe from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/inference/records/speech_records.hpp"
#include "kiv/voice/concurrent_map.hpp"
#include "kiv/voice/session.hpp"

namespace kiv::ffi_common {

// Stream id to the cancellation of the task that makes that stream's speech.
using TtsStreamRegistry = voice::ConcurrentMap<base::CancellationToken>;
TtsStreamRegistry& tts_stream_registry();

// A live transcription stream: its source kind ("pcm_push" for sessions fed frame by frame) and
// the sending end of the bounded queue its transcription task reads.
struct TranscribeStream {
  std::string source_kind;
  base::Sender<std::vector<std::uint8_t>> frames;
};
using TranscribeStreamRegistry = voice::ConcurrentMap<TranscribeStream>;
TranscribeStreamRegistry& transcribe_stream_registry();

// {"enrollments": [{"label","model_id","path"}]}, sorted by label; or the VoiceError's text.
BridgeResult list_enrollments_json();
// {"label","removed": true}, also when there was no file; or the VoiceError's text.
BridgeResult remove_enrollment_json(std::string_view label);
// {"streams": [ids]} / {"sessions": [ids]}, in the maps' order.
std::string list_tts_streams_json();
std::string list_voice_sessions_json(std::shared_ptr<voice::VoiceSessionRegistry> registry);

// The blocking-pool work of an enrollment: base64 PCM ("invalid pcm data_b64: {}", "pcm bytes
// length must be even (16-bit samples)") or a WAV file, embedded ("enroll: {}" with the
// VoiceError's text) and saved (the VoiceError's text alone); {"label","model_id","path"}.
BridgeResult enroll_speaker_blocking(std::string label, inference::EnrollAudioSpec audio);

BridgeResult enroll_speaker_json(Waiter& waiter, std::string label, std::string_view audio_json);
// {"cancelled","stream_id"}: whether a stream of that id was found and asked to stop. Never fails.
std::string tts_stream_cancel_json(std::string_view stream_id);
// Queues one frame, unchanged, for the session's transcription, waiting while the queue is full:
// "unknown session_id '{}'", "session '{}' is not a pcm_push session (push only works for sources
// of kind 'pcm_push')", "push failed: voice listener not running"; {"accepted": true}.
BridgeResult transcribe_stream_push_json(Waiter& waiter, std::shared_ptr<voice::VoiceSessionRegistry> registry,
                                         std::string session_id, std::vector<std::uint8_t> frame);
// Closes the session's stream and stops the session: "session stop error: {}";
// {"session_id","stopped": true}.
BridgeResult transcribe_stream_stop_json(Waiter& waiter, std::shared_ptr<voice::VoiceSessionRegistry> registry,
                                         std::string session_id);

// The fixed texts of the two functions that only the daemon's connection can serve.
std::string transcribe_stream_unavailable_text();
std::string tts_stream_start_unavailable_text();

}  // namespace kiv::ffi_common
