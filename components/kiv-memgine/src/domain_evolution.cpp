// Per-domain outcome counts, domain evolution, and the store's side of the engine's skill
// learning: model calls, the distillation texts and admission of distilled skills.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/memgine/distillation.hpp"
#include "kiv/memgine/memgine.hpp"
#include "tenant.hpp"

namespace kiv::memgine {
namespace {

void count_one(std::uint64_t& count) {
  if (count != UINT64_MAX) ++count;
}

bool is_failure_kind(std::string_view kind) {
  return kind == "policy_violation" || kind == "action_rejected" || kind == "action_failed";
}

std::string joined(const std::vector<std::string>& lines) { return fmt::to_string(fmt::join(lines, "\n")); }

// The data's "error" text; empty when the data is not an object with a string "error".
std::string_view error_text(const json::Value& data) {
  const json::Value* error = data.is_object() ? data.find("error") : nullptr;
  return error != nullptr && error->is_string() ? std::string_view(error->as_string()) : std::string_view();
}

inference::GenerateRequest evolution_request(std::string prompt, const std::optional<std::string>& model,
                                             double temperature, double top_p, std::uint64_t max_tokens) {
  inference::GenerateRequest request;
  request.prompt = std::move(prompt);
  request.model = model;
  request.params.temperature = temperature;
  request.params.top_p = top_p;
  request.params.max_tokens = {max_tokens, true};
  return request;
}

std::vector<engine::DistilledSkill> crossing(const std::vector<DistilledSkill>& skills) {
  std::vector<engine::DistilledSkill> out;
  out.reserve(skills.size());
  for (const DistilledSkill& skill : skills) out.push_back({skill.name, json::to_value(skill)});
  return out;
}

}  // namespace

void Memgine::record_domain_outcome(const std::optional<std::string>& tenant, std::string_view domain, bool success) {
  DomainStats& stats = domain_stats_[ScopeKey{normalised_tenant(tenant), std::string(domain)}];
  count_one(success ? stats.successes : stats.failures);
}

void Memgine::record_domain_evolution(const std::optional<std::string>& tenant, std::string_view domain) {
  auto it = domain_stats_.find(ScopeKey{normalised_tenant(tenant), std::string(domain)});
  if (it == domain_stats_.end()) return;
  it->second.successes = 0;
  it->second.failures = 0;
  it->second.last_evolved_at = now();
}

std::vector<ScopeKey> Memgine::domains_below(double threshold, bool tenants) const {
  std::vector<ScopeKey> out;
  for (const auto& [key, stats] : domain_stats_) {
    if (key.tenant && !tenants) continue;
    // Exact in 128 bits: two saturated counts still add up.
    const unsigned __int128 n = static_cast<unsigned __int128>(stats.successes) + stats.failures;
    if (n <= 2) continue;
    const double rate = static_cast<double>(stats.successes) / static_cast<double>(n);
    if (threshold > rate) out.push_back(key);
  }
  return out;
}

boost::asio::awaitable<std::vector<DistilledSkill>> Memgine::evolve_domain_skills(
    std::optional<std::string> tenant, std::string domain, std::vector<engine::SkillTraceEvent> events) {
  if (!embedder_) co_return std::vector<DistilledSkill>{};

  std::vector<std::string> failure_lines;
  for (const engine::SkillTraceEvent& event : events) {
    if (!is_failure_kind(event.kind)) continue;
    failure_lines.push_back(
        fmt::format("- tool={}, error={}", event.tool ? std::string_view(*event.tool) : "?", error_text(event.data)));
  }
  if (failure_lines.empty()) co_return std::vector<DistilledSkill>{};

  // The tenant's skills as passed in (none matches only none), global or of this domain, in slot
  // order; challengers under their own names.
  std::vector<std::string> skill_lines;
  for (NodeIndex index = 0; index < graph_.node_bound(); ++index) {
    if (!graph_.contains(index) || graph_.node(index).kind != NodeKind::Skill) continue;
    const std::optional<SkillMeta> meta = skill_meta_of_node(index);
    if (!meta || meta->tenant_id != tenant) continue;
    if (meta->scope.is_global()) {
      skill_lines.push_back(fmt::format("- [global] {}: {}", meta->name, meta->description));
    } else if (*meta->scope.domain == domain) {
      skill_lines.push_back(fmt::format("- [{}] {}: {}", domain, meta->name, meta->description));
    }
  }
  const std::string current = skill_lines.empty() ? "No skills exist yet for this domain." : joined(skill_lines);

  std::vector<std::string> rejected_lines;
  if (auto it = rejected_skills_.find(ScopeKey{normalised_tenant(tenant), domain}); it != rejected_skills_.end()) {
    for (const RejectedSkill& r : it->second) rejected_lines.push_back(fmt::format("- {}: {}", r.name, r.description));
  }
  const std::string rejected = rejected_lines.empty() ? "(none)" : joined(rejected_lines);

  const inference::GenerateRequest request = evolution_request(
      build_evolution_prompt(domain, current, joined(failure_lines), rejected), evolution_model_, 0.3, 0.9, 1024);
  const std::shared_ptr<FactEmbedder> embedder = embedder_;  // kept for the whole call
  std::optional<std::string> reply;
  try {
    reply = co_await embedder->generate(request);
  } catch (const inference::InferenceError&) {
  }
  if (!reply) co_return std::vector<DistilledSkill>{};

  std::vector<DistilledSkill> proposed = memgine::parse_distilled_skills(*reply);
  std::size_t admitted = 0;
  for (const DistilledSkill& skill : proposed) admitted += ingest_distilled_skill(skill, tenant) ? 1 : 0;
  if (admitted > 0) record_domain_evolution(tenant, domain);
  co_return proposed;
}

boost::asio::awaitable<base::Outcome<std::string>> Memgine::generate(const engine::DistillationRequest& request) {
  if (!embedder_) co_return base::Outcome<std::string>::failure("no model attached to the memory engine");
  const inference::GenerateRequest generate_request =
      evolution_request(request.prompt, request.model, request.temperature, request.top_p, request.max_tokens);
  const std::shared_ptr<FactEmbedder> embedder = embedder_;
  std::optional<std::string> failure;
  std::string reply;
  try {
    reply = co_await embedder->generate(generate_request);
  } catch (const inference::InferenceError& e) {
    failure = e.display();
  }
  if (failure) co_return base::Outcome<std::string>::failure(std::move(*failure));
  co_return base::Outcome<std::string>::success(std::move(reply));
}

std::string Memgine::format_succeeded_events(const std::vector<engine::SkillTraceEvent>& events) const {
  return memgine::format_succeeded_events(events);
}

std::string Memgine::format_failed_events(const std::vector<engine::SkillTraceEvent>& events) const {
  return memgine::format_failed_events(events);
}

std::vector<engine::DistilledSkill> Memgine::parse_distilled_skills(std::string_view reply) const {
  return crossing(memgine::parse_distilled_skills(reply));
}

boost::asio::awaitable<std::size_t> Memgine::ingest_distilled_skill_batch(std::vector<engine::DistilledSkill> skills,
                                                                          std::optional<std::string> tenant_id) {
  std::size_t admitted = 0;
  for (const engine::DistilledSkill& crossed : skills) {
    DistilledSkill skill;
    try {
      skill = json::from_value<DistilledSkill>(crossed.data);
    } catch (const json::Error&) {
      continue;
    }
    admitted += ingest_distilled_skill(skill, tenant_id) ? 1 : 0;
  }
  co_return admitted;
}

boost::asio::awaitable<std::vector<std::string>> Memgine::find_domains_needing_evolution(double threshold) {
  std::vector<std::string> names;
  for (ScopeKey& key : domains_below(threshold, false)) names.push_back(std::move(key.domain));
  co_return names;
}

boost::asio::awaitable<std::vector<engine::DistilledSkill>> Memgine::evolve_domain_skills(
    const std::vector<engine::SkillTraceEvent>& failures, std::string_view domain) {
  std::optional<std::string> no_tenant;
  std::string name(domain);
  std::vector<engine::SkillTraceEvent> events = failures;
  const std::vector<DistilledSkill> evolved =
      co_await evolve_domain_skills(std::move(no_tenant), std::move(name), std::move(events));
  co_return crossing(evolved);
}

}  // namespace kiv::memgine
