// Routing extensions: the per-model circuit breaker and the coherence checks of video and speech
// requests.
//
// Circuit breaker. One `CircuitBreaker` per model id, created on first record, all held by a
// `CircuitBreakerRegistry`. A closed breaker opens after `failure_threshold` consecutive
// failures; once open it refuses admission for `cooldown_secs`, after which it admits again and
// the next attempt takes the one probe (`HalfOpen`). A probe's success closes the breaker, its
// failure reopens it with a fresh cooldown. A probe that reports nothing lapses after one
// cooldown, so a lost probe cannot keep a model out for good.
//
// The admission check (`allow_request`, `breaker_admits`) has no side effects: route selection
// asks it for every model it considers, and only the model actually attempted takes the probe
// (`begin_breaker_attempt`, called by the generate path before it sends the request). Times are
// whole Unix seconds of the kiv-base clock's wall time (0 before 1970).
//
// `SharedCircuitBreakers` is the registry behind its mutex, as the router and the generate path
// share it; all its operations are thread-safe. The plain types are not synchronised.
//
// Video and speech checks are pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/clock.hpp"
#include "kiv/inference/records/media_requests.hpp"
#include "kiv/inference/records/speech_records.hpp"

namespace kiv::inference {

enum class CircuitState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

struct CircuitBreaker {
  std::uint64_t cooldown_secs = 0;
  std::uint64_t opened_at = 0;         // Unix seconds of the last opening
  std::uint64_t probe_started_at = 0;  // Unix seconds the current probe was taken (HalfOpen only)
  std::uint32_t failures = 0;
  std::uint32_t failure_threshold = 0;
  std::uint32_t trips = 0;
  CircuitState state = CircuitState::Closed;
};

// Whether a request may be sent now; never changes the breaker. `now_secs` is Unix seconds.
bool allow_request(const CircuitBreaker& breaker, std::uint64_t now_secs) noexcept;
// Takes the admission for an attempt that is about to be sent: an open breaker whose cooldown
// has passed, or a half-open one whose probe has lapsed, becomes half-open with this attempt as
// its probe. Returns whether the attempt is admitted (nothing changes when it is not).
bool begin_attempt(CircuitBreaker& breaker, std::uint64_t now_secs);
void record_failure(CircuitBreaker& breaker, std::uint64_t now_secs);
void record_success(CircuitBreaker& breaker);

struct CircuitBreakerRegistry {
  std::map<std::string, CircuitBreaker, std::less<>> breakers;
  std::uint64_t cooldown_secs = 0;
  std::uint32_t failure_threshold = 0;
};

// The model's breaker, created (closed, with the registry's settings) when it has none.
CircuitBreaker& breaker_for(CircuitBreakerRegistry& registry, std::string_view model_id);
// The model's breaker when it has one.
const CircuitBreaker* find_breaker(const CircuitBreakerRegistry& registry, std::string_view model_id) noexcept;
// Admission without side effects; a model without a breaker is admitted.
bool breaker_admits(const CircuitBreakerRegistry& registry, std::string_view model_id, std::uint64_t now_secs) noexcept;
bool begin_breaker_attempt(CircuitBreakerRegistry& registry, std::string_view model_id, std::uint64_t now_secs);
void record_breaker_failure(CircuitBreakerRegistry& registry, std::string_view model_id, std::uint64_t now_secs);
void record_breaker_success(CircuitBreakerRegistry& registry, std::string_view model_id);

// Whole seconds since the Unix epoch on the clock's wall time; 0 before 1970.
std::uint64_t unix_seconds_of(const kiv::base::Clock& clock) noexcept;

// The registry behind its mutex, reading time from a kiv-base clock.
class SharedCircuitBreakers {
 public:
  SharedCircuitBreakers(std::uint64_t cooldown_secs, std::uint32_t failure_threshold,
                        const kiv::base::Clock& clock = kiv::base::real_clock());

  // Admission check of route selection: no side effects.
  bool admits(std::string_view model_id) const;
  // Called by the generate path right before it sends a request to the model.
  bool begin_attempt(std::string_view model_id);
  void record_success(std::string_view model_id);
  void record_failure(std::string_view model_id);
  // Records a failed attempt by its error's display text: twice when the text contains
  // "API returned 4" and not "429" (a client error other than a rate limit), else once.
  // The caller skips account-rejected and mode-not-implemented errors.
  // A failure with the provider's HTTP status, when it has one: a client error (4xx other than
  // 429) counts twice.
  void record_failure(std::string_view model_id, std::optional<std::uint16_t> status);

  // A copy of the model's breaker, for diagnostics and tests.
  std::optional<CircuitBreaker> snapshot(std::string_view model_id) const;

 private:
  const kiv::base::Clock* clock_;
  mutable std::mutex mu_;
  CircuitBreakerRegistry registry_;
};

// The first incoherence of a video request as its fixed message, or nothing.
std::optional<std::string> validate_video_request(const GenerateVideoRequest& request);

// The names of the set advanced voice controls, in the order "reference_audio_path",
// "reference_text", "voice_instruction".
std::vector<std::string> advanced_tts_controls(const SynthesizeRequest& request);

}  // namespace kiv::inference
