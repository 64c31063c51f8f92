// The skill deployment gate: decides from a skill's provenance how far it is trusted, the highest
// permission tier that trust allows (the ceiling), and the tier it is granted for a request.
//
// Vulnerable or degraded provenance (any vulnerability, or more than 2 failed uses beyond the
// successful ones) and unscanned skills are denied. Otherwise community skills (scanned, unsigned)
// are capped at read_only, verified skills (signed and scanned) at sandbox_edit and official ones
// (signed by a trusted signer, scanned, from the official source) at full_access; a request above
// the ceiling is downgraded to it.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/engine/gates/permission_tier.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::engine {

enum class SkillSource : std::uint8_t { official, first_party, community, unknown };

// What is known of a skill's origin and track record. JSON: an object whose members are all
// optional (flags false, counts 0, source "unknown" when absent; negative counts refused; other
// members skipped), or an array of the values in the order signed, signer_trusted, scanned,
// vulnerabilities, source, success_count, fail_count, whose trailing values may be left off.
struct SkillProvenance {
  bool signed_ = false;  // JSON "signed"
  bool signer_trusted = false;
  bool scanned = false;
  std::uint64_t vulnerabilities = 0;
  SkillSource source = SkillSource::unknown;
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;

  bool operator==(const SkillProvenance&) const = default;
};

// Ordered lowest to highest.
enum class SkillTrust : std::uint8_t { untrusted, community, verified, official };

enum class DeploymentOutcome : std::uint8_t { allow, downgrade, deny };

// JSON members in this order: "trust", "ceiling" (null when none), "granted" (null when none),
// "outcome", "reason".
struct SkillDeploymentDecision {
  SkillTrust trust = SkillTrust::untrusted;
  std::optional<PermissionTier> ceiling;
  std::optional<PermissionTier> granted;
  DeploymentOutcome outcome = DeploymentOutcome::deny;
  std::string reason;

  bool operator==(const SkillDeploymentDecision&) const = default;
};

KIV_JSON_DECLARE(SkillSource);
KIV_JSON_DECLARE(SkillProvenance);
KIV_JSON_DECLARE(SkillTrust);
KIV_JSON_DECLARE(DeploymentOutcome);
KIV_JSON_DECLARE(SkillDeploymentDecision);

// The trust level as written inside reason texts: "Untrusted", "Community", "Verified", "Official".
std::string_view skill_trust_display(SkillTrust trust) noexcept;

// The gate's decision for deploying a skill of `provenance` with `requested`. Never fails.
SkillDeploymentDecision decide_skill_deployment(const SkillProvenance& provenance, PermissionTier requested);

// The refusal of a tier name that `parse_permission_tier` does not accept:
// "invalid requested_tier '{}' (expected read_only|sandbox_edit|full_access)".
std::string invalid_requested_tier_message(std::string_view requested);

}  // namespace kiv::engine
