// Record descriptions of agent manifests.
#include "kiv/registry/manifest.hpp"

#include "kiv/json/path.hpp"
#include "kiv/json/record.hpp"

namespace kiv::registry {

using namespace kiv::json::dsl;

// Only `id` and `name` have no fallback here; the other five may be absent, and an absent one is
// left out again on writing. The member is `namespace_` because `namespace` is a C++ keyword,
// while the key keeps the plain word.
KIV_JSON_DEFINE(AgentIdentity, "AgentIdentity",
                field("id", &AgentIdentity::id),
                field("name", &AgentIdentity::name),
                field("namespace", &AgentIdentity::namespace_).or_default().skip_if_none(),
                field("version", &AgentIdentity::version).or_default().skip_if_none(),
                field("description", &AgentIdentity::description).or_default().skip_if_none(),
                field("license", &AgentIdentity::license).or_default().skip_if_none(),
                field("homepage", &AgentIdentity::homepage).or_default().skip_if_none());

// Both keys are optional, so a publisher record may exist with neither of them.
// `load_agent_manifests` goes by the presence of the record, not of a signature, when it decides
// whether to verify.
KIV_JSON_DEFINE(PublisherInfo, "PublisherInfo",
                field("key_id", &PublisherInfo::key_id).or_default().skip_if_none(),
                field("signature", &PublisherInfo::signature).or_default().skip_if_none());

// A missing `bundle_format_version` reads as 1, not as the zero a plain default would give.
KIV_JSON_DEFINE(RuntimeRequirements, "RuntimeRequirements",
                field("kiv_min_version", &RuntimeRequirements::kiv_min_version).or_default().skip_if_none(),
                field("bundle_format_version", &RuntimeRequirements::bundle_format_version)
                    .default_value(std::uint32_t{1}));

// `stateful` has no skip mark, unlike its two neighbours, so its value is written whatever it is.
KIV_JSON_DEFINE(LifecyclePolicy, "LifecyclePolicy",
                field("stateful", &LifecyclePolicy::stateful).or_default(),
                field("persistence", &LifecyclePolicy::persistence).or_default().skip_if_none(),
                field("default_inference_complexity", &LifecyclePolicy::default_inference_complexity).or_default().skip_if_none());

// An empty list is not written and a missing key reads as an empty list, so the two cannot be told
// apart after a round trip.
KIV_JSON_DEFINE(CapabilityDeclarations, "CapabilityDeclarations",
                field("required", &CapabilityDeclarations::required).or_default().skip_if_empty(),
                field("optional", &CapabilityDeclarations::optional).or_default().skip_if_empty(),
                field("denied", &CapabilityDeclarations::denied).or_default().skip_if_empty());

// There is nothing to store besides the `kind` tag that `TransportSpec` adds.
KIV_JSON_DEFINE(PureData, "PureData");

// Each field has a fallback, so a transport holding just its `kind` is accepted: it gets
// `RestartPolicy::on_failure`, 10 restarts and a back-off of 5. Changing one of these defaults
// changes the behaviour of stored manifests that leave the key out. `cwd` is a path and needs its
// own reader and writer pair. `args`, `env`, `auto_start` and `token` carry no skip mark, so they
// are written even when empty or false.
KIV_JSON_DEFINE(ExternalProcessTransport, "ExternalProcessTransport",
                field("command", &ExternalProcessTransport::command).or_default().skip_if_none(),
                field("interpreter", &ExternalProcessTransport::interpreter).or_default().skip_if_none(),
                field("sha256", &ExternalProcessTransport::sha256).or_default().skip_if_none(),
                field("binary_url", &ExternalProcessTransport::binary_url).or_default().skip_if_none(),
                field("health_url", &ExternalProcessTransport::health_url).or_default().skip_if_none(),
                field("args", &ExternalProcessTransport::args).or_default(),
                field("cwd", &ExternalProcessTransport::cwd)
                    .or_default()
                    .skip_if_none()
                    .with(&kiv::json::read_optional_path, &kiv::json::write_optional_path),
                field("env", &ExternalProcessTransport::env).or_default(),
                field("restart", &ExternalProcessTransport::restart).default_value(RestartPolicy::on_failure),
                field("max_restarts", &ExternalProcessTransport::max_restarts).default_value(std::uint32_t{10}),
                field("backoff_secs", &ExternalProcessTransport::backoff_secs).default_value(std::uint64_t{5}),
                field("auto_start", &ExternalProcessTransport::auto_start).or_default(),
                field("token", &ExternalProcessTransport::token).or_default(),
                field("capabilities", &ExternalProcessTransport::capabilities).or_default().skip_if_empty());

// The value under `kind` picks the alternative, so `pure_data` and `external_process` are part of
// the stored format: renaming one would make existing manifests unreadable.
KIV_JSON_DEFINE_TAGGED(TransportSpec, "TransportSpec", "kind",
                       variant<PureData>("pure_data", "PureData"),
                       variant<ExternalProcessTransport>("external_process", "ExternalProcess"));

// `agent` and `transport` are the two parts a manifest must have. The other four stay absent when
// not given, which differs from a present record whose own fields took their defaults.
KIV_JSON_DEFINE(AgentManifest, "AgentManifest",
                field("agent", &AgentManifest::agent),
                field("publisher", &AgentManifest::publisher).or_default().skip_if_none(),
                field("runtime", &AgentManifest::runtime).or_default().skip_if_none(),
                field("lifecycle", &AgentManifest::lifecycle).or_default().skip_if_none(),
                field("transport", &AgentManifest::transport),
                field("capabilities", &AgentManifest::capabilities).or_default().skip_if_none());

// This is the entry for JSON text; the loader of `manifest.toml` files goes through
// `parse_manifest_toml` instead.
AgentManifest read_manifest_json(std::string_view text) { return kiv::json::read<AgentManifest>(text); }

}  // namespace kiv::registry
