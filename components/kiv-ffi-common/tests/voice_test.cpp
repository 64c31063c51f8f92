// The voice bridges: enrollment through the blocking pool, the enrollment listing and removal,
// the stream registries, and a pcm_push session driven through push (with a full queue) and stop.
#include "kiv/ffi_common/voice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kiv/base/runtime.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/voice/enrollment_store.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace voice_test {

namespace fs = std::filesystem;

using RuntimeWaiter = test_support::RuntimeWaiter<>;

// Gives the answer, or the error text behind "ERR ", so the tables below can hold expected answers
// and refusals in the same form.
std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }

// Base64 of 16-bit little-endian samples.
std::string pcm_b64(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (std::int16_t s : samples) {
    // The sample is made unsigned before it is split, so the shift below works on the plain bit
    // pattern. For example, -8000 is 0xE0C0 and is written as the bytes C0, E0.
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
  }
  return kiv::json::base64_encode(bytes);
}

// Joins the text without escaping or checking anything, which lets the refusal cases pass broken
// base64 or zero channels straight through to the bridge.
std::string pcm_json(const std::string& b64, std::uint32_t rate = 16000, int channels = 1) {
  return R"({"kind":"pcm","data_b64":")" + b64 + R"(","sample_rate":)" + std::to_string(rate) +
         R"(,"channels":)" + std::to_string(channels) + "}";
}

// Makes a repeatable sawtooth between -8000 and 7992, which fits 16 bits. Sample 0 is -8000 and
// sample 1 is -7704; at sample 55 the ramp wraps, since 55 * 37 = 2035 leaves 35, giving -7720.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(((i * 37) % 2000) * 8 - 8000);
  return out;
}

// Points HOME at a temporary directory, so enrollments are written below it and not in the user's
// real home. The member dir is computed from home, so home must stay declared above it.
class VoiceBridge : public ::testing::Test {
 protected:
  kiv::testing::TempDir home;
  kiv::testing::ScopedEnv env{"USERPROFILE"};
  RuntimeWaiter waiter;
  fs::path dir = home.path() / ".kiv" / "voiceprints";
  void SetUp() override { env.set("HOME", home.path().string()); }
};

TEST_F(VoiceBridge, EnrollSpeakerAnswersAndRefusals) {
  const std::string good = pcm_b64(tone(1600));
  // Most rows spoil one thing in an otherwise valid request. The base64 rows separate three
  // faults: "AA==" decodes to one byte, which is half a sample; "AAE" lacks its padding; "A A="
  // contains a space. The row with 399 samples is long enough to decode but lasts just under 25 ms
  // at 16 kHz, which is too short to give an embedding.
  struct Case {
    std::string label;
    std::string audio;
    std::string answer;  // the whole error text, or the start of it
  } cases[] = {
      {"a", "{}", "ERR invalid audio JSON: "},
      {"a", pcm_json(good) + " x", "ERR invalid audio JSON: "},
      // No channels: an empty buffer is named first, as the enrollment checks it first.
      {"a", pcm_json(good, 16000, 0), "ERR enroll: configuration error: channels must be ≥ 1"},
      {"a", pcm_json("", 16000, 0), "ERR enroll: configuration error: empty PCM buffer"},
      {"a", pcm_json("AA=="), "ERR pcm bytes length must be even (16-bit samples)"},
      {"a", pcm_json("AAE="),  // one sample: too short, but decoded
       "ERR enroll: STT provider error: embedder returned empty vector — sample too short or too quiet"},
      {"a", pcm_json("AAE"), "ERR invalid pcm data_b64: "},
      {"a", pcm_json("A A="), "ERR invalid pcm data_b64: "},
      {"a", pcm_json(""), "ERR enroll: configuration error: empty PCM buffer"},
      {"a", pcm_json(pcm_b64(tone(399))),
       "ERR enroll: STT provider error: embedder returned empty vector — sample too short or too quiet"},
      {"a", R"({"kind":"wav","path":"/nowhere/x.wav"})",
       "ERR enroll: configuration error: open WAV /nowhere/x.wav: No such file or directory"},
      {"a b", pcm_json(good),
       "ERR configuration error: invalid enrollment label 'a b': only [a-zA-Z0-9._-] allowed"},
  };
  for (const Case& c : cases) {
    const std::string got = text(enroll_speaker_json(waiter, c.label, c.audio));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets the JSON rows leave out the reader's own wording.
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << c.audio << "\n" << got;
  }
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));  // no refusal wrote a file

  // Another rate and two channels are accepted: the 1600 values are 800 per channel, or 0.1 s at 8
  // kHz. The label becomes the file name.
  const std::string saved = text(enroll_speaker_json(waiter, "alice", pcm_json(good, 8000, 2)));
  EXPECT_EQ(saved, R"({"label":"alice","model_id":"fbank-stats-v1","path":")" + (dir / "alice.toml").string() + "\"}");
  // Reads the file back through the store, so the test covers what was written and not just the
  // path that was reported.
  auto loaded = voice::load_enrollment(dir / "alice.toml");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value().embedding.values.size(), 80u);
}

TEST_F(VoiceBridge, ReEnrollmentReplacesAndARefusedLabelKeepsTheFile) {
  ASSERT_TRUE(enroll_speaker_json(waiter, "bob", pcm_json(pcm_b64(tone(1600)))));
  const std::string first = kiv::testing::slurp(dir / "bob.toml");
  ASSERT_TRUE(enroll_speaker_json(waiter, "bob", pcm_json(pcm_b64(tone(3200)))));
  const std::string second = kiv::testing::slurp(dir / "bob.toml");
  EXPECT_NE(first, second);
  // The audio here is long enough, so the label alone causes the refusal. Because the label is
  // refused, the earlier bob.toml must stay byte for byte as it was.
  EXPECT_FALSE(enroll_speaker_json(waiter, "bob/", pcm_json(pcm_b64(tone(800)))));
  EXPECT_EQ(kiv::testing::slurp(dir / "bob.toml"), second);
  // A single directory entry means that replacing the file left no temporary or backup copy
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(VoiceBridge, ListAndRemoveEnrollments) {
  EXPECT_EQ(text(list_enrollments_json()), R"({"enrollments":[]})");
  // Listing must not create the directory; a missing one simply counts as having no enrollments.
  EXPECT_FALSE(fs::exists(dir));
  // zoe is written before amy, but the listing has amy first, so the order does not follow the
  // writing. The two files added next must not appear: one has another extension, and the other is
  // TOML that does not parse, which is skipped without failing the whole listing.
  ASSERT_TRUE(voice::write_enrollment({"zoe", {{0.5f}, "fbank-stats-v1"}}, dir / "zoe.toml"));
  ASSERT_TRUE(voice::write_enrollment({"amy", {{0.5f}, "other"}}, dir / "amy.toml"));
  home.write(".kiv/voiceprints/notes.txt", "not one");
  home.write(".kiv/voiceprints/broken.toml", "label = ");
  EXPECT_EQ(text(list_enrollments_json()),
            R"({"enrollments":[{"label":"amy","model_id":"other","path":")" + (dir / "amy.toml").string() +
                R"("},{"label":"zoe","model_id":"fbank-stats-v1","path":")" + (dir / "zoe.toml").string() + "\"}]}");
  EXPECT_EQ(text(remove_enrollment_json("zoe")), R"({"label":"zoe","removed":true})");
  // Removing the same label again gives the same answer, so "removed":true says that the
  // enrollment is gone and not that a file was there to delete.
  EXPECT_EQ(text(remove_enrollment_json("zoe")), R"({"label":"zoe","removed":true})");
  EXPECT_EQ(text(remove_enrollment_json("a/b")),
            "ERR configuration error: invalid enrollment label 'a/b': only [a-zA-Z0-9._-] allowed");
  // The expected refusal needs USERPROFILE to be absent as well as HOME, which is why the fixture
  // names that variable in env.
  env.unset("HOME");
  EXPECT_EQ(text(list_enrollments_json()),
            "ERR configuration error: no HOME/USERPROFILE set; cannot resolve enrollment dir");
}

TEST(TtsStreams, CancelTakesTheStreamOutOnce) {
  EXPECT_EQ(tts_stream_cancel_json("never"), R"({"cancelled":false,"stream_id":"never"})");
  base::CancellationToken token;
  // The registry is shared by the whole process, so the exact listings below hold only while no
  // other stream is registered. The token kept here shares its state with the registered one:
  // cancelling by id shows up on it.
  ASSERT_TRUE(tts_stream_registry().insert("s1", token));
  EXPECT_EQ(list_tts_streams_json(), R"({"streams":["s1"]})");
  EXPECT_EQ(tts_stream_cancel_json("s1"), R"({"cancelled":true,"stream_id":"s1"})");
  EXPECT_TRUE(token.is_cancelled());
  // The first cancel removed the entry, so a second one finds nothing and reports false, just as
  // for an id that was never known.
  EXPECT_EQ(tts_stream_cancel_json("s1"), R"({"cancelled":false,"stream_id":"s1"})");
  EXPECT_EQ(list_tts_streams_json(), R"({"streams":[]})");
}

// Stands in for a running listener and only counts its stops. The counter is shared with the test
// because the session owns the listener, which may already be destroyed when the count is read.
class StopCounter final : public voice::VoiceListener {
 public:
  explicit StopCounter(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  boost::asio::awaitable<voice::VoiceStatus> stop() override {
    stops_->fetch_add(1);
    co_return voice::voice_ok();
  }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
};

TEST(TranscribeStreams, PushWaitsOnAFullQueueAndStopClosesIt) {
  RuntimeWaiter waiter;
  auto registry = std::make_shared<voice::VoiceSessionRegistry>();
  auto stops = std::make_shared<std::atomic<int>>(0);
  auto session = std::make_shared<voice::VoiceSession>();
  session->source = "pcm_push";
  // A listener has to be in place for the stop below to succeed and be counted; the sessions in
  // PushRefusals are never stopped and go without one.
  session->listener = std::make_shared<base::Locked<std::unique_ptr<voice::VoiceListener>>>(
      std::make_unique<StopCounter>(stops));
  ASSERT_TRUE(registry->insert("live", session));
  auto [frames, queue] = base::make_channel<std::vector<std::uint8_t>>(1);
  // A live push session has two entries under one id: the session in the local registry and the
  // sending end of its queue in the process-wide stream registry. Push needs both, and stop has to
  // clear both.
  ASSERT_TRUE(transcribe_stream_registry().insert("live", TranscribeStream{"pcm_push", frames}));
  { auto drop = std::move(frames); }  // the registry holds the only sending end
  EXPECT_EQ(list_voice_sessions_json(registry), R"({"sessions":["live"]})");

  const std::vector<std::uint8_t> first = {1, 2, 3}, second = {0xFF};
  EXPECT_EQ(text(transcribe_stream_push_json(waiter, registry, "live", first)), R"({"accepted":true})");
  // The queue holds one frame: the next push waits until the session takes one.
  auto pushing = std::async(std::launch::async, [&] {
    return transcribe_stream_push_json(waiter, registry, "live", second);
  });
  kiv::testing::settle();
  // After the pause the push must still be waiting: neither refused nor reported as accepted.
  // Taking the first frame below frees the one slot, the push then completes, and the frames
  // arrive in the order they were sent.
  EXPECT_EQ(pushing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(queue.try_recv(), first);
  EXPECT_EQ(text(pushing.get()), R"({"accepted":true})");
  EXPECT_EQ(queue.try_recv(), second);

  EXPECT_EQ(text(transcribe_stream_stop_json(waiter, registry, "live")), R"({"session_id":"live","stopped":true})");
  EXPECT_EQ(stops->load(), 1);
  EXPECT_FALSE(transcribe_stream_registry().contains("live"));
  // This receive ends only because stop removed the stream entry and with it the last sender. If
  // the local sender had not been dropped above, the queue would stay open and the call would wait
  // forever.
  EXPECT_EQ(kiv::testing::run(queue.recv()), std::nullopt);  // closed: its last sender is gone
  EXPECT_EQ(text(transcribe_stream_stop_json(waiter, registry, "live")),
            "ERR session stop error: voice listener not running");
  // Push now reports an unknown id, so stop took the session out of its own registry too, and not
  // only the stream entry.
  EXPECT_EQ(text(transcribe_stream_push_json(waiter, registry, "live", first)), "ERR unknown session_id 'live'");
}

TEST(TranscribeStreams, PushRefusals) {
  RuntimeWaiter waiter;
  auto registry = std::make_shared<voice::VoiceSessionRegistry>();
  registry->insert("no-stream", std::make_shared<voice::VoiceSession>());
  registry->insert("mic", std::make_shared<voice::VoiceSession>());
  registry->insert("gone", std::make_shared<voice::VoiceSession>());
  // This queue has room and a living receiver, so the refusal of "mic" can come only from its
  // source kind. The session "no-stream", which has no stream entry at all, gets the same message.
  auto [mic_frames, mic_queue] = base::make_channel<std::vector<std::uint8_t>>(4);
  transcribe_stream_registry().insert("mic", TranscribeStream{"microphone", mic_frames});
  // Carries a sender out of the block in which its receiver is destroyed. A push to it must fail
  // at once instead of waiting for a reader that will never come.
  std::optional<base::Sender<std::vector<std::uint8_t>>> gone_frames;
  {
    auto [sender, receiver] = base::make_channel<std::vector<std::uint8_t>>(4);
    gone_frames.emplace(sender);
  }  // the transcription side is gone
  transcribe_stream_registry().insert("gone", TranscribeStream{"pcm_push", *gone_frames});
  const std::string not_push = "' is not a pcm_push session (push only works for sources of kind 'pcm_push')";
  EXPECT_EQ(text(transcribe_stream_push_json(waiter, registry, "nobody", {})), "ERR unknown session_id 'nobody'");
  EXPECT_EQ(text(transcribe_stream_push_json(waiter, registry, "no-stream", {1})), "ERR session 'no-stream" + not_push);
  EXPECT_EQ(text(transcribe_stream_push_json(waiter, registry, "mic", {1})), "ERR session 'mic" + not_push);
  EXPECT_EQ(text(transcribe_stream_push_json(waiter, registry, "gone", {1})),
            "ERR push failed: voice listener not running");
  EXPECT_TRUE(transcribe_stream_registry().contains("gone"));  // a failed push changes nothing
  // The stream registry outlives this test, so its entries are taken out by hand; the session
  // registry is local and goes away with the test.
  for (const char* id : {"mic", "gone"}) transcribe_stream_registry().remove(id);
}

// Both texts are compared whole because they are instructions that a caller follows. A change to
// the wording, the port or the variable name has to be repeated here.
TEST(VoiceTexts, TheDaemonOnlyFunctionsPointToTheDaemon) {
  EXPECT_EQ(transcribe_stream_unavailable_text(),
            "transcribe_stream is in-process by design and not available in Daemon mode. For streaming transcription "
            "from the daemon, connect to ws://127.0.0.1:9100/ directly. Set KIV_FFI_MODE=embedded on this process "
            "to use the FFI streaming callback.");
  EXPECT_EQ(tts_stream_start_unavailable_text(),
            "tts_stream_start is not exposed in the Python bindings — connect to the daemon's WebSocket "
            "(ws://127.0.0.1:9100/ by default) and use voice.tts_stream.start to receive voice.event notifications "
            "carrying type=tts_chunk. See docs/websocket-protocol.md.");
}

}  // namespace
}  // namespace kiv::ffi_common
