/*
 * Decides which permission tier a skill may be deployed with, judged by its provenance. Known
 * vulnerabilities or a poor run history lead to denial at once; otherwise signature, scan and
 * source give a trust level, and that level sets a ceiling. A request within the ceiling is
 * granted as asked, and one above it is cut down to the ceiling instead of being refused.
 */
#include "kiv/engine/gates/skill_gate.hpp"

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/json/record.hpp"

namespace kiv::engine {

KIV_JSON_DEFINE_ENUM(SkillSource, "SkillSource", {SkillSource::official, "official"},
                     {SkillSource::first_party, "first_party"}, {SkillSource::community, "community"},
                     {SkillSource::unknown, "unknown"});

// A missing `source` reads as unknown, which limits the skill to verified at best, because
// official trust requires the official source.
KIV_JSON_DEFINE(SkillProvenance, "SkillProvenance", field("signed", &SkillProvenance::signed_).or_default(),
                field("signer_trusted", &SkillProvenance::signer_trusted).or_default(),
                field("scanned", &SkillProvenance::scanned).or_default(),
                field("vulnerabilities", &SkillProvenance::vulnerabilities).or_default(),
                field("source", &SkillProvenance::source).default_value(SkillSource::unknown),
                field("success_count", &SkillProvenance::success_count).or_default(),
                field("fail_count", &SkillProvenance::fail_count).or_default());

KIV_JSON_DEFINE_ENUM(SkillTrust, "SkillTrust", {SkillTrust::untrusted, "untrusted"},
                     {SkillTrust::community, "community"}, {SkillTrust::verified, "verified"},
                     {SkillTrust::official, "official"});

KIV_JSON_DEFINE_ENUM(DeploymentOutcome, "DeploymentOutcome", {DeploymentOutcome::allow, "allow"},
                     {DeploymentOutcome::downgrade, "downgrade"}, {DeploymentOutcome::deny, "deny"});

KIV_JSON_DEFINE(SkillDeploymentDecision, "SkillDeploymentDecision",
                field("trust", &SkillDeploymentDecision::trust),
                field("ceiling", &SkillDeploymentDecision::ceiling),
                field("granted", &SkillDeploymentDecision::granted),
                field("outcome", &SkillDeploymentDecision::outcome),
                field("reason", &SkillDeploymentDecision::reason));

// Capitalised for the reason texts; the JSON form uses the lower-case names defined above.
std::string_view skill_trust_display(SkillTrust trust) noexcept {
  switch (trust) {
    case SkillTrust::untrusted:
      return "Untrusted";
    case SkillTrust::community:
      return "Community";
    case SkillTrust::verified:
      return "Verified";
    case SkillTrust::official:
      return "Official";
  }
  return "Untrusted";
}

namespace {

// Shared by each path that ends in denial, so the trust reported is untrusted even for a signed
// and scanned skill that was turned down for a vulnerability. `ceiling` and `granted` keep their
// default values.
SkillDeploymentDecision deny_untrusted() {
  SkillDeploymentDecision decision;
  decision.trust = SkillTrust::untrusted;
  decision.outcome = DeploymentOutcome::deny;
  decision.reason = fmt::format(
      "skill is {}: deployment denied (unsigned/unscanned, vulnerable, or degraded provenance)",
      skill_trust_display(SkillTrust::untrusted));
  return decision;
}

// Tests run from the strictest level down, and the first match wins. A signed, scanned skill from
// the official source whose signer is not trusted is verified, not official. Without a scan a
// skill is untrusted, whatever its signature.
SkillTrust trust_of(const SkillProvenance& p) {
  if (p.signed_ && p.signer_trusted && p.scanned && p.source == SkillSource::official) return SkillTrust::official;
  if (p.signed_ && p.scanned) return SkillTrust::verified;
  if (p.scanned) return SkillTrust::community;  // scanned, not signed
  return SkillTrust::untrusted;
}

}  // namespace

SkillDeploymentDecision decide_skill_deployment(const SkillProvenance& provenance, PermissionTier requested) {
  // Degraded: more than 2 failures beyond the successes, compared without wrap-around.
  const bool degraded = provenance.fail_count > provenance.success_count &&
                        provenance.fail_count - provenance.success_count > 2;
  // Comes before the trust level so that no signature can outweigh it. With 2 successes, 4
  // failures are still accepted and 5 count as degraded.
  if (provenance.vulnerabilities > 0 || degraded) return deny_untrusted();

  const SkillTrust trust = trust_of(provenance);
  PermissionTier ceiling = PermissionTier::read_only;
  switch (trust) {
    case SkillTrust::untrusted:
      // The other levels go on to the ceiling check; this one has no ceiling, so even a read_only
      // request is denied.
      return deny_untrusted();
    case SkillTrust::community:
      ceiling = PermissionTier::read_only;
      break;
    case SkillTrust::verified:
      ceiling = PermissionTier::sandbox_edit;
      break;
    case SkillTrust::official:
      ceiling = PermissionTier::full_access;
      break;
  }

  SkillDeploymentDecision decision;
  decision.trust = trust;
  decision.ceiling = ceiling;
  // A verified skill that requests full_access gets sandbox_edit with the outcome downgrade; if it
  // requests read_only it gets just that, since the ceiling limits a grant and does not raise it.
  if (requested <= ceiling) {
    decision.granted = requested;
    decision.outcome = DeploymentOutcome::allow;
    decision.reason = fmt::format("skill is {}: granted {} (\u2264 {} ceiling)", skill_trust_display(trust),
                                  permission_tier_name(requested), permission_tier_name(ceiling));
  } else {
    decision.granted = ceiling;
    decision.outcome = DeploymentOutcome::downgrade;
    decision.reason = fmt::format("skill is {}: requested {} exceeds the {} ceiling \u2014 downgraded to {}",
                                  skill_trust_display(trust), permission_tier_name(requested),
                                  permission_tier_name(ceiling), permission_tier_name(ceiling));
  }
  return decision;
}

// The rejected text is shown through `quoted_excerpt` and not pasted in raw, because it is
// arbitrary input.
std::string invalid_requested_tier_message(std::string_view requested) {
  return fmt::format("invalid requested_tier {} (expected read_only|sandbox_edit|full_access)",
                     base::utf8::quoted_excerpt(requested));
}

}  // namespace kiv::engine
