/*
 * Checks the conversions between a manifest and the process spec a supervisor runs, the capability
 * table of the host, and the test of a manifest against that host. Small helpers turn results into
 * text, so one table can mix successes and exact error messages. Host checks go from version to
 * required capabilities to optional ones, and the cases pin that order because the first failure
 * ends the check. The last test covers the pre-release ordering that version matching relies on.
 */
#include "kiv/registry/projection.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/env.hpp"
#include "semver.hpp"

namespace kiv::registry {
namespace projection_test {

using kiv::testing::ScopedEnv;

// The fixed id `echo` is the name quoted in the expected error messages, so changing it here
// breaks those texts.
AgentManifest process_manifest(ExternalProcessTransport transport) {
  return AgentManifest{.agent = {.id = "echo", .name = "Echo"}, .transport = std::move(transport)};
}

// The restart settings and the token differ from the transport defaults, for example 3 restarts
// against 10. A conversion that lost one of them would fall back to the default and fail the
// comparison.
AgentProcessSpec full_spec() {
  return AgentProcessSpec{.id = "echo",
                          .name = "Echo",
                          .command = "/usr/bin/echo",
                          .args = {"-n", "hi"},
                          .cwd = "/var/lib",
                          .env = {{"A", "1"}, {"B", "2"}},
                          .restart = RestartPolicy::always,
                          .max_restarts = 3,
                          .backoff_secs = 9,
                          .auto_start = true,
                          .token = "tok",
                          .capabilities = {"x", "y"}};
}

// A success is shown as the projected command in parentheses, so it cannot be taken for an error
// text and the table below can hold both outcomes.
std::string projection_error(const AgentManifest& manifest) {
  const auto spec = agent_spec_from_manifest(manifest);
  if (spec.ok()) return "(projected: " + spec.value().command + ")";
  return spec.error().display();
}

TEST(ManifestProjection, FailuresAndCommandSources) {
  // Interpreter names are looked up through this PATH. `sh` is expected from the second directory,
  // so the search has to go on past the first, and the case needs a machine that has /usr/bin/sh.
  ScopedEnv path("PATH", "/nonexistent:/usr/bin");
  const std::string pure_data =
      "agent `echo` is a pure_data bundle; supervisor cannot spawn it. Pure-data agents are loaded by the runtime in a "
      "later phase.";
  const std::string both =
      "agent `echo` sets both `command` and `interpreter`; set either `command` (absolute) or `interpreter` "
      "(PATH-resolved), not both";
  const std::string neither =
      "agent `echo` has transport.kind=external_process but no `command` or `interpreter`; health_url-only entries "
      "are tracked but not spawned by the supervisor in this phase.";
  // An empty text counts as unset before the two sources are compared. An empty `command` with
  // interpreter `sh` is therefore not the `both` error but resolves to /usr/bin/sh. A `command` is
  // passed on unchanged, without a PATH lookup.
  const struct {
    const char* name;
    AgentManifest manifest;
    std::string expected;
  } cases[] = {
      {"pure data", AgentManifest{.agent = {.id = "echo", .name = "Echo"}, .transport = PureData{}}, pure_data},
      {"both", process_manifest({.command = "/usr/bin/echo", .interpreter = "sh"}), both},
      {"neither", process_manifest({}), neither},
      {"neither, health only", process_manifest({.health_url = "http://127.0.0.1:9/health"}), neither},
      {"empty texts count as absent", process_manifest({.command = "", .interpreter = ""}), neither},
      {"empty command, interpreter", process_manifest({.command = "", .interpreter = "sh"}), "(projected: /usr/bin/sh)"},
      {"relative command kept as written", process_manifest({.command = "bin/agent"}), "(projected: bin/agent)"},
      {"interpreter not found", process_manifest({.interpreter = "no-such-interpreter-here"}),
       "invalid agent command: no-such-interpreter-here (interpreter not found on $PATH)"},
      {"interpreter with a path", process_manifest({.interpreter = "bin/sh"}),
       "invalid agent command: bin/sh (interpreter name must be a bare program name, not a path; pass paths via "
       "`command`)"},
  };
  for (const auto& c : cases) EXPECT_EQ(projection_error(c.manifest), c.expected) << c.name;

  // The kind separates the two families of failure: invalid_command when the interpreter cannot be
  // resolved, and `other` when the manifest names nothing to run.
  const auto lookup = agent_spec_from_manifest(process_manifest({.interpreter = "nope"}));
  EXPECT_EQ(lookup.error().kind, SupervisorErrorKind::invalid_command);
  EXPECT_EQ(agent_spec_from_manifest(process_manifest({})).error().kind, SupervisorErrorKind::other);
}

TEST(ManifestProjection, RoundTrips) {
  // Spec -> manifest -> spec is the identity for a spec with a command.
  const AgentProcessSpec spec = full_spec();
  const AgentManifest manifest = manifest_from_agent_spec(spec);
  // A spec has no place for these four sections, so a manifest built from it leaves them unset.
  // The capability list of the spec goes into the transport, not into the `capabilities` section.
  EXPECT_FALSE(manifest.publisher || manifest.runtime || manifest.lifecycle || manifest.capabilities);
  const auto& transport = std::get<ExternalProcessTransport>(manifest.transport);
  EXPECT_EQ(transport.command, "/usr/bin/echo");
  EXPECT_FALSE(transport.interpreter || transport.health_url || transport.sha256 || transport.binary_url);
  EXPECT_EQ(agent_spec_from_manifest(manifest).value(), spec);

  // An empty command is written, but does not project back.
  AgentProcessSpec empty = spec;
  // Clearing the command gives a manifest whose `command` is set but empty. Projection treats that
  // as absent, so the way back ends in the same error kind as a manifest with no command at all.
  empty.command.clear();
  EXPECT_EQ(std::get<ExternalProcessTransport>(manifest_from_agent_spec(empty).transport).command, "");
  EXPECT_EQ(agent_spec_from_manifest(manifest_from_agent_spec(empty)).error().kind, SupervisorErrorKind::other);

  // Manifest -> spec -> manifest keeps only what a spec carries.
  AgentManifest installed = manifest_from_agent_spec(spec);
  // From here on the manifest gains data that a process spec cannot carry. `command` stays set and
  // `interpreter` unset, so projection still succeeds.
  installed.agent.version = "1.0.0";
  installed.publisher = PublisherInfo{.key_id = "k", .signature = "s"};
  installed.runtime = RuntimeRequirements{.kiv_min_version = "0.40.0"};
  installed.lifecycle = LifecyclePolicy{.stateful = true};
  installed.capabilities = CapabilityDeclarations{.required = {{"inference", {"embedding"}}}};
  auto& t = std::get<ExternalProcessTransport>(installed.transport);
  t.sha256 = "abc";
  t.binary_url = "https://example.invalid/agent";
  t.health_url = "http://127.0.0.1:1/health";
  // Compares with the manifest built before the additions: version, sections, hash and URLs must
  // all be gone after the trip through a spec.
  EXPECT_EQ(manifest_from_agent_spec(agent_spec_from_manifest(installed).value()), manifest);
}

TEST(ManifestProjection, Spawnable) {
  EXPECT_FALSE(manifest_can_spawn(AgentManifest{.transport = PureData{}}));
  // With a `health_url` and no `command`, the answer is no even though an interpreter is given.
  // Adding a `command`, as in the next line, turns it to yes.
  EXPECT_FALSE(manifest_can_spawn(process_manifest({.interpreter = "sh", .health_url = "http://h/"})));
  EXPECT_TRUE(manifest_can_spawn(process_manifest({.command = "/bin/a", .health_url = "http://h/"})));
  EXPECT_TRUE(manifest_can_spawn(process_manifest({})));  // spawnable, though its projection fails
}

TEST(HostCapabilities, FixedTable) {
  const HostCapabilities host = known_capability_names(kReleaseVersion);
  // Pins the release version, so a change of kReleaseVersion has to be matched here. The host
  // checks below name their versions as plain text and do not follow the constant.
  EXPECT_EQ(host.version, "0.46.0");
  EXPECT_EQ(host.provided.size(), 4u);
  EXPECT_EQ(host.provided.begin()->first, "a2a");
  // Groups are sorted by name, but the names within a group keep their listed order, as
  // `subscribe` before `emit` shows.
  EXPECT_EQ(host.provided.at("a2ui"), (std::vector<std::string>{"render_report.subscribe", "render_report.emit",
                                                                  "patch_components.emit", "surface_subscribe"}));
  EXPECT_EQ(host.provided.at("storage").back(), "temporary");
}

// The runtime section is created only when a minimum version is given, so std::nullopt leaves the
// whole section absent and not just the field.
AgentManifest needing(std::optional<std::string> min_version, std::optional<CapabilityDeclarations> caps = {}) {
  AgentManifest m = process_manifest({.command = "/bin/a"});
  if (min_version) m.runtime = RuntimeRequirements{.kiv_min_version = std::move(min_version)};
  m.capabilities = std::move(caps);
  return m;
}

// Turns the three outcomes into one text: the error message if the check fails, "ok" if nothing is
// missing, and "ok" followed by group.name entries for optional capabilities the host lacks.
std::string check_text(const AgentManifest& manifest, std::string_view host_version = "0.46.0") {
  const auto result = check_version_requirements(manifest, known_capability_names(host_version));
  if (!result.ok()) {
    EXPECT_EQ(result.error().kind, SupervisorErrorKind::other);
    return result.error().display();
  }
  std::string missing = "ok";
  for (const auto& [group, name] : result.value()) missing += " " + group + "." + name;
  return missing;
}

// A complete version is a minimum, while a shorter one is a caret range. "0.40.0" therefore
// accepts host 0.46.0, but "0.40" means at least 0.40.0 and below 0.41.0 and refuses it. "~0.46.1"
// accepts 0.46.5 and stops before 0.47.0. A pre-release host needs a requirement that itself names
// a pre-release of the same version, so even "*" refuses 0.46.0-beta.1, while ">=0.46.0-alpha"
// accepts it because alpha sorts before beta.
TEST(HostCheck, VersionForms) {
  const auto refused = [](std::string_view wanted, std::string_view host = "0.46.0") {
    return "agent `echo` requires kiv `" + std::string(wanted) + "` but host runtime is `" + std::string(host) + "`";
  };
  const struct {
    std::optional<std::string> min_version;
    std::string host;
    std::string expected;
  } cases[] = {
      {std::nullopt, "0.46.0", "ok"},
      {"0.40.0", "0.46.0", "ok"},
      {" \t0.40.0\u00a0\n", "0.46.0", "ok"},  // Unicode blanks around a complete version
      {"0.46.0", "0.46.0", "ok"},
      {"0.46.1", "0.46.0", refused("0.46.1")},
      {"0.47.0", "0.46.0", refused("0.47.0")},
      {"0.40", "0.46.0", refused("0.40")},  // bare minor: ^0.40
      {"0.46", "0.46.0", "ok"},
      {"^0.46", "0.46.9", "ok"},
      {"~0.46.1", "0.46.0", refused("~0.46.1")},
      {"~0.46.1", "0.46.5", "ok"},
      {"~0.46.1", "0.47.0", refused("~0.46.1", "0.47.0")},
      {">=0.30, <1.0", "0.46.0", "ok"},
      {">=0.30, <0.46", "0.46.0", refused(">=0.30, <0.46")},
      {"0.*", "0.46.0", "ok"},
      {"*", "0.46.0", "ok"},
      {"1.x", "0.46.0", refused("1.x")},
      {"=0.46.0", "0.46.0", "ok"},
      {"0.40.0", "0.46.0-beta.1", refused("0.40.0", "0.46.0-beta.1")},  // a pre-release host needs a matching one
      {">=0.46.0-alpha", "0.46.0-beta.1", "ok"},
      {">=0.46.0-rc.1", "0.46.0-beta.1", refused(">=0.46.0-rc.1", "0.46.0-beta.1")},
      {"*", "0.46.0-beta.1", refused("*", "0.46.0-beta.1")},
      {"0.40.0+build.5", "0.46.0", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_text(needing(c.min_version), c.host), c.expected) << c.min_version.value_or("(none)") << " on "
                                                                        << c.host;
  }
  // A runtime section without a minimum version skips the step.
  AgentManifest no_minimum = needing(std::nullopt);
  // The section is present but names no version. The host text is not a version at all, so "ok"
  // shows that the host is not parsed when there is nothing to compare.
  no_minimum.runtime = RuntimeRequirements{};
  EXPECT_EQ(check_text(no_minimum, "not a version"), "ok");
}

TEST(HostCheck, InvalidRequirementsAndHosts) {
  // These fail as requirements for different reasons, among them a missing comma between two
  // versions, a leading zero, an empty pre-release, a wildcard joined to another condition and a
  // number after a wildcard.
  for (const char* value : {"latest", "", ">=", "0.40.0 0.41.0", "01.2.3", "1.2.3-", ">= 1.2, *", "1.*.3"}) {
    const std::string text = check_text(needing(value));
    // Compares the start of the message only, leaving the parser's own detail after the colon free
    // to change.
    EXPECT_TRUE(text.starts_with("agent `echo` has invalid kiv_min_version `" + std::string(value) + "`: ")) << text;
  }
  EXPECT_TRUE(check_text(needing("0.40.0"), "0.46").starts_with("host kiv_version `0.46` is not valid semver: "));
  // Blanks around a requirement are trimmed, but those around the host version are not. The host
  // must also have all three numbers, so 0.46 is refused above.
  EXPECT_TRUE(check_text(needing("0.40.0"), " 0.46.0").starts_with("host kiv_version ` 0.46.0` is not valid semver: "));
}

// Required names are walked in sorted group order and the first one missing ends the check, so
// `vault.read` is reported although `web` was written first. A group the host does not know is no
// failure by itself: `vision` with an empty list has no name to miss. Missing optional names are
// collected instead of refused, and `tool-use` is absent from that list because the host provides
// it.
TEST(HostCheck, CapabilityWalks) {
  const auto required = [](CapabilityMap map) { return CapabilityDeclarations{.required = std::move(map)}; };
  const struct {
    const char* name;
    AgentManifest manifest;
    std::string expected;
  } cases[] = {
      {"provided", needing(std::nullopt, required({{"inference", {"text-generation"}}})), "ok"},
      {"missing name", needing(std::nullopt, required({{"inference", {"text-generation", "image-generation"}}})),
       "agent `echo` requires `inference.image-generation` but host does not provide it"},
      {"case matters", needing(std::nullopt, required({{"storage", {"Temporary"}}})),
       "agent `echo` requires `storage.Temporary` but host does not provide it"},
      {"first in group order", needing(std::nullopt, required({{"web", {"fetch"}}, {"vault", {"read"}}})),
       "agent `echo` requires `vault.read` but host does not provide it"},
      {"unknown group with an empty list", needing(std::nullopt, required({{"vision", {}}})), "ok"},
      {"optional, in walk order",
       needing(std::nullopt, CapabilityDeclarations{.optional = {{"web", {"fetch"}}, {"inference", {"tool-use", "speech"}}}}),
       "ok inference.speech web.fetch"},
      {"denied is not examined", needing(std::nullopt, CapabilityDeclarations{.denied = {{"a2a", {"message_send"}}}}),
       "ok"},
      {"version first", needing("0.47.0", required({{"web", {"fetch"}}})),
       "agent `echo` requires kiv `0.47.0` but host runtime is `0.46.0`"},
      {"required before optional",
       needing(std::nullopt, CapabilityDeclarations{.required = {{"web", {"fetch"}}}, .optional = {{"x", {"y"}}}}),
       "agent `echo` requires `web.fetch` but host does not provide it"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_text(c.manifest), c.expected) << c.name;
}

// Compares all 64 pairs, so both directions and equality are covered. Numeric parts compare as
// numbers, which puts 2 before 11, and rank below words, which puts alpha.1 before alpha.beta. A
// shorter list comes before a longer one that starts with it. The empty list stands for a finished
// release and ranks highest.
TEST(SemverOrder, PreReleasePrecedence) {
  // 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-alpha.beta < 1.0.0-beta < 1.0.0-beta.2 < 1.0.0-beta.11 < 1.0.0-rc.1 < 1.0.0
  const std::vector<std::vector<std::string>> ordered = {
      {"alpha"}, {"alpha", "1"}, {"alpha", "beta"}, {"beta"}, {"beta", "2"}, {"beta", "11"}, {"rc", "1"}, {}};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(semver::compare_pre(ordered[i], ordered[j]), i < j ? -1 : (i == j ? 0 : 1)) << i << " " << j;
    }
  }
  // A leading zero is allowed in build metadata, so `b.07` survives unchanged, while the
  // pre-release `01` is refused below.
  EXPECT_EQ(semver::parse_version("1.2.3-rc.1+b.07").value().to_string(), "1.2.3-rc.1+b.07");
  // The last entry is one above the largest unsigned 64-bit number, so it must be refused and not
  // wrap round to 0.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-01", "v1.2.3", "1.2.3 ", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(semver::parse_version(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kiv::registry
