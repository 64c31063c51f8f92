// The local agent registry: register_agent, agent_heartbeat, unregister_agent, list_agents and
// reap_stale_agents. They only touch small files, so the interpreter lock stays held.
#include "bodies.hpp"
#include "kiv/ffi_common/registry.hpp"

namespace kiv::ffi_python::body {

Output register_agent(Text<"entry_json"> entry_json, OptionalPath<"registry_path"> registry_path) {
  return unwrap(ffi_common::register_agent_json(*entry_json, view(*registry_path)));
}

Output agent_heartbeat(Text<"name"> name, OptionalPath<"registry_path"> registry_path) {
  return unwrap(ffi_common::agent_heartbeat_json(*name, view(*registry_path)));
}

Output unregister_agent(Text<"name"> name, OptionalPath<"registry_path"> registry_path) {
  return unwrap(ffi_common::unregister_agent_json(*name, view(*registry_path)));
}

Output list_agents(OptionalPath<"registry_path"> registry_path) {
  return unwrap(ffi_common::list_agents_json(view(*registry_path)));
}

Output reap_stale_agents(U64<"max_age_secs"> max_age_secs, OptionalPath<"registry_path"> registry_path) {
  return unwrap(ffi_common::reap_stale_agents_json(*max_age_secs, view(*registry_path)));
}

}  // namespace kiv::ffi_python::body
