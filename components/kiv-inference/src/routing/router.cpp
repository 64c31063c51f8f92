// The model registry view, the model filters, model selection by role, capability and memory,
// and the small operations other subsystems call.
#include "kiv/inference/routing/router.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"
#include "registry/model_queries.hpp"

namespace kiv::inference {

// ---- Registry ------------------------------------------------------------------------------

UnifiedRegistry::UnifiedRegistry(std::vector<ModelSchema> models) {
  // Models go in by list order, so when two share an id the later one wins.
  for (ModelSchema& m : models) insert(std::move(m));
}

void UnifiedRegistry::insert(ModelSchema model) {
  // The key is copied out first, because the model that holds it is moved in the same call.
  std::string id = model.id;
  models_.insert_or_assign(std::move(id), std::move(model));
}

// The pointer refers to the registry's own entry, so it must not outlive the registry. An unknown
// id gives null.
const ModelSchema* UnifiedRegistry::find(std::string_view id) const noexcept {
  const auto it = models_.find(id);
  return it == models_.end() ? nullptr : &it->second;
}

// Scans in id order, so of several models sharing a name the one with the lowest id is returned.
// ASCII case is ignored here, while find needs the exact id.
const ModelSchema* UnifiedRegistry::find_by_name(std::string_view name) const noexcept {
  for (const auto& [id, m] : models_)
    if (base::utf8::equals_ignore_ascii_case(m.name, name)) return &m;
  return nullptr;
}

// An exact id beats a name: text that is one model's id and another's name resolves to the first.
const ModelSchema* UnifiedRegistry::resolve(std::string_view text) const noexcept {
  if (const ModelSchema* m = find(text)) return m;
  return find_by_name(text);
}

std::vector<const ModelSchema*> UnifiedRegistry::sorted_models() const {
  std::vector<const ModelSchema*> out;
  out.reserve(models_.size());
  for (const auto& [id, m] : models_) out.push_back(&m);  // the map already orders ids bytewise
  return out;
}

// Results follow id order, which the stable sorts further down keep for models that tie.
std::vector<const ModelSchema*> UnifiedRegistry::models_with_capability(ModelCapability capability) const {
  std::vector<const ModelSchema*> out;
  for (const auto& [id, m] : models_)
    if (model_has_capability(m, capability)) out.push_back(&m);
  return out;
}

// Scoring, filters and selection all rely on this list. A source type not named here is treated as
// not local, so a new on-device source has to be added.
bool is_local_source(const ModelSource& source) noexcept {
  return std::holds_alternative<LocalSource>(source) || std::holds_alternative<MlxSource>(source) ||
         std::holds_alternative<WhisperCppSource>(source) || std::holds_alternative<WindowsSpeechSource>(source) ||
         std::holds_alternative<VllmMlxSource>(source) ||
         std::holds_alternative<AppleFoundationModelsSource>(source);
}

// Decided by the source's protocol, whereas prior_quality looks at the openrouter tag; the two can
// differ for the same model.
bool is_openrouter_model(const ModelSchema& model) noexcept {
  const auto* remote = std::get_if<RemoteApiSource>(&model.source);
  return remote != nullptr && remote->protocol == ApiProtocol::open_router;
}

bool has_tag(const ModelSchema& model, std::string_view tag) noexcept {
  return std::find(model.tags.begin(), model.tags.end(), tag) != model.tags.end();
}

// ---- Model filters -------------------------------------------------------------------------

bool model_query_matches(const ModelQuery& query, const ModelSchema& model,
                         const std::function<bool()>& openrouter_key_found) {
  // Every listed capability is required, as is every tag below; an empty list excludes nothing.
  for (ModelCapability c : query.capabilities)
    if (!model_has_capability(model, c)) return false;
  const bool local = is_local_source(model.source);
  // The size limit binds local models alone. For size, latency and price alike, a figure the model
  // does not state passes, and so does one equal to the limit.
  if (query.max_size_mb && local && model.cost.size_mb && *model.cost.size_mb > *query.max_size_mb) return false;
  if (query.max_latency_ms && model.performance.latency_p50_ms &&
      *model.performance.latency_p50_ms > *query.max_latency_ms)
    return false;
  if (query.max_output_per_mtok && model.cost.output_per_mtok &&
      *model.cost.output_per_mtok > *query.max_output_per_mtok)
    return false;
  for (const std::string& tag : query.tags)
    if (!has_tag(model, tag)) return false;
  if (query.provider && *query.provider != model.provider) return false;
  if (query.local_only && !local) return false;
  if (!query.available_only) return true;
  if (!model.available) return false;
  // Reached after all other conditions hold, so the key lookup runs just for models that would
  // otherwise match. An empty callback counts as no key.
  if (is_openrouter_model(model)) return openrouter_key_found && openrouter_key_found();
  return true;
}

// ---- Model selection -----------------------------------------------------------------------

std::optional<std::string> lookup_default_model_setting(const std::vector<DefaultModelSetting>& settings,
                                                        const std::optional<std::string>& scope,
                                                        DefaultModelRole role) {
  // A setting for the exact scope wins, and a scope without an entry falls through to the unscoped
  // settings. Within either pass the first match in list order is taken.
  if (scope) {
    for (const DefaultModelSetting& s : settings)
      if (s.role == role && s.scope && *s.scope == *scope) return s.model;
  }
  for (const DefaultModelSetting& s : settings)
    if (s.role == role && !s.scope) return s.model;
  return std::nullopt;
}

namespace {

// Applies the same availability rule as the available_only part of model_query_matches; keep the
// two in step.
bool usable_now(const ModelSelectionContext& engine, const ModelSchema& model) {
  if (!model.available) return false;
  if (is_openrouter_model(model)) return engine.openrouter_key_found && engine.openrouter_key_found();
  return true;
}

// A context without a registry behaves like one with no models, so callers end in their usual
// not-found paths instead of following a null pointer.
const UnifiedRegistry& registry_of(const ModelSelectionContext& engine) {
  static const base::NoDestroy<UnifiedRegistry> empty;
  return engine.registry != nullptr ? *engine.registry : *empty;
}

std::string no_models_message(ModelCapability capability) {
  return "no models registered for capability " + std::string(capability_display_name(capability));
}

// An empty result means no model was named and the caller should choose. A named model either
// comes back as a one-element list or raises an error when it is unknown or lacks the capability;
// its availability is not looked at.
std::optional<std::vector<ModelSchema>> explicit_model(const ModelSelectionContext& engine,
                                                       ModelCapability capability,
                                                       const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const ModelSchema* found = registry_of(engine).resolve(*model);
  if (found == nullptr) throw InferenceError::model_not_found(*model);
  if (!model_has_capability(*found, capability))
    throw InferenceError::inference_failed("model " + found->name + " does not support " +
                                           std::string(capability_display_name(capability)));
  return std::vector<ModelSchema>{*found};
}

// Sorts a missing latency or size behind any real one, and also serves as the ceiling where memory
// sums would overflow.
constexpr std::uint64_t kAbsentLast = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<std::string> configured_default_model(const ModelSelectionContext& engine,
                                                    const GenerateRequest& request,
                                                    const UnifiedRegistry& snapshot) {
  // Without a task hint there is no role to look up, so no default applies.
  if (!request.intent || !request.intent->task) return std::nullopt;
  DefaultModelRole role = DefaultModelRole::Generate;
  switch (*request.intent->task) {
    case TaskHint::chat:
    case TaskHint::reasoning: role = DefaultModelRole::Generate; break;
    case TaskHint::code: role = DefaultModelRole::Code; break;
    case TaskHint::classify: role = DefaultModelRole::Classify; break;
  }
  // No scope is passed, so scoped settings are ignored here.
  std::optional<std::string> configured = lookup_default_model_setting(engine.default_models, std::nullopt, role);
  if (!configured) return std::nullopt;
  const ModelSchema* model = snapshot.resolve(*configured);
  // A default that is unknown or cannot be used now yields nothing rather than an error. Otherwise
  // the text is returned as configured, which may be a name and not an id.
  if (model == nullptr || !usable_now(engine, *model)) return std::nullopt;
  return configured;
}

// select_model_for_capability sorts ascending on this key, so in each part a smaller number marks
// the better choice.
SpeechPreferenceKey speech_model_family(const ModelSelectionContext& engine, ModelCapability capability,
                                        const ModelSchema& model) {
  const bool local = is_local_source(model.source);
  int source_rank;
  if (engine.prefer_local_speech) source_rank = local ? 0 : 1;
  else
    source_rank = std::holds_alternative<RemoteApiSource>(model.source) ||
                          std::holds_alternative<ProprietarySource>(model.source)
                      ? 0
                      : 1;
  // An unavailable local model still ranks ahead of an unavailable remote one.
  const int availability = model.available ? 0 : (local ? 1 : 2);
  int preferred = 1;
  // The preference is asked for per capability and source, and counts just on an exact name match.
  if (engine.preferred_speech_model) {
    const std::optional<std::string> name = engine.preferred_speech_model(capability, model.source);
    if (name && *name == model.name) preferred = 0;
  }
  // The family order applies to the two speech capabilities; for others it stays 0 and separates
  // nothing. Among speech synthesis models an unlisted name gets 2, ahead of the last listed one
  // at 3.
  int family = 0;
  if (capability == ModelCapability::text_to_speech) {
    if (model.name == "Kokoro-82M-bf16") family = 0;
    else if (model.name == "Kokoro-82M-6bit") family = 1;
    else if (model.name == "Qwen3-TTS-12Hz-1.7B-Base-5bit") family = 3;
    else family = 2;
  } else if (capability == ModelCapability::speech_to_text) {
    family = model.name == "Parakeet-TDT-0.6B-v3-MLX" ? 0 : 1;
  }
  return {source_rank, availability, preferred, family, model.performance.latency_p50_ms.value_or(kAbsentLast),
          model.cost.size_mb.value_or(kAbsentLast)};
}

std::vector<ModelSchema> select_model_for_capability(const ModelSelectionContext& engine, ModelCapability capability,
                                                     const std::optional<std::string>& model) {
  if (auto one = explicit_model(engine, capability, model)) return std::move(*one);
  std::vector<ModelSchema> list;
  for (const ModelSchema* m : registry_of(engine).models_with_capability(capability)) list.push_back(*m);
  if (list.empty()) throw InferenceError::inference_failed(no_models_message(capability));
  // Keys are computed once per model before sorting, so the preference callback does not run
  // inside comparisons. The index leads back to the model.
  std::vector<std::pair<SpeechPreferenceKey, std::size_t>> keys;
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(speech_model_family(engine, capability, list[i]), i);
  // Compares the key alone; equal keys keep the registry's id order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ModelSchema> ordered;
  // Each index occurs once, so moving out of the list cannot take the same model twice.
  for (const auto& [key, i] : keys) ordered.push_back(std::move(list[i]));
  // Remote models are dropped as soon as one local model is in the list, whether or not that one
  // is available. With no local model the remote ones stay, so the result is not emptied.
  if (!engine.keep_remote_speech_candidates &&
      std::any_of(ordered.begin(), ordered.end(), [](const ModelSchema& m) { return is_local_source(m.source); })) {
    std::erase_if(ordered, [](const ModelSchema& m) { return !is_local_source(m.source); });
  }
  return ordered;
}

std::vector<ModelSchema> select_model_for_capability_request(const ModelSelectionContext& engine,
                                                             ModelCapability capability,
                                                             const std::optional<std::string>& model) {
  // A model named by the caller is returned even when it is remote; the limit to local sources
  // applies to the automatic choice below.
  if (auto one = explicit_model(engine, capability, model)) return std::move(*one);
  std::vector<ModelSchema> list;
  for (const ModelSchema* m : registry_of(engine).models_with_capability(capability))
    if (is_local_source(m->source)) list.push_back(*m);
  if (list.empty()) throw InferenceError::inference_failed(no_models_message(capability));
  // Available models come first since false sorts before true, then smaller ones. A missing size
  // counts as 0 and so leads its group, unlike in the speech key.
  std::stable_sort(list.begin(), list.end(), [](const ModelSchema& a, const ModelSchema& b) {
    return std::make_tuple(!a.available, a.cost.size_mb.value_or(0)) <
           std::make_tuple(!b.available, b.cost.size_mb.value_or(0));
  });
  return list;
}

// Returns the name of the smallest local generation model that fits in free memory, or nothing.
// Tool use is demanded when the request has tools.
std::optional<std::string> pick_last_resort_local_model(const ModelSelectionContext& engine, bool has_tools) {
  std::vector<const ModelSchema*> picked;
  for (const auto& [id, m] : registry_of(engine).models()) {
    // This source type counts as local elsewhere but is not a candidate here.
    if (!is_local_source(m.source) || std::holds_alternative<VllmMlxSource>(m.source)) continue;
    if (std::holds_alternative<AppleFoundationModelsSource>(m.source) && !m.available) continue;
    if (!model_has_capability(m, ModelCapability::generate)) continue;
    if (has_tools && !model_has_capability(m, ModelCapability::tool_use)) continue;
    // Without a callback to confirm the files, no model qualifies.
    if (!engine.model_files_present || !engine.model_files_present(m)) continue;
    picked.push_back(&m);
  }
  std::stable_sort(picked.begin(), picked.end(), [](const ModelSchema* a, const ModelSchema* b) {
    return a->cost.size_mb.value_or(0) < b->cost.size_mb.value_or(0);
  });
  // A supplied callback replaces the system reading, even when it returns nothing. It is read once
  // so that all candidates are judged against the same figure.
  const std::optional<std::uint64_t> free =
      engine.free_memory_bytes ? engine.free_memory_bytes() : available_memory_bytes();
  for (const ModelSchema* m : picked) {
    // When free memory is unknown the check is skipped and the smallest candidate is taken.
    if (free) {
      const std::uint64_t free_mib = *free >> 20;
      const std::uint64_t size = m->cost.size_mb.value_or(0);
      // Asks for 2048 MiB beyond the model's size, capped so the sum cannot wrap to a small
      // number. A size of 4000 needs 6048, which fits into 8 GiB free, or 8192 MiB.
      const std::uint64_t need = size > kAbsentLast - 2048 ? kAbsentLast : size + 2048;
      if (need > free_mib) continue;
    }
    return m->name;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo) {
  std::istringstream in{std::string(meminfo)};
  std::string line;
  while (std::getline(in, line)) {
    // Matches at the start of the line alone; 13 below is the length of this label.
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib)) return std::nullopt;
    fields >> unit;
    // A missing unit is read as kB, any other unit is refused rather than misread.
    if (unit != "kB" && !unit.empty()) return std::nullopt;
    // Caps instead of overflowing in the multiplication; normally 16384 kB becomes 16777216 bytes.
    if (kib > kAbsentLast / 1024) return kAbsentLast;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_memory_bytes() {
  // A Linux file. Where it cannot be opened the result is empty, and pick_last_resort_local_model
  // then skips its memory check.
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return parse_meminfo_available(text.str());
}

std::pair<std::uint64_t, std::uint64_t> split_cached_prompt_tokens(std::uint64_t prompt_tokens,
                                                                   std::uint64_t cache_read,
                                                                   std::uint64_t cache_write) noexcept {
  // Reads are served first and writes get what remains, so the two never exceed the prompt and the
  // subtraction cannot wrap. A prompt of 100 with 80 read and 50 written gives 80 and 20.
  const std::uint64_t read = std::min(prompt_tokens, cache_read);
  const std::uint64_t write = std::min(prompt_tokens - read, cache_write);
  return {read, write};
}

bool request_has_image_input(const GenerateRequest& request) noexcept {
  if (request.images && !request.images->empty()) return true;
  if (!request.messages) return false;
  // A multimodal user message counts by its type; its parts are not inspected for an actual image.
  return std::any_of(request.messages->begin(), request.messages->end(),
                     [](const Message& m) { return std::holds_alternative<UserMultimodalMessage>(m); });
}

// ---- Operations other subsystems call ------------------------------------------------------

std::optional<std::string> keep_nonblank_text(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  // Trimming serves the test alone; kept text is returned with its surrounding white space.
  if (kiv::base::utf8::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> json_value_to_text(const kiv::json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // A string comes back as its bare content, without JSON quotes or escapes; other values are
  // written as JSON.
  if (value->is_string()) return std::string(value->as_string());
  return kiv::json::write(*value);
}

std::optional<std::filesystem::path> find_next_model_snapshot_dir(
    std::filesystem::directory_iterator& listing,
    const std::function<bool(const std::filesystem::path&)>& is_model_directory) {
  // The caller's iterator is advanced in place, so calling again continues after the directory
  // last returned, and an empty result means the listing is used up.
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    // The path is copied before the increment, which invalidates the current entry. Advancing
    // before the checks also keeps a skipped or returned entry from being seen again.
    std::filesystem::path path = listing->path();
    std::error_code ec;
    listing.increment(ec);
    if (ec) listing = end;  // the rest of the listing cannot be read
    std::error_code kind_ec;
    // An entry that vanished or cannot be examined is passed over without ending the search.
    if (!std::filesystem::is_directory(path, kind_ec) || kind_ec) continue;
    if (is_model_directory && is_model_directory(path)) return path;
  }
  return std::nullopt;
}

}  // namespace kiv::inference
