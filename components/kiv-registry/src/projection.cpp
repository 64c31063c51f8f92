// Manifests onto process specs and back; the host's version and capabilities, and the checks of a
// manifest against them.
#include "kiv/registry/projection.hpp"

#include <algorithm>

#include "kiv/base/utf8.hpp"
#include "kiv/registry/launch_guards.hpp"
#include "semver.hpp"

namespace kiv::registry {

namespace {

// Present and not empty.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

SupervisorError other(std::string message) { return SupervisorError{SupervisorErrorKind::other, std::move(message)}; }

// A manifest's text in backticks, as a bounded excerpt.
std::string ticked(std::string_view text) { return kiv::base::utf8::quoted_excerpt(text, '`'); }

// A group the host does not list counts the same as a missing name. Both comparisons are exact,
// case included.
bool host_provides(const HostCapabilities& host, const std::string& group, const std::string& name) {
  const auto it = host.provided.find(group);
  if (it == host.provided.end()) return false;
  return std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

// An empty result means the host is acceptable, which includes a manifest that names no minimum
// version. The host's own version is parsed only once the manifest has given a valid requirement,
// so a malformed host version goes unreported for other manifests.
std::optional<SupervisorError> check_min_version(const AgentManifest& manifest, const HostCapabilities& host) {
  if (!manifest.runtime || !manifest.runtime->kiv_min_version) return std::nullopt;
  const std::string& written = *manifest.runtime->kiv_min_version;
  const std::string& id = manifest.agent.id;
  // A complete version means "at least this version"; anything else is a requirement as written.
  std::string requirement_text = written;
  // Without this step "1.2.0" would be read as a caret requirement and refuse host 2.0.0; as
  // ">=1.2.0" it accepts it. "1.2" lacks a patch number, fails `parse_version` and stays a caret
  // requirement: host 1.3.0 passes and 2.0.0 does not.
  if (auto exact = semver::parse_version(kiv::base::utf8::trim_white_space(written)); exact.ok()) {
    requirement_text = ">=" + exact.value().to_string();
  }
  const auto requirement = semver::parse_requirement(requirement_text);
  if (!requirement.ok()) {
    return other("agent " + ticked(id) + " has invalid kiv_min_version " + ticked(written) + ": " +
                 requirement.error());
  }
  const auto version = semver::parse_version(host.version);
  if (!version.ok()) {
    return other("host kiv_version `" + host.version + "` is not valid semver: " + version.error());
  }
  // A pre-release host follows the stricter rule in `satisfies`: host 1.3.0-beta does not meet
  // "1.2.0", although its numbers are higher.
  if (!semver::satisfies(requirement.value(), version.value())) {
    return other("agent " + ticked(id) + " requires kiv " + ticked(written) + " but host runtime is `" + host.version +
                 "`");
  }
  return std::nullopt;
}

}  // namespace

// True is not a promise that a spec can be built. A process transport with neither `health_url`
// nor any way to start passes here and gets its error from `agent_spec_from_manifest`. What this
// sorts out are other transports and entries with a `health_url` but no `command`.
bool manifest_can_spawn(const AgentManifest& manifest) {
  const auto* process = std::get_if<ExternalProcessTransport>(&manifest.transport);
  if (process == nullptr) return false;
  return !(given(process->health_url) && !given(process->command));
}

// The command comes either straight from `command` or from looking up `interpreter`. An empty
// string counts as absent for both, so an empty `command` beside a filled `interpreter` is no
// conflict.
base::Expected<AgentProcessSpec, SupervisorError> agent_spec_from_manifest(const AgentManifest& manifest) {
  const std::string& id = manifest.agent.id;
  const auto* process = std::get_if<ExternalProcessTransport>(&manifest.transport);
  if (process == nullptr) {
    return other("agent " + ticked(id) +
                 " is a pure_data bundle; supervisor cannot spawn it. Pure-data agents are loaded by the runtime "
                 "in a later phase.");
  }
  std::string command;
  // This is tested before either branch, because otherwise `command` would win and the
  // `interpreter` setting would be ignored without a word.
  if (given(process->command) && given(process->interpreter)) {
    return other("agent " + ticked(id) +
                 " sets both `command` and `interpreter`; set either `command` (absolute) or `interpreter` "
                 "(PATH-resolved), not both");
  }
  if (given(process->command)) {
    command = *process->command;
  } else if (given(process->interpreter)) {
    auto resolved = resolve_interpreter(*process->interpreter);
    // A failed lookup is passed on unchanged, so its text does not gain the agent's id as the
    // other errors here do.
    if (!resolved.ok()) return resolved.error();
    command = kiv::base::utf8::lossy(resolved.value());
  } else {
    return other("agent " + ticked(id) +
                 " has transport.kind=external_process but no `command` or `interpreter`; health_url-only entries "
                 "are tracked but not spawned by the supervisor in this phase.");
  }
  // The spec keeps only the resulting command, not whether it came from an interpreter lookup, and
  // it carries the transport's `capabilities`, not the manifest's section of that name.
  return AgentProcessSpec{.id = id,
                          .name = manifest.agent.name,
                          .command = std::move(command),
                          .args = process->args,
                          .cwd = process->cwd,
                          .env = process->env,
                          .restart = process->restart,
                          .max_restarts = process->max_restarts,
                          .backoff_secs = process->backoff_secs,
                          .auto_start = process->auto_start,
                          .token = process->token,
                          .capabilities = process->capabilities};
}

// The way back from a spec is not a full inverse of `agent_spec_from_manifest`. An agent declared
// through `interpreter` returns with the resolved program as its `command`, and `health_url`,
// publisher, runtime, lifecycle and the manifest's capabilities section are left unset, since a
// spec holds none of them. Writing the result over a richer manifest would lose those parts.
AgentManifest manifest_from_agent_spec(const AgentProcessSpec& spec) {
  ExternalProcessTransport transport{.command = spec.command,
                                     .args = spec.args,
                                     .cwd = spec.cwd,
                                     .env = spec.env,
                                     .restart = spec.restart,
                                     .max_restarts = spec.max_restarts,
                                     .backoff_secs = spec.backoff_secs,
                                     .auto_start = spec.auto_start,
                                     .token = spec.token,
                                     .capabilities = spec.capabilities};
  return AgentManifest{.agent = AgentIdentity{.id = spec.id, .name = spec.name}, .transport = std::move(transport)};
}

// This table is what `host_provides` searches, so a required capability passes only if its exact
// group and name appear here. The version is stored as given; it is parsed later, in
// `check_min_version`.
HostCapabilities known_capability_names(std::string_view version) {
  return HostCapabilities{
      .version = std::string(version),
      .provided = {
          {"a2a", {"message_send", "task_subscribe"}},
          {"a2ui", {"render_report.subscribe", "render_report.emit", "patch_components.emit", "surface_subscribe"}},
          {"inference", {"text-generation", "embedding", "classification", "tool-use"}},
          {"storage", {"persistent-kv", "persistent-journal", "persistent-graph", "temporary"}},
      }};
}

// The two kinds of capability end differently: a missing required one is an error, while missing
// optional ones are collected and returned with success. An empty list therefore means that
// nothing asked for is lacking, or that nothing was asked for.
base::Expected<std::vector<CapabilityRef>, SupervisorError> check_version_requirements(const AgentManifest& manifest,
                                                                                 const HostCapabilities& host) {
  // The version is checked first, so a host that is too old is reported as such even when it also
  // lacks a required capability.
  if (auto failure = check_min_version(manifest, host)) return *std::move(failure);
  std::vector<CapabilityRef> missing;
  if (!manifest.capabilities) return missing;
  for (const auto& [group, names] : manifest.capabilities->required) {
    for (const std::string& name : names) {
      if (!host_provides(host, group, name)) {
        // Only the first missing required name is reported; the rest are not looked at.
        return other("agent " + ticked(manifest.agent.id) + " requires " + ticked(group + "." + name) +
                     " but host does not provide it");
      }
    }
  }
  for (const auto& [group, names] : manifest.capabilities->optional) {
    for (const std::string& name : names) {
      // No early return here: the caller gets the full list, in the order the map and its name
      // lists are walked.
      if (!host_provides(host, group, name)) missing.emplace_back(group, name);
    }
  }
  return missing;
}

}  // namespace kiv::registry
