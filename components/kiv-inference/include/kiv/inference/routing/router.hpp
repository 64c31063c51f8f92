// Model registry view and the simpler ways of choosing a model.
//
// - `UnifiedRegistry`: the request's copy of the model registry, models keyed by id (its own
//   order is ascending id), with the lookups routing uses.
// - Model filters: the capability-selection query (`ModelQuery`, `model_query_matches`) and the
//   source predicates shared by selection and routing.
// - Model selection by role, capability and free memory: default models per role, candidates
//   for speech, image and video capabilities, the last-resort on-device model, free memory.
// - Small operations other subsystems call: blank-text filtering, JSON-to-text, the tournament
//   judge, model snapshot directory scanning and the frontier reference schemas.
//
// Everything here is a pure function of its arguments except `available_memory_bytes` (reads
// /proc/meminfo) and `find_next_model_snapshot_dir` (reads a directory listing). The registry is
// a plain value: copy it per request, share it read-only between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

class UnifiedRegistry {
 public:
  UnifiedRegistry() = default;
  explicit UnifiedRegistry(std::vector<ModelSchema> models);

  // Adds or replaces the model under its id.
  void insert(ModelSchema model);
  std::size_t size() const noexcept { return models_.size(); }
  bool empty() const noexcept { return models_.empty(); }

  // Exact id lookup.
  const ModelSchema* find(std::string_view id) const noexcept;
  // A model whose `name` equals the text ignoring ASCII case (the first in id order).
  const ModelSchema* find_by_name(std::string_view name) const noexcept;
  // An exact id, else a name ignoring ASCII case; nullptr when neither matches.
  const ModelSchema* resolve(std::string_view text) const noexcept;
  // All models in the registry's own order (ascending id).
  const std::map<std::string, ModelSchema, std::less<>>& models() const noexcept { return models_; }
  // All models sorted by id in ascending byte order.
  std::vector<const ModelSchema*> sorted_models() const;
  // The models listing the capability, in the registry's order.
  std::vector<const ModelSchema*> models_with_capability(ModelCapability capability) const;

 private:
  std::map<std::string, ModelSchema, std::less<>> models_;
};

// On-device source kinds: local, mlx, whisper_cpp, windows_speech, vllm_mlx,
// apple_foundation_models.
bool is_local_source(const ModelSource& source) noexcept;
// A remote_api source with protocol open_router.
bool is_openrouter_model(const ModelSchema& model) noexcept;
bool has_tag(const ModelSchema& model, std::string_view tag) noexcept;

// ---- Model filters -------------------------------------------------------------------------

// The query of capability-based selection; empty members accept every model.
struct ModelQuery {
  std::optional<std::uint64_t> max_size_mb;  // local kinds only
  std::optional<std::uint64_t> max_latency_ms;
  std::optional<double> max_output_per_mtok;
  std::vector<ModelCapability> capabilities;
  std::vector<std::string> tags;
  std::optional<std::string> provider;
  bool local_only = false;
  bool available_only = false;
};

// `openrouter_key_found` is asked only for an available OpenRouter model under
// `available_only` (the key sources are tried by the caller in their order).
bool model_query_matches(const ModelQuery& query, const ModelSchema& model,
                         const std::function<bool()>& openrouter_key_found = {});

// ---- Model selection by role, capability and memory ---------------------------------------

enum class DefaultModelRole : std::uint8_t { Generate = 0, Code = 1, Classify = 2 };

struct DefaultModelSetting {
  std::string model;
  std::optional<std::string> scope;
  DefaultModelRole role = DefaultModelRole::Generate;
};

// With a scope, the first entry of that role and exactly that scope; else (or when none
// matched) the first entry of that role without a scope.
std::optional<std::string> lookup_default_model_setting(const std::vector<DefaultModelSetting>& settings,
                                                        const std::optional<std::string>& scope,
                                                        DefaultModelRole role);

// What model selection reads of the inference engine.
struct ModelSelectionContext {
  const UnifiedRegistry* registry = nullptr;
  std::vector<DefaultModelSetting> default_models;
  bool prefer_local_speech = false;
  bool keep_remote_speech_candidates = false;
  // The configured preferred speech model for a capability and source kind, when any.
  std::function<std::optional<std::string>(ModelCapability, const ModelSource&)> preferred_speech_model;
  // Whether an OpenRouter key source exists (the three sources in their order).
  std::function<bool()> openrouter_key_found;
  // Whether a model's files are on disk.
  std::function<bool(const ModelSchema&)> model_files_present;
  // Free memory in bytes; defaults to `available_memory_bytes`.
  std::function<std::optional<std::uint64_t>()> free_memory_bytes;
};

// The configured default model text of the request's intent task, when it resolves in
// `snapshot` to a usable model.
std::optional<std::string> configured_default_model(const ModelSelectionContext& engine,
                                                    const GenerateRequest& request,
                                                    const UnifiedRegistry& snapshot);

// Speech candidates (text_to_speech, speech_to_text); throws InferenceError.
std::vector<ModelSchema> select_model_for_capability(const ModelSelectionContext& engine, ModelCapability capability,
                                                     const std::optional<std::string>& model);
// Image and video generation candidates (on-device only); throws InferenceError.
std::vector<ModelSchema> select_model_for_capability_request(const ModelSelectionContext& engine,
                                                             ModelCapability capability,
                                                             const std::optional<std::string>& model);

// The speech preference key of a model (compared field by field, smaller first).
using SpeechPreferenceKey = std::tuple<int, int, int, int, std::uint64_t, std::uint64_t>;
SpeechPreferenceKey speech_model_family(const ModelSelectionContext& engine, ModelCapability capability,
                                        const ModelSchema& model);

// The name of the smallest installed on-device model (not vllm_mlx) that can generate (and use
// tools when asked) and fits in free memory with 2048 MiB to spare.
std::optional<std::string> pick_last_resort_local_model(const ModelSelectionContext& engine, bool has_tools);

// Memory the system can hand to a new model: MemAvailable of /proc/meminfo, in bytes (saturating);
// nothing when it cannot be read.
std::optional<std::uint64_t> available_memory_bytes();
// The same figure from a meminfo text.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo);

// (cache read, cache write): min(prompt, read), then min(prompt - read, write).
std::pair<std::uint64_t, std::uint64_t> split_cached_prompt_tokens(std::uint64_t prompt_tokens,
                                                                   std::uint64_t cache_read,
                                                                   std::uint64_t cache_write) noexcept;

// Images present and not empty, or any user_multimodal message.
bool request_has_image_input(const GenerateRequest& request) noexcept;

// ---- Operations other subsystems call ------------------------------------------------------

// The text when something other than Unicode white space remains after trimming, unchanged.
std::optional<std::string> keep_nonblank_text(std::optional<std::string> value);
// A JSON string's content; any other value as compact JSON text.
std::optional<std::string> json_value_to_text(const kiv::json::Value* value);

// The given judge, else a copy of the last agent (the list must then not be empty).
template <class Agent>
Agent pick_tournament_judge(std::optional<Agent> judge, const std::vector<Agent>& agents) {
  if (judge) return std::move(*judge);
  return agents.back();
}

// The next entry of the listing that is a directory (links followed) and passes
// `is_model_directory`; unreadable entries are skipped. The listing keeps its position.
std::optional<std::filesystem::path> find_next_model_snapshot_dir(
    std::filesystem::directory_iterator& listing,
    const std::function<bool(const std::filesystem::path&)>& is_model_directory);

// Appends two schemas per record, personal-key form (`build(record, false, base)`) first, then
// the managed form (`build(record, true, base)`).
template <class Record, class Build>
void append_frontier_reference_schemas(const std::vector<Record>& records, std::string_view base,
                                       std::vector<ModelSchema>& out, Build&& build) {
  for (const Record& record : records) {
    out.push_back(build(record, false, base));
    out.push_back(build(record, true, base));
  }
}

}  // namespace kiv::inference
