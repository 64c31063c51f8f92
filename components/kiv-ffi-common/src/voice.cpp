/*
 * Serves speaker enrollment, text-to-speech stream cancelling and pushed-audio transcription to a
 * bridge caller, answering in JSON. Enrollment decodes or reads audio on the blocking pool and
 * saves the result as a file, which the list and remove functions work on. A pushed stream is
 * known in two places: the session registry passed in by the caller, and a registry here that
 * holds the sending end of its frame queue. Push needs both entries, and stop removes the local
 * one before it ends the session.
 */
#include "kiv/ffi_common/voice.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kiv/base/fork.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/daemon_client/settings.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"
#include "kiv/voice/embedding.hpp"
#include "kiv/voice/enrollment_store.hpp"

namespace kiv::ffi_common {

namespace {

using kiv::json::Value;

// Gives an object with one member holding the ids in the order received; no ids give an empty
// array, not a missing member.
std::string ids_object(std::string_view member, const std::vector<std::string>& ids) {
  kiv::json::Array items;
  items.reserve(ids.size());
  for (const std::string& id : ids) items.emplace_back(id);
  return kiv::json::to_string(Value::object({{std::string(member), Value(std::move(items))}}));
}

// Signed 16-bit samples, low byte first.
std::vector<std::int16_t> le16_samples(std::string_view bytes) {
  // The division rounds down, so an odd last byte would be left out. The caller rejects odd
  // lengths first.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, which would
    // spoil the upper half when the two are joined.
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    // Bytes 0x34 0x12 give 0x1234, which is 4660, and 0xFF 0xFF give 0xFFFF, which becomes -1 as a
    // signed sample.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// Turns what the pool throws into bridge errors, keeping a cancelled task apart from one that
// failed with an exception.
boost::asio::awaitable<BridgeResult> enroll_on_pool(std::string label, inference::EnrollAudioSpec audio) {
  auto work = [label = std::move(label), audio = std::move(audio)]() mutable {
    return enroll_speaker_blocking(std::move(label), std::move(audio));
  };
  std::optional<BridgeResult> out;
  try {
    out.emplace(co_await base::run_blocking(std::move(work)));
  } catch (const boost::system::system_error& e) {
    // Only operation_aborted means cancelled. Any other system_error leaves the coroutine as an
    // exception, because a throw from one handler is not caught by the next handler of the same
    // try.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    out.emplace(runtime_error("blocking task: task was cancelled"));
  } catch (const std::exception& e) {
    out.emplace(runtime_error(std::string("blocking task: task panicked with message \"") + e.what() + "\""));
  }
  co_return std::move(*out);
}

// Waits until the queue takes the frame or the receiving side is gone. Session id and frame are
// held by value, so they live in the coroutine across that wait.
boost::asio::awaitable<BridgeResult> push_frame(std::shared_ptr<voice::VoiceSessionRegistry> registry,
                                                std::string session_id, std::vector<std::uint8_t> frame) {
  // Asked first, so an id that names no session gets its own message instead of being called the
  // wrong kind of session.
  if (!registry->contains(session_id)) co_return runtime_error("unknown session_id '" + std::string(base::utf8::message_excerpt(session_id)) + "'" +
                                                       base::utf8::excerpt_note(session_id));
  std::optional<TranscribeStream> stream = transcribe_stream_registry().find(session_id);
  // Covers both a session without an entry in the stream registry and one whose source is of
  // another kind.
  if (!stream || stream->source_kind != "pcm_push") {
    co_return runtime_error("session '" + std::string(base::utf8::message_excerpt(session_id)) + "'" + base::utf8::excerpt_note(session_id) +
                            " is not a pcm_push session (push only works for sources of kind 'pcm_push')");
  }
  // A second sending end of our own; the registry's entry is left alone during the wait.
  base::Sender<std::vector<std::uint8_t>> sender = std::move(stream->frames);
  // Lets go of the rest of the looked-up entry before suspending, so only the sending end is held
  // while waiting.
  stream.reset();
  auto sending = sender.send(std::move(frame));
  const bool sent = co_await std::move(sending);
  // A false result means that the frame was not accepted, and it is reported as the listener not
  // running.
  if (!sent) co_return runtime_error("push failed: " + voice::VoiceError::listener_not_running().display());
  co_return kiv::json::to_string(Value::object({{"accepted", true}}));
}

boost::asio::awaitable<BridgeResult> stop_stream(std::shared_ptr<voice::VoiceSessionRegistry> registry,
                                                 std::string session_id) {
  // Dropping the registry's sending end closes the queue once no push holds another.
  transcribe_stream_registry().remove(session_id);
  auto stop = registry->stop_session(session_id);
  const voice::VoiceStatus stopped = co_await std::move(stop);
  // The stream entry is already gone at this point, so pushes for this id are refused even when
  // the stop fails.
  if (!stopped) co_return runtime_error("session stop error: " + stopped.error().display());
  co_return kiv::json::to_string(Value::object({{"session_id", session_id}, {"stopped", true}}));
}

}  // namespace

// The registries are never destroyed: streams may still be served while the process exits. One
// per process: the streams of a parent are not a child of fork()'s.
TtsStreamRegistry& tts_stream_registry() {
  static constinit base::PerProcess<TtsStreamRegistry> registry;
  return registry.get([] { return TtsStreamRegistry{}; });
}

// Shared by push_frame, which looks a session up for its source kind and sending end, and
// stop_stream, which removes it.
TranscribeStreamRegistry& transcribe_stream_registry() {
  static constinit base::PerProcess<TranscribeStreamRegistry> registry;
  return registry.get([] { return TranscribeStreamRegistry{}; });
}

BridgeResult list_enrollments_json() {
  auto listed = voice::list_enrollment_summaries();
  if (!listed) return runtime_error(listed.error().display());
  kiv::json::Array rows;
  for (const voice::EnrollmentSummary& s : listed.value()) {
    // A path need not be valid UTF-8 but JSON text must be, so lossy conversion is used; the shown
    // path may then differ from the real one.
    rows.push_back(Value::object(
        {{"label", s.label}, {"model_id", s.model}, {"path", base::utf8::lossy(s.path.native())}}));
  }
  return kiv::json::to_string(Value::object({{"enrollments", Value(std::move(rows))}}));
}

BridgeResult remove_enrollment_json(std::string_view label) {
  const voice::VoiceStatus removed = voice::remove_enrollment_file(label);
  if (!removed) return runtime_error(removed.error().display());
  return kiv::json::to_string(Value::object({{"label", label}, {"removed", true}}));
}

std::string list_tts_streams_json() { return ids_object("streams", tts_stream_registry().keys()); }

std::string list_voice_sessions_json(std::shared_ptr<voice::VoiceSessionRegistry> registry) {
  return ids_object("sessions", registry->list_sessions());
}

// Does its work on the calling thread, so it belongs on the blocking pool, where enroll_on_pool
// runs it. The file is written only after an enrollment was made, so a failure in the audio leaves
// nothing saved.
BridgeResult enroll_speaker_blocking(std::string label, inference::EnrollAudioSpec audio) {
  // A starting value only, since the type needs one; both branches below assign a real result or
  // return.
  voice::VoiceResult<voice::Enrollment> enrolled = voice::VoiceError::config({});
  if (const auto* pcm = std::get_if<inference::PcmAudio>(&audio)) {
    std::string bytes;
    std::string message;
    if (!kiv::json::try_base64_decode(pcm->data_b64, bytes, &message)) {
      return runtime_error("invalid pcm data_b64: " + message);
    }
    // Five bytes would be two samples and a stray half, so the input is refused; six bytes give
    // three samples.
    if (bytes.size() % 2 != 0) return runtime_error("pcm bytes length must be even (16-bit samples)");
    const std::vector<std::int16_t> samples = le16_samples(bytes);
    bytes = std::string();
    enrolled = voice::enroll_from_pcm(std::move(label), samples, pcm->sample_rate, pcm->channels);
  } else {
    // Whatever is not PCM is taken to be a WAV path. A third kind of audio would make std::get
    // throw here and needs a branch of its own.
    enrolled = voice::enroll_from_wav(std::move(label), std::get<inference::WavAudio>(audio).path);
  }
  if (!enrolled) return runtime_error("enroll: " + enrolled.error().display());
  const voice::Enrollment& enrollment = enrolled.value();
  auto saved = voice::save_enrollment(enrollment);
  if (!saved) return runtime_error(saved.error().display());
  return kiv::json::to_string(Value::object({{"label", enrollment.label},
                                             {"model_id", enrollment.embedding.model},
                                             {"path", base::utf8::lossy(saved.value().native())}}));
}

// The audio description is parsed before anything is queued, so malformed JSON fails at once
// without using the pool.
BridgeResult enroll_speaker_json(Waiter& waiter, std::string label, std::string_view audio_json) {
  inference::EnrollAudioSpec audio;
  try {
    audio = inference::parse_enroll_audio_spec(audio_json);
  } catch (const kiv::json::Error& e) {
    return runtime_error(std::string("invalid audio JSON: ") + e.what());
  }
  return block_on(waiter, enroll_on_pool(std::move(label), std::move(audio)));
}

std::string tts_stream_cancel_json(std::string_view stream_id) {
  // Removing the entry and taking its token is one step, so of two cancels for one id the second
  // finds nothing. It then answers cancelled false, as for an unknown id, and not with an error.
  std::optional<base::CancellationToken> stream = tts_stream_registry().remove(stream_id);
  if (stream) stream->cancel();  // not waited for
  return kiv::json::to_string(Value::object({{"cancelled", stream.has_value()}, {"stream_id", stream_id}}));
}

// Registry, id and frame are moved into the coroutine, which owns them while the waiter waits.
BridgeResult transcribe_stream_push_json(Waiter& waiter, std::shared_ptr<voice::VoiceSessionRegistry> registry,
                                         std::string session_id, std::vector<std::uint8_t> frame) {
  return block_on(waiter, push_frame(std::move(registry), std::move(session_id), std::move(frame)));
}

BridgeResult transcribe_stream_stop_json(Waiter& waiter, std::shared_ptr<voice::VoiceSessionRegistry> registry,
                                         std::string session_id) {
  return block_on(waiter, stop_stream(std::move(registry), std::move(session_id)));
}

// The address is the built-in default, so the text names that one even if the daemon listens
// elsewhere.
std::string transcribe_stream_unavailable_text() {
  return "transcribe_stream is in-process by design and not available in Daemon mode. For streaming transcription "
         "from the daemon, connect to " +
         std::string(daemon_client::kDefaultDaemonUrl) +
         "/ directly. Set KIV_FFI_MODE=embedded on this process to use the FFI streaming callback.";
}

std::string tts_stream_start_unavailable_text() {
  return "tts_stream_start is not exposed in the Python bindings — connect to the daemon's WebSocket (" +
         std::string(daemon_client::kDefaultDaemonUrl) +
         "/ by default) and use voice.tts_stream.start to receive voice.event notifications carrying "
         "type=tts_chunk. See docs/websocket-protocol.md.";
}

}  // namespace kiv::ffi_common
