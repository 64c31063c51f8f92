/*
 * Checks the circuit breakers that keep routing away from failing models, then the validation of
 * video and speech requests. The breaker tests move a manual clock by whole seconds, so cooldown
 * limits are hit exactly and without waiting. A breaker goes from Closed to Open after enough
 * failures, to HalfOpen when an attempt takes the probe, and from there back to Closed or Open by
 * the outcome. admits() answers the routing question without changing state, while begin_attempt()
 * claims the probe. The request checks are pure functions compared against exact messages.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/routing/routing_ext.hpp"

namespace kiv::inference {
namespace routing_ext_test {

using namespace std::chrono_literals;
using kiv::base::ManualClock;
using kiv::base::diag::CaptureCollector;
using kiv::base::diag::ScopedCollector;

// Member order matters because construction follows it: capture must exist before scope installs
// it, and clock before breakers receives it. The breakers use a 30 second cooldown and a threshold
// of 3 failures.
struct BreakerTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<CaptureCollector> capture = std::make_shared<CaptureCollector>();
  ScopedCollector scope{capture};
  SharedCircuitBreakers breakers{30, 3, clock};

  // Dereferences the snapshot, so the id must already have a recorded outcome; an unseen id has
  // none.
  CircuitState state(std::string_view id) const { return breakers.snapshot(id)->state; }
  // Expects an id with no failures counted yet, since it records exactly the three that reach the
  // threshold.
  void open(std::string_view id) {
    for (int i = 0; i < 3; ++i) breakers.record_failure(id);
    ASSERT_EQ(state(id), CircuitState::Open);
  }
};

TEST_F(BreakerTest, OpensAtTheThresholdOfConsecutiveFailures) {
  breakers.record_failure("m");
  breakers.record_failure("m");
  // One success clears the two earlier failures, so only consecutive failures count and open()
  // below needs three new ones.
  breakers.record_success("m");
  EXPECT_EQ(state("m"), CircuitState::Closed);
  EXPECT_EQ(breakers.snapshot("m")->failures, 0u);

  open("m");
  const CircuitBreaker b = *breakers.snapshot("m");
  EXPECT_EQ(b.trips, 1u);
  EXPECT_EQ(b.cooldown_secs, 30u);
  const auto events = capture->events_with_message("circuit breaker: Closed → Open");
  // Three failures produce a single event, logged at the transition and not once per failure.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "kiv_inference::routing_ext");
  EXPECT_EQ(events[0].field_text("failures"), "3");
  EXPECT_EQ(events[0].field_text("trips"), "1");
  EXPECT_FALSE(breakers.admits("m"));
  // A model without any history is admitted; otherwise a new model could never be tried.
  EXPECT_TRUE(breakers.admits("never-seen"));
}

TEST(Breaker, AThresholdOfZeroOrOneOpensOnTheFirstFailure) {
  // A threshold of 0 acts like 1: the breaker does not open before a failure arrives, and the
  // first one opens it.
  for (std::uint32_t threshold : {0u, 1u}) {
    CircuitBreakerRegistry r;
    r.failure_threshold = threshold;
    record_breaker_failure(r, "m", 100);
    EXPECT_EQ(breaker_for(r, "m").state, CircuitState::Open);
    EXPECT_EQ(breaker_for(r, "m").opened_at, 100u);
  }
}

TEST_F(BreakerTest, TheAdmissionCheckHasNoSideEffects) {
  open("m");
  // The cooldown limit is inclusive: 29 seconds after opening is refused, 30 is admitted.
  clock.advance(29s);
  EXPECT_FALSE(breakers.admits("m"));
  clock.advance(1s);
  // Routing may ask any number of times without choosing the model: nothing changes.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(breakers.admits("m"));
  EXPECT_EQ(state("m"), CircuitState::Open);
  EXPECT_FALSE(breakers.snapshot("never-seen").has_value());
}

TEST_F(BreakerTest, TheAttemptedModelTakesTheProbe) {
  open("m");
  clock.advance(30s);
  // Claiming the probe is what moves the breaker to HalfOpen. From then on other callers are
  // refused, so a recovering model gets one trial request and not a burst.
  EXPECT_TRUE(breakers.begin_attempt("m"));
  EXPECT_EQ(state("m"), CircuitState::HalfOpen);
  EXPECT_TRUE(capture->find_event("circuit breaker: Open → HalfOpen (cooldown expired)"));
  EXPECT_FALSE(breakers.admits("m"));  // the probe is out
  EXPECT_FALSE(breakers.begin_attempt("m"));

  breakers.record_success("m");
  EXPECT_EQ(state("m"), CircuitState::Closed);
  EXPECT_TRUE(capture->find_event("circuit breaker: HalfOpen → Closed (probe succeeded)"));
  EXPECT_TRUE(breakers.begin_attempt("m"));  // closed: nothing to take
  EXPECT_EQ(state("m"), CircuitState::Closed);
}

TEST_F(BreakerTest, AFailedProbeReopensWithAFreshCooldown) {
  open("m");
  // The failure comes 40 seconds after the first opening. Had opened_at stayed at the old time,
  // the cooldown would already be over and the check 29 seconds later would admit the model.
  clock.advance(40s);
  ASSERT_TRUE(breakers.begin_attempt("m"));
  // One failure is enough in HalfOpen; the threshold of 3 does not apply again, and trips rises to
  // 2.
  breakers.record_failure("m");
  const CircuitBreaker b = *breakers.snapshot("m");
  EXPECT_EQ(b.state, CircuitState::Open);
  EXPECT_EQ(b.trips, 2u);
  EXPECT_EQ(b.opened_at, unix_seconds_of(clock));
  EXPECT_TRUE(capture->find_event("circuit breaker: HalfOpen → Open (probe failed)"));
  clock.advance(29s);
  EXPECT_FALSE(breakers.admits("m"));
}

TEST_F(BreakerTest, ASilentProbeLapsesAfterOneCooldown) {
  open("m");
  clock.advance(30s);
  ASSERT_TRUE(breakers.begin_attempt("m"));
  // No outcome is reported for this probe. The wait runs from the start of the probe: refused
  // after 29 seconds, free again after 30, so a lost reply cannot block the model for good.
  clock.advance(29s);
  EXPECT_FALSE(breakers.admits("m"));
  clock.advance(1s);
  EXPECT_TRUE(breakers.admits("m"));
  EXPECT_TRUE(breakers.begin_attempt("m"));  // a new probe
  EXPECT_EQ(state("m"), CircuitState::HalfOpen);
  EXPECT_FALSE(breakers.admits("m"));
}

TEST_F(BreakerTest, OpenBreakersIgnoreLateOutcomes) {
  open("m");
  const std::uint64_t opened = breakers.snapshot("m")->opened_at;
  clock.advance(10s);
  // A late success from a request sent before the breaker opened must not close it. The late
  // failure is counted, 3 + 1 = 4, but opened_at stays, so stragglers cannot prolong the cooldown.
  breakers.record_success("m");
  breakers.record_failure("m");
  const CircuitBreaker b = *breakers.snapshot("m");
  EXPECT_EQ(b.state, CircuitState::Open);
  EXPECT_EQ(b.opened_at, opened);  // the cooldown is not extended
  EXPECT_EQ(b.failures, 4u);
}

TEST_F(BreakerTest, ClientErrorsOtherThanRateLimitsCountTwice) {
  // A 400 adds 2 to the count, so with a threshold of 3 one further ordinary failure opens the
  // breaker. A 429, a 500 and a failure without a status add 1 each.
  breakers.record_failure("a", 400);
  EXPECT_EQ(breakers.snapshot("a")->failures, 2u);
  breakers.record_failure("b", 429);
  EXPECT_EQ(breakers.snapshot("b")->failures, 1u);
  breakers.record_failure("c", 500);
  EXPECT_EQ(breakers.snapshot("c")->failures, 1u);
  breakers.record_failure("d", std::nullopt);
  EXPECT_EQ(breakers.snapshot("d")->failures, 1u);
}

TEST(Breaker, AClockBeforeTheEpochKeepsAnOpenBreakerShut) {
  CircuitBreaker b;
  b.state = CircuitState::Open;
  b.opened_at = 1000;
  b.cooldown_secs = 5;
  // Ten seconds before the epoch is reported as 0, not as a huge unsigned number. Since 0 lies
  // before opened_at 1000, the elapsed time must not wrap either, or the breaker would open to
  // requests early.
  ManualClock early(kiv::base::Clock::SystemTime{} - 10s);
  EXPECT_EQ(unix_seconds_of(early), 0u);
  EXPECT_FALSE(allow_request(b, unix_seconds_of(early)));
  // With no cooldown the breaker admits at once, even though the clock still reads earlier than
  // opened_at.
  b.cooldown_secs = 0;
  EXPECT_TRUE(allow_request(b, 0));
  EXPECT_TRUE(begin_attempt(b, 0));
  EXPECT_EQ(b.state, CircuitState::HalfOpen);
}

// ---- Video and speech checks ---------------------------------------------------------------

TEST(VideoRequest, ChecksFollowTheRuleOrder) {
  // Every request starts with a prompt, so a message in the table comes from the fields that the
  // row sets.
  auto make = [](auto&& fill) {
    GenerateVideoRequest r;
    r.prompt = "p";
    fill(r);
    return r;
  };
  // Several rows break more than one rule and so fix which message wins. The first row sets a
  // video and mode=retake but just one frame, and the pairing rule is reported ahead of the retake
  // rule. Rows without a mode show it being inferred: a video alone with an image is treated as
  // extend, a video with both frames as retake.
  const struct {
    const char* name;
    GenerateVideoRequest request;
    // nullopt means the request is valid.
    std::optional<std::string> message;
  } cases[] = {
      {"only end frame", make([](auto& r) { r.retake_end_frame = 4; r.video_path = "v"; r.mode = VideoMode::retake; }),
       "retake_start_frame and retake_end_frame must be set together"},
      {"extend after without video", make([](auto& r) { r.extend_after_frame = 1; }),
       "extend_after_frame requires video_path (set mode=extend)"},
      {"context frames without video", make([](auto& r) { r.extend_context_frames = 1; }),
       "extend_context_frames requires video_path (set mode=extend)"},
      {"range without video", make([](auto& r) { r.retake_start_frame = 1; r.retake_end_frame = 2; }),
       "retake_{start,end}_frame requires video_path (set mode=retake)"},
      {"video and image: extend", make([](auto& r) { r.video_path = "v"; r.image_path = "i"; }),
       "mode=extend does not accept image_path; extend is video-conditioned"},
      {"inferred retake, reversed frames",
       make([](auto& r) { r.video_path = "v"; r.retake_start_frame = 40; r.retake_end_frame = 10; }),
       "mode=retake requires retake_start_frame < retake_end_frame"},
      {"equal frames", make([](auto& r) { r.video_path = "v"; r.retake_start_frame = 7; r.retake_end_frame = 7; }),
       "mode=retake requires retake_start_frame < retake_end_frame"},
      {"image and audio: i2v", make([](auto& r) { r.image_path = "i"; r.audio_path = "a"; }), std::nullopt},
      {"audio only", make([](auto& r) { r.audio_path = "a"; }), std::nullopt},
      {"plain text", make([](auto&) {}), std::nullopt},
      {"empty path counts as set", make([](auto& r) { r.image_path = ""; r.mode = VideoMode::t2v; }),
       "mode=t2v set explicitly but image_path was also provided; omit mode or set mode=i2v"},
      {"t2v with video", make([](auto& r) { r.video_path = "v"; r.mode = VideoMode::t2v; }),
       "mode=t2v does not accept video_path; set mode=extend or mode=retake"},
      {"i2v without image", make([](auto& r) { r.mode = VideoMode::i2v; }), "mode=i2v requires image_path"},
      {"i2v with video", make([](auto& r) { r.mode = VideoMode::i2v; r.image_path = "i"; r.video_path = "v"; }),
       "mode=i2v does not accept video_path; use mode=extend or mode=retake"},
      {"audio_video with image", make([](auto& r) { r.mode = VideoMode::audio_video; r.image_path = "i"; }),
       "mode=audio_video does not accept image_path; image conditioning is not wired for joint audio+video "
       "synthesis"},
      {"audio_video with video", make([](auto& r) { r.mode = VideoMode::audio_video; r.video_path = "v"; }),
       "mode=audio_video does not accept video_path"},
      {"audio_ref with image",
       make([](auto& r) { r.mode = VideoMode::audio_ref_video; r.audio_path = "a"; r.image_path = "i"; }),
       "mode=audio_ref_video does not currently accept image_path: the combination produces severe artifacts on "
       "the native LTX backend (#130). Use mode=i2v for image-anchored generation (audio is then a downstream mux "
       "concern), or omit image_path for text+audio"},
      {"audio_ref with image and video",
       make([](auto& r) {
         // Audio is present, so the missing-audio rule passes; with both image and video set, the
         // video is reported first.
         r.mode = VideoMode::audio_ref_video;
         r.audio_path = "a";
         r.image_path = "i";
         r.video_path = "v";
       }),
       "mode=audio_ref_video does not accept video_path"},
      {"audio_ref without audio",
       make([](auto& r) { r.mode = VideoMode::audio_ref_video; r.image_path = "i"; r.video_path = "v"; }),
       "mode=audio_ref_video requires audio_path"},
      {"extend without video", make([](auto& r) { r.mode = VideoMode::extend; }), "mode=extend requires video_path"},
      {"extend with range",
       make([](auto& r) {
         // An explicit mode is not overridden by the retake frames; they are rejected instead of
         // turning the request into a retake.
         r.mode = VideoMode::extend;
         r.video_path = "v";
         r.retake_start_frame = 1;
         r.retake_end_frame = 2;
       }),
       "mode=extend does not accept retake_start_frame / retake_end_frame; use mode=retake"},
      {"retake without video", make([](auto& r) { r.mode = VideoMode::retake; }), "mode=retake requires video_path"},
      {"retake: frames before image",
       make([](auto& r) { r.mode = VideoMode::retake; r.video_path = "v"; r.image_path = "i"; }),
       "mode=retake requires both retake_start_frame and retake_end_frame"},
      {"retake with image",
       make([](auto& r) {
         // Both frames are given in the right order here, so the check gets as far as the image.
         // The row before lacks them and is told about the frames instead.
         r.mode = VideoMode::retake;
         r.video_path = "v";
         r.retake_start_frame = 1;
         r.retake_end_frame = 2;
         r.image_path = "i";
       }),
       "mode=retake does not accept image_path; retake is video-conditioned"},
      {"retake with extend frame",
       make([](auto& r) {
         // No mode is set: the two frames make this a retake, and the extend field is then the
         // conflict.
         r.video_path = "v";
         r.retake_start_frame = 1;
         r.retake_end_frame = 2;
         r.extend_after_frame = 3;
       }),
       "mode=retake does not accept extend_after_frame; use mode=extend"},
      {"retake with context frames",
       make([](auto& r) {
         // Same inference as the row above, with the other extend field, which has its own
         // message.
         r.video_path = "v";
         r.retake_start_frame = 1;
         r.retake_end_frame = 2;
         r.extend_context_frames = 3;
       }),
       "mode=retake does not accept extend_context_frames; use mode=extend"},
      {"coherent retake",
       make([](auto& r) { r.video_path = "v"; r.retake_start_frame = 1; r.retake_end_frame = 2; }), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_video_request(c.request), c.message) << c.name;
}

TEST(SpeechRequest, AdvancedControlsInFixedOrder) {
  SynthesizeRequest r;
  EXPECT_TRUE(advanced_tts_controls(r).empty());
  r.voice_instruction = "calm";
  EXPECT_EQ(advanced_tts_controls(r), std::vector<std::string>{"voice_instruction"});
  // An empty string counts as set, so the control is still listed.
  r.reference_text = "";
  r.reference_audio_path = "a.wav";
  // The list follows a fixed order and not the order of assignment: voice_instruction was set
  // first but comes last.
  EXPECT_EQ(advanced_tts_controls(r),
            (std::vector<std::string>{"reference_audio_path", "reference_text", "voice_instruction"}));
}

}  // namespace
}  // namespace kiv::inference
