/*
 * Checks how a skill's provenance and the tier it asks for become a deployment decision.
 * Provenance first yields a trust level, trust sets a ceiling, and the granted tier is the lower
 * of ceiling and request; untrusted skills get neither ceiling nor grant. Decisions are compared
 * whole, including the reason text, so a change of wording fails here too. Further tests cover the
 * JSON written for a decision, the object and array forms accepted for provenance, and the message
 * for an unknown tier.
 */
#include "kiv/engine/gates/skill_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"

namespace kiv::engine {
namespace skill_gate_test {

constexpr auto RO = PermissionTier::read_only;
constexpr auto SE = PermissionTier::sandbox_edit;
constexpr auto FA = PermissionTier::full_access;

// One text serves all causes of denial, so the reason does not tell which check failed.
const std::string kDenied =
    "skill is Untrusted: deployment denied (unsigned/unscanned, vulnerable, or degraded provenance)";

// The parameter order differs from the field order: `source` comes before the counts here so that
// they can default to zero, while the struct has `vulnerabilities` before `source`.
SkillProvenance provenance(bool signed_, bool signer_trusted, bool scanned, SkillSource source,
                           std::uint64_t vulnerabilities = 0, std::uint64_t successes = 0, std::uint64_t failures = 0) {
  return SkillProvenance{signed_, signer_trusted, scanned, vulnerabilities, source, successes, failures};
}

TEST(SkillGate, DecisionTable) {
  struct Case {
    std::string name;
    SkillProvenance provenance;
    PermissionTier requested;
    SkillDeploymentDecision expected;
  };
  // A denial leaves ceiling and granted tier empty, which keeps it distinct from a grant of
  // read_only.
  const SkillDeploymentDecision deny{SkillTrust::untrusted, std::nullopt, std::nullopt, DeploymentOutcome::deny, kDenied};
  const auto official = provenance(true, true, true, SkillSource::official);
  // A vulnerability or a missing scan denies even an official skill. So do failures more than two
  // above successes: 0 and 2 pass, 0 and 3 do not, nor do 1000000 and 1000003, where a rounded
  // ratio would hide the gap. With 10 successes and 1 failure, an unsigned 1 - 10 would wrap to a
  // huge number, so the comparison must avoid it. Signed and scanned gives verified, and official
  // also needs a trusted signer and the official source. Unsigned but scanned is community,
  // whatever the source or signer flag says.
  const std::vector<Case> cases = {
      {"empty provenance", SkillProvenance{}, RO, deny},
      {"official but vulnerable", provenance(true, true, true, SkillSource::official, 1), RO, deny},
      {"two failures beyond successes is fine", provenance(true, true, true, SkillSource::official, 0, 0, 2), FA,
       {SkillTrust::official, FA, FA, DeploymentOutcome::allow, "skill is Official: granted full_access (\u2264 full_access ceiling)"}},
      {"three failures beyond successes is degraded", provenance(true, true, true, SkillSource::official, 0, 0, 3), RO,
       deny},
      {"successes beyond failures never wrap", provenance(false, false, true, SkillSource::unknown, 0, 10, 1), RO,
       {SkillTrust::community, RO, RO, DeploymentOutcome::allow, "skill is Community: granted read_only (\u2264 read_only ceiling)"}},
      {"large counts compared exactly", provenance(true, false, true, SkillSource::unknown, 0, 1000000, 1000003), SE,
       deny},
      {"first_party with trusted signer is verified", provenance(true, true, true, SkillSource::first_party), SE,
       {SkillTrust::verified, SE, SE, DeploymentOutcome::allow, "skill is Verified: granted sandbox_edit (\u2264 sandbox_edit ceiling)"}},
      {"official source, untrusted signer is verified", provenance(true, false, true, SkillSource::official), FA,
       {SkillTrust::verified, SE, SE, DeploymentOutcome::downgrade,
        "skill is Verified: requested full_access exceeds the sandbox_edit ceiling \u2014 downgraded to sandbox_edit"}},
      {"signed but not scanned", provenance(true, true, false, SkillSource::official), RO, deny},
      {"community asks full_access", provenance(false, false, true, SkillSource::community), FA,
       {SkillTrust::community, RO, RO, DeploymentOutcome::downgrade,
        "skill is Community: requested full_access exceeds the read_only ceiling \u2014 downgraded to read_only"}},
      {"community asks sandbox_edit", provenance(false, true, true, SkillSource::official), SE,
       {SkillTrust::community, RO, RO, DeploymentOutcome::downgrade,
        "skill is Community: requested sandbox_edit exceeds the read_only ceiling \u2014 downgraded to read_only"}},
      {"verified asks read_only", provenance(true, false, true, SkillSource::community), RO,
       {SkillTrust::verified, SE, RO, DeploymentOutcome::allow, "skill is Verified: granted read_only (\u2264 sandbox_edit ceiling)"}},
      {"official asks read_only", official, RO,
       {SkillTrust::official, FA, RO, DeploymentOutcome::allow, "skill is Official: granted read_only (\u2264 full_access ceiling)"}},
      {"official asks sandbox_edit", official, SE,
       {SkillTrust::official, FA, SE, DeploymentOutcome::allow, "skill is Official: granted sandbox_edit (\u2264 full_access ceiling)"}},
  };
  for (const Case& c : cases) {
    // A request above the ceiling is lowered, not refused: a verified skill asking for full_access
    // gets sandbox_edit with the outcome downgrade. A request at or below the ceiling is granted
    // as asked, so an official skill asking for read_only is not raised.
    EXPECT_EQ(decide_skill_deployment(c.provenance, c.requested), c.expected) << c.name;
  }
}

TEST(SkillGate, DecisionJson) {
  // Empty tiers are written as null rather than left out, and the comparison of whole strings also
  // fixes the member order.
  EXPECT_EQ(kiv::json::write(decide_skill_deployment(SkillProvenance{}, FA)),
            R"({"trust":"untrusted","ceiling":null,"granted":null,"outcome":"deny","reason":")" + kDenied + R"("})");
  EXPECT_EQ(kiv::json::write(decide_skill_deployment(provenance(false, false, true, SkillSource::unknown), SE)),
            R"({"trust":"community","ceiling":"read_only","granted":"read_only","outcome":"downgrade",)"
            "\"reason\":\"skill is Community: requested sandbox_edit exceeds the read_only ceiling \u2014 downgraded to "
            "read_only\"}");
}

TEST(SkillGate, ProvenanceReading) {
  // Missing members take their defaults, so an empty object is valid and equals a default-built
  // provenance, which the decision table denies.
  EXPECT_EQ(kiv::json::read<SkillProvenance>("{}"), SkillProvenance{});
  // The unknown member "publisher" is ignored rather than refused.
  EXPECT_EQ(kiv::json::read<SkillProvenance>(
                R"({"signed":true,"signer_trusted":true,"scanned":true,"vulnerabilities":0,"source":"official",)"
                R"("success_count":5,"fail_count":1,"publisher":"acme"})"),
            provenance(true, true, true, SkillSource::official, 0, 5, 1));
  // Array form: signed, signer_trusted, scanned, vulnerabilities, source, success_count, fail_count.
  EXPECT_EQ(kiv::json::read<SkillProvenance>(R"([true,false,true,2,"first_party",7,3])"),
            provenance(true, false, true, SkillSource::first_party, 2, 7, 3));
  // A short array fills fields from the front and leaves the rest at their defaults, here zero
  // counts and an unknown source.
  EXPECT_EQ(kiv::json::read<SkillProvenance>(R"([false,false,true])"), provenance(false, false, true, SkillSource::unknown));

  // In turn: a negative count, a repeated member, a source outside the known set, a string for a
  // flag, and an explicit null. The last differs from leaving the member out, which is allowed.
  for (const char* bad : {R"({"vulnerabilities":-1})", R"({"scanned":true,"scanned":false})", R"({"source":"vendor"})",
                          R"({"signed":"yes"})", R"({"scanned":null})"}) {
    EXPECT_THROW(kiv::json::read<SkillProvenance>(bad), kiv::json::Error) << bad;
  }
}

TEST(SkillGate, InvalidRequestedTierText) {
  EXPECT_EQ(parse_permission_tier("FULL"), std::nullopt);
  // The message quotes the input unchanged and lists the three full names, although the parser
  // also takes aliases such as "sandbox".
  EXPECT_EQ(invalid_requested_tier_message("FULL"),
            "invalid requested_tier 'FULL' (expected read_only|sandbox_edit|full_access)");
  EXPECT_EQ(parse_permission_tier("sandbox"), SE);
}

}  // namespace
}  // namespace kiv::engine
