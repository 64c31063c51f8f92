// Bridges of the local agent registry.
#include "kiv/ffi_common/registry.hpp"

namespace kiv::ffi_common {

namespace {

BridgeError failure(const registry::RegistryError& error) { return runtime_error(error.display()); }

}  // namespace

Result<registry::AgentRegistry> resolve_registry_dir(std::optional<std::string_view> registry_path) {
  auto opened = registry_path ? registry::AgentRegistry::open(std::filesystem::path(*registry_path))
                              : registry::AgentRegistry::open_default();
  if (!opened.ok()) return failure(opened.error());
  return std::move(opened).value();
}

BridgeResult register_agent_json(std::string_view entry_json, std::optional<std::string_view> registry_path) {
  auto entry = decode<registry::AgentEntry>(entry_json, "AgentEntry");
  if (!entry) return runtime_error(std::move(entry).error().message);
  auto opened = resolve_registry_dir(registry_path);
  if (!opened) return std::move(opened).error();
  if (auto error = opened->register_entry(*entry)) return failure(*error);
  return std::string("null");
}

BridgeResult agent_heartbeat_json(std::string_view name, std::optional<std::string_view> registry_path) {
  auto opened = resolve_registry_dir(registry_path);
  if (!opened) return std::move(opened).error();
  const auto refreshed = opened->heartbeat(name);
  if (!refreshed.ok()) return failure(refreshed.error());
  return std::string(refreshed.value() ? R"({"refreshed":true})" : R"({"refreshed":false})");
}

BridgeResult unregister_agent_json(std::string_view name, std::optional<std::string_view> registry_path) {
  auto opened = resolve_registry_dir(registry_path);
  if (!opened) return std::move(opened).error();
  if (auto error = opened->unregister(name)) return failure(*error);
  return std::string("null");
}

BridgeResult list_agents_json(std::optional<std::string_view> registry_path) {
  auto opened = resolve_registry_dir(registry_path);
  if (!opened) return std::move(opened).error();
  const auto entries = opened->list();
  if (!entries.ok()) return failure(entries.error());
  return write_json(entries.value());
}

BridgeResult reap_stale_agents_json(std::uint64_t max_age_secs, std::optional<std::string_view> registry_path) {
  auto opened = resolve_registry_dir(registry_path);
  if (!opened) return std::move(opened).error();
  const auto removed = opened->reap_stale(max_age_secs);
  if (!removed.ok()) return failure(removed.error());
  return write_json(removed.value());
}

}  // namespace kiv::ffi_common
