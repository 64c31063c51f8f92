// Classification on a local chat model: the prompt that lists the labels, one generation at
// temperature 0 (at most 32 tokens), and the scoring of every label against the answer.
//
// Scoring (lower-cased label L against the answer A, trimmed and lower-cased): 1.0 when L == A,
// 0.8 when A contains L, else 0.5 x the share of L's words that A contains; then best first
// (ties keep the request's order) and divided by the sum when the sum is above 0.
//
// `classify_with_local_model` drives the model like run_local_generation (exclusive use, blocks
// the calling thread; throws InferenceError); `classify_on_blocking_pool` runs it off the
// runtime's workers. The other functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/inference/records/classify_request.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/tasks/generate/local_generation.hpp"
#include "tasks/classify/classification.hpp"

namespace kiv::inference {

// The model that answers a classify request: the request's own, else the service's
// classification model, else route_small_task over the small-task settings (with the debug
// event "auto-routed classify request", target kiv_inference, field model).
std::string classification_model_id(const ClassifyRequest& request, const std::optional<std::string>& configured,
                                    std::uint64_t memory_cap_mib, std::span<const LocalModelEntry> local_models);

// "1. a\n2. b" for the labels a and b.
std::string format_numbered_lines(const std::vector<std::string>& lines);
std::string classification_prompt(std::string_view text, const std::vector<std::string>& labels);
// The generate request of a classification: the prompt above, the request's model, temperature
// 0, top_p 0.9, top_k 0, max_tokens 32, the other parameters at their defaults.
GenerateRequest classification_generate_request(const ClassifyRequest& request);
std::vector<Classification> score_labels(const std::vector<std::string>& labels, std::string_view answer);
std::vector<Classification> classify_with_local_model(const ClassifyRequest& request, LocalTextModel& model);
// The "classify" answer {"classifications": [...]} computed on the blocking pool; the caller
// holds the model exclusively until it completes. Awaited on a worker of an AsyncRuntime.
boost::asio::awaitable<kiv::json::Value> classify_on_blocking_pool(ClassifyRequest request, LocalTextModel& model);

}  // namespace kiv::inference
