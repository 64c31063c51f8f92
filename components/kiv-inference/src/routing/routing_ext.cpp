// The per-model circuit breaker and the video and speech request checks.
#include "kiv/inference/routing/routing_ext.hpp"

#include "kiv/base/diag.hpp"

namespace kiv::inference {

namespace {

// Keeps models that fail repeatedly out of use for a while, and checks video and speech requests
// before they run. The free functions move one breaker between Closed, Open and HalfOpen from
// times passed in; the registry functions find or create the breaker for a model id;
// SharedCircuitBreakers adds the clock and a mutex. A caller begins an attempt, makes its call,
// then reports success or failure, since a probe left unreported blocks others until its cooldown
// passes. The request checks are independent of this and keep no state.
constexpr std::string_view kRoutingExtTarget = "kiv_inference::routing_ext";

// A clock that was set back gives 0 instead of wrapping to a huge age that would end a cooldown at
// once.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

bool probe_lapsed(const CircuitBreaker& b, std::uint64_t now) noexcept {
  return elapsed_since(now, b.probe_started_at) >= b.cooldown_secs;
}

}  // namespace

// Answers without changing state. Opened at 100 with a cooldown of 30, a breaker refuses at 129
// and admits at 130. In HalfOpen it refuses while the current probe is younger than the cooldown.
bool allow_request(const CircuitBreaker& breaker, std::uint64_t now_secs) noexcept {
  switch (breaker.state) {
    case CircuitState::Closed: return true;
    case CircuitState::Open: return elapsed_since(now_secs, breaker.opened_at) >= breaker.cooldown_secs;
    case CircuitState::HalfOpen: return probe_lapsed(breaker, now_secs);
  }
  return true;
}

// Claims the attempt as well as testing it: leaving Open stamps the probe time, and that stamp
// makes the next caller wait. Testing with allow_request alone would let many callers through
// after a cooldown.
bool begin_attempt(CircuitBreaker& breaker, std::uint64_t now_secs) {
  if (!allow_request(breaker, now_secs)) return false;
  if (breaker.state == CircuitState::Open) {
    breaker.state = CircuitState::HalfOpen;
    breaker.probe_started_at = now_secs;
    kiv::base::diag::debug(kRoutingExtTarget, "circuit breaker: Open → HalfOpen (cooldown expired)");
  } else if (breaker.state == CircuitState::HalfOpen) {
    // The earlier probe never reported: this attempt takes over as the probe.
    breaker.probe_started_at = now_secs;
    kiv::base::diag::debug(kRoutingExtTarget, "circuit breaker: HalfOpen probe lapsed; new probe");
  }
  return true;
}

void record_failure(CircuitBreaker& breaker, std::uint64_t now_secs) {
  // Counted in every state, but in Open it changes nothing else, so late failures of older calls
  // do not extend the cooldown.
  breaker.failures += 1;
  switch (breaker.state) {
    case CircuitState::Closed:
      // With a threshold of 3, the third failure without a success in between opens the breaker.
      if (breaker.failures >= breaker.failure_threshold) {
        breaker.state = CircuitState::Open;
        breaker.opened_at = now_secs;
        breaker.trips += 1;
        // A provider's state, which routing goes around; the calls say their own failures.
        kiv::base::diag::info(kRoutingExtTarget, "circuit breaker: Closed → Open",
                              {{"failures", breaker.failures}, {"trips", breaker.trips}});
      }
      break;
    // One failed probe reopens the breaker whatever the threshold, and the cooldown starts afresh.
    case CircuitState::HalfOpen:
      breaker.state = CircuitState::Open;
      breaker.opened_at = now_secs;
      breaker.trips += 1;
      kiv::base::diag::info(kRoutingExtTarget, "circuit breaker: HalfOpen → Open (probe failed)");
      break;
    case CircuitState::Open: break;
  }
}

void record_success(CircuitBreaker& breaker) {
  switch (breaker.state) {
    // Clearing the count here is what makes the threshold apply to consecutive failures.
    case CircuitState::Closed: breaker.failures = 0; break;
    case CircuitState::HalfOpen:
      breaker.state = CircuitState::Closed;
      breaker.failures = 0;
      kiv::base::diag::info(kRoutingExtTarget, "circuit breaker: HalfOpen → Closed (probe succeeded)");
      break;
    // A success that arrives while Open belongs to no probe, so it does not cut the cooldown
    // short.
    case CircuitState::Open: break;
  }
}

// Creates a Closed-or-default breaker on first use with the registry's settings at that moment;
// later changes to those settings do not reach it. The reference points into the registry, so
// shared use needs the lock held.
CircuitBreaker& breaker_for(CircuitBreakerRegistry& registry, std::string_view model_id) {
  auto it = registry.breakers.find(model_id);
  if (it == registry.breakers.end()) {
    CircuitBreaker b;
    b.cooldown_secs = registry.cooldown_secs;
    b.failure_threshold = registry.failure_threshold;
    it = registry.breakers.emplace(std::string(model_id), b).first;
  }
  return it->second;
}

const CircuitBreaker* find_breaker(const CircuitBreakerRegistry& registry, std::string_view model_id) noexcept {
  const auto it = registry.breakers.find(model_id);
  return it == registry.breakers.end() ? nullptr : &it->second;
}

// A model with no breaker is admitted, and asking does not create one.
bool breaker_admits(const CircuitBreakerRegistry& registry, std::string_view model_id,
                    std::uint64_t now_secs) noexcept {
  const CircuitBreaker* b = find_breaker(registry, model_id);
  return b == nullptr || allow_request(*b, now_secs);
}

bool begin_breaker_attempt(CircuitBreakerRegistry& registry, std::string_view model_id, std::uint64_t now_secs) {
  return begin_attempt(breaker_for(registry, model_id), now_secs);
}

void record_breaker_failure(CircuitBreakerRegistry& registry, std::string_view model_id, std::uint64_t now_secs) {
  record_failure(breaker_for(registry, model_id), now_secs);
}

void record_breaker_success(CircuitBreakerRegistry& registry, std::string_view model_id) {
  record_success(breaker_for(registry, model_id));
}

// A time before the epoch becomes 0, as the cast to unsigned would turn it into a huge number.
std::uint64_t unix_seconds_of(const kiv::base::Clock& clock) noexcept {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The clock is kept by address and must outlive this object.
SharedCircuitBreakers::SharedCircuitBreakers(std::uint64_t cooldown_secs, std::uint32_t failure_threshold,
                                             const kiv::base::Clock& clock)
    : clock_(&clock) {
  registry_.cooldown_secs = cooldown_secs;
  registry_.failure_threshold = failure_threshold;
}

// A hint for choosing among models: the answer may be stale once the lock is released, so the call
// itself still has to go through begin_attempt.
bool SharedCircuitBreakers::admits(std::string_view model_id) const {
  const std::uint64_t now = unix_seconds_of(*clock_);
  std::lock_guard lock(mu_);
  return breaker_admits(registry_, model_id, now);
}

// Test and claim happen under one lock, so of several threads arriving after a cooldown one gets
// the probe.
bool SharedCircuitBreakers::begin_attempt(std::string_view model_id) {
  const std::uint64_t now = unix_seconds_of(*clock_);
  std::lock_guard lock(mu_);
  return begin_breaker_attempt(registry_, model_id, now);
}

void SharedCircuitBreakers::record_success(std::string_view model_id) {
  std::lock_guard lock(mu_);
  record_breaker_success(registry_, model_id);
}

void SharedCircuitBreakers::record_failure(std::string_view model_id) {
  const std::uint64_t now = unix_seconds_of(*clock_);
  std::lock_guard lock(mu_);
  record_breaker_failure(registry_, model_id, now);
}

void SharedCircuitBreakers::record_failure(std::string_view model_id, std::optional<std::uint16_t> status) {
  // Client errors other than 429 weigh double: 404 counts as two failures, while 429, 500 or no
  // status counts as one. With a threshold of 4, two 404 replies open the breaker.
  const bool client_error = status && *status >= 400 && *status < 500 && *status != 429;
  const std::uint64_t now = unix_seconds_of(*clock_);
  std::lock_guard lock(mu_);
  record_breaker_failure(registry_, model_id, now);
  // Recorded under the same lock, so no success can slip in between. If the first record opened
  // the breaker, this one adds to the failure count alone.
  if (client_error) record_breaker_failure(registry_, model_id, now);
}

// Hands out a copy, which the caller can read without the lock while other threads go on changing
// the original.
std::optional<CircuitBreaker> SharedCircuitBreakers::snapshot(std::string_view model_id) const {
  std::lock_guard lock(mu_);
  const CircuitBreaker* b = find_breaker(registry_, model_id);
  if (b == nullptr) return std::nullopt;
  return *b;
}

// ---- Video and speech checks ---------------------------------------------------------------

std::optional<std::string> validate_video_request(const GenerateVideoRequest& r) {
  // Only presence is tested: an empty path counts as given and no file is opened. An empty result
  // means the request passed; otherwise the text names the first conflict found.
  const bool image = r.image_path.has_value();
  const bool video = r.video_path.has_value();
  const bool audio = r.audio_path.has_value();
  const bool start = r.retake_start_frame.has_value();
  const bool end = r.retake_end_frame.has_value();
  const bool range = start && end;

  // Checked first, so that from here on range tells fully whether a retake span was given.
  if (start != end) return "retake_start_frame and retake_end_frame must be set together";
  if (r.extend_after_frame && !video) return "extend_after_frame requires video_path (set mode=extend)";
  if (r.extend_context_frames && !video) return "extend_context_frames requires video_path (set mode=extend)";
  if (range && !video) return "retake_{start,end}_frame requires video_path (set mode=retake)";

  VideoMode mode;
  // An explicit mode is taken as it is and checked below. Otherwise video decides first, then
  // audio without an image, then the image: audio with an image becomes i2v, audio alone
  // audio_ref_video. audio_video is never inferred.
  if (r.mode) mode = *r.mode;
  else if (video) mode = range ? VideoMode::retake : VideoMode::extend;
  else if (audio && !image) mode = VideoMode::audio_ref_video;
  else mode = image ? VideoMode::i2v : VideoMode::t2v;

  switch (mode) {
    case VideoMode::t2v:
      if (image) return "mode=t2v set explicitly but image_path was also provided; omit mode or set mode=i2v";
      if (video) return "mode=t2v does not accept video_path; set mode=extend or mode=retake";
      return std::nullopt;
    case VideoMode::i2v:
      if (!image) return "mode=i2v requires image_path";
      if (video) return "mode=i2v does not accept video_path; use mode=extend or mode=retake";
      return std::nullopt;
    case VideoMode::audio_video:
      if (image)
        return "mode=audio_video does not accept image_path; image conditioning is not wired for joint audio+video "
               "synthesis";
      if (video) return "mode=audio_video does not accept video_path";
      return std::nullopt;
    case VideoMode::audio_ref_video:
      if (!audio) return "mode=audio_ref_video requires audio_path";
      if (video) return "mode=audio_ref_video does not accept video_path";
      if (image)
        return "mode=audio_ref_video does not currently accept image_path: the combination produces severe "
               "artifacts on the native LTX backend (#130). Use mode=i2v for image-anchored generation (audio is "
               "then a downstream mux concern), or omit image_path for text+audio";
      return std::nullopt;
    case VideoMode::extend:
      if (!video) return "mode=extend requires video_path";
      // Reached with an explicit mode, since a video with a span is otherwise inferred as retake.
      if (range) return "mode=extend does not accept retake_start_frame / retake_end_frame; use mode=retake";
      if (image) return "mode=extend does not accept image_path; extend is video-conditioned";
      return std::nullopt;
    case VideoMode::retake:
      if (!video) return "mode=retake requires video_path";
      if (!range) return "mode=retake requires both retake_start_frame and retake_end_frame";
      // Both frames are known to be set here. Equal frames, such as 10 and 10, are refused as an
      // empty span.
      if (!(*r.retake_start_frame < *r.retake_end_frame))
        return "mode=retake requires retake_start_frame < retake_end_frame";
      if (image) return "mode=retake does not accept image_path; retake is video-conditioned";
      if (r.extend_after_frame) return "mode=retake does not accept extend_after_frame; use mode=extend";
      if (r.extend_context_frames) return "mode=retake does not accept extend_context_frames; use mode=extend";
      return std::nullopt;
  }
  return std::nullopt;
}

// Lists the fields that are set, in a fixed order, so a caller can name them in a message. An
// empty list means none was used; a field holding empty text still counts.
std::vector<std::string> advanced_tts_controls(const SynthesizeRequest& request) {
  std::vector<std::string> names;
  if (request.reference_audio_path) names.emplace_back("reference_audio_path");
  if (request.reference_text) names.emplace_back("reference_text");
  if (request.voice_instruction) names.emplace_back("voice_instruction");
  return names;
}

}  // namespace kiv::inference
