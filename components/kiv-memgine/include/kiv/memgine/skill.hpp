// The records of the skill library: a stored skill (`SkillMeta`) with its trigger, scope, status,
// statistics and deployment ceiling, and a skill proposed by a language model (`DistilledSkill`).
//
// Plain value types without behaviour. Their JSON form is fixed: `skill_meta_to_json` writes one
// compact canonical object (keys in field order, absent `incumbent`, `deployment_tier`,
// `structured` and the optional statistics left out, an absent `tenant_id` as null); the readers
// are strict (errors end in " at line L column C", nothing partial is returned) but accept missing
// fields with defaults, unknown keys, nulls for optional members, positional arrays and the
// one-member object form of enumeration values. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/engine/gates/permission_tier.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

namespace kiv::memgine {

// The deployment ceiling granted to a skill: the engine's permission tiers, with their texts.
using DeploymentTier = engine::PermissionTier;

// A machine-readable trigger: a free-text kind and its data as a JSON tree.
struct StructuredTrigger {
  std::string kind;
  json::Value signature;
  bool operator==(const StructuredTrigger&) const = default;
};

// When a skill applies. All four members may be set at once.
struct SkillTrigger {
  std::string persona;
  std::string url_pattern;
  std::vector<std::string> task_keywords;
  std::optional<StructuredTrigger> structured;
  bool operator==(const SkillTrigger&) const = default;
};

// Global, or one domain (an empty domain name stays a domain scope).
struct SkillScope {
  std::optional<std::string> domain;  // none: global

  static SkillScope global() { return {}; }
  static SkillScope of_domain(std::string name) { return SkillScope{std::move(name)}; }
  bool is_global() const noexcept { return !domain.has_value(); }
  bool operator==(const SkillScope&) const = default;
};

// `provisional`: a challenger on trial; `active`: trusted.
enum class SkillStatus : std::uint8_t { active = 0, provisional = 1 };

struct SkillStats {
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  bool degraded = false;
  bool broken_for_repair = false;
  std::optional<double> completion_rate;
  std::optional<std::uint64_t> complaint_count;
  std::optional<json::Timestamp> last_used_at;
  bool operator==(const SkillStats&) const = default;
};

struct SkillMeta {
  std::string name;
  std::string code;
  std::string platform;
  std::string description;
  SkillTrigger trigger;
  SkillScope scope;
  std::string when_to_apply;
  SkillStats stats;
  std::uint64_t version = 1;
  std::optional<std::string> tenant_id;
  SkillStatus status = SkillStatus::active;
  std::optional<std::string> incumbent;  // the active skill this challenger would replace
  std::optional<DeploymentTier> deployment_tier;
  bool operator==(const SkillMeta&) const = default;
};

// A skill proposed by a model; only ever read, as an element of a JSON array.
struct DistilledSkill {
  std::string name;
  std::string description;
  std::string when_to_apply;
  SkillScope scope;
  std::string source;  // "success", "failure" or "evolution"
  std::string domain;
  SkillTrigger trigger;
  std::string code;
  bool operator==(const DistilledSkill&) const = default;
};

KIV_JSON_DECLARE(StructuredTrigger);
KIV_JSON_DECLARE(SkillTrigger);
KIV_JSON_DECLARE(SkillStatus);
KIV_JSON_DECLARE(SkillStats);
KIV_JSON_DECLARE(SkillMeta);
KIV_JSON_DECLARE(DistilledSkill);
void kiv_json_read(json::Reader& r, SkillScope& scope);
void kiv_json_write(json::Writer& w, const SkillScope& scope);

// The compact canonical JSON text. Cannot fail.
std::string skill_meta_to_json(const SkillMeta& meta);
// One `SkillMeta` from the whole text; throws json::Error with the reader's message and position.
SkillMeta skill_meta_from_json(std::string_view text);
// The records of a JSON array of `DistilledSkill`, in array order; throws json::Error.
std::vector<DistilledSkill> distilled_skills_from_json(std::string_view text);

// The pair under which rejected skills are remembered: tenant (none when absent or empty) and
// domain (the domain name, or "global" for a global skill).
struct ScopeKey {
  std::optional<std::string> tenant;
  std::string domain;
  bool operator==(const ScopeKey&) const = default;
  auto operator<=>(const ScopeKey&) const = default;
};

// One remembered rejection: the name the challenger would have had, its description and the
// fingerprint of (name, description, code).
struct RejectedSkill {
  std::string name;
  std::string description;
  std::uint64_t fingerprint = 0;
  bool operator==(const RejectedSkill&) const = default;
};

ScopeKey scope_key_of(const SkillScope& scope, const std::optional<std::string>& tenant);
// SipHash-1-3 (zero keys) of the three texts, each lower-cased, its white-space runs collapsed to
// one space and its ends trimmed, followed by 0xFF: texts differing only in case or white space
// have the same fingerprint.
std::uint64_t skill_fingerprint(std::string_view name, std::string_view description, std::string_view code);

}  // namespace kiv::memgine
