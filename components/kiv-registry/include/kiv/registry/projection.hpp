// The bridge between agent manifests and the supervisor's process records, and the checks of a
// manifest against what this runtime provides:
// - `agent_spec_from_manifest` / `manifest_from_agent_spec`: a manifest onto an
//   `AgentProcessSpec` and back. A manifest regenerated from a spec carries only what the spec
//   carries (no publisher, runtime, lifecycle or capability sections, no health URL).
// - `HostCapabilities` (`known_capability_names`): the runtime's version and its fixed table of
//   provided capabilities; `check_version_requirements` checks a manifest's `kiv_min_version`
//   (a semantic-version requirement) and its required and optional capabilities against it.
// Pure functions (the interpreter lookup reads PATH and the file system); thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/registry/agent_process.hpp"
#include "kiv/base/expected.hpp"
#include "kiv/registry/manifest.hpp"
#include "kiv/registry/release_version.hpp"
#include "kiv/registry/supervisor_views.hpp"

namespace kiv::registry {

// Whether the supervisor can run the manifest's agent: not a data-only bundle, and not a health
// URL without a command (an empty text counts as absent).
bool manifest_can_spawn(const AgentManifest& manifest);

// The spec of a manifest. Fails (other) for a data-only bundle, for both `command` and
// `interpreter` given, for neither given; the interpreter is looked up on PATH
// (`resolve_interpreter`, its invalid_command passed on). The command is not checked here.
base::Expected<AgentProcessSpec, SupervisorError> agent_spec_from_manifest(const AgentManifest& manifest);

// The external-process manifest of a spec; `command` always present.
AgentManifest manifest_from_agent_spec(const AgentProcessSpec& spec);

struct HostCapabilities {
  std::string version;
  CapabilityMap provided;  // group -> names, groups in byte order

  bool operator==(const HostCapabilities&) const = default;
};

// `version` with the fixed table of provided capabilities. Installation passes kReleaseVersion.
HostCapabilities known_capability_names(std::string_view version);

// (capability group, capability name)
using CapabilityRef = std::pair<std::string, std::string>;

// The optional capabilities the host lacks, in walk order; or other with the first failure: an
// invalid `kiv_min_version`, a host version that is no semantic version, a host version outside
// the requirement, a required capability the host lacks. `denied` is not examined.
base::Expected<std::vector<CapabilityRef>, SupervisorError> check_version_requirements(const AgentManifest& manifest,
                                                                                 const HostCapabilities& host);

}  // namespace kiv::registry
