// Model metadata queries: small pure functions over a model's schema, used by
// the generate path, the provider layer and the router's calibration.
// They keep no state and cannot fail; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/registry/model_schema.hpp"

namespace kiv::inference {

// `max_output_tokens` when set (0 included); otherwise context_length / 4,
// raised to 4096 and lowered to 32768.
std::uint64_t default_max_output_tokens(const ModelSchema& model) noexcept;

bool model_has_capability(const ModelSchema& model, ModelCapability capability) noexcept;

// The names that may hold the model's API key, in order: a remote source's
// `api_key_env` then its `api_key_envs` (duplicates kept); a proprietary
// source's API-key or bearer-token `env_var`; nothing otherwise.
std::vector<std::string> api_key_env_candidates(const ModelSchema& model);

// The price of one request: base prices, replaced price by price by every
// tier whose `min_prompt_tokens` is at most the prompt tokens (later tiers
// win); uncached input = prompt - cache read - cache write (stopping at 0);
// absent prices contribute nothing; divided by one million.
double estimate_request_cost(const CostModel& cost, std::uint64_t prompt_tokens, std::uint64_t output_tokens,
                             std::uint64_t cache_read_tokens, std::uint64_t cache_write_tokens) noexcept;

// "local" for the on-device source kinds (local, mlx, whisper_cpp,
// windows_speech, vllm_mlx, apple_foundation_models), "remote" for the others;
// the backend named when a requested mode cannot be served.
std::string_view source_backend_kind(const ModelSource& source) noexcept;

}  // namespace kiv::inference
