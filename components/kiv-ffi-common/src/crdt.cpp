#include "kiv/ffi_common/crdt.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kiv/state/crdt.hpp"

namespace kiv::ffi_common {

BridgeResult crdt_merge_json(std::string_view replicas_json) {
  Result<std::vector<state::LwwMap>> replicas = decode<std::vector<state::LwwMap>>(replicas_json, "replicas");
  if (!replicas) return std::move(replicas).error();
  const state::LwwMap merged = state::merge_lww_maps(*replicas);
  // Built as generic values: every object's members come out in byte order.
  return write_json(json::Value::object({
      {"registers", json::to_value(merged)},
      {"state", json::to_value(state::lww_values(merged))},
  }));
}

BridgeResult crdt_merge_claims_json(std::string_view registries_json) {
  Result<std::vector<state::ClaimRegistry>> registries =
      decode<std::vector<state::ClaimRegistry>>(registries_json, "registries");
  if (!registries) return std::move(registries).error();
  const state::ClaimRegistry merged = state::merge_claim_registries(*registries);
  return write_json(json::Value::object({
      {"owners", json::to_value(state::claim_owners(merged))},
      {"registry", json::to_value(merged)},
  }));
}

BridgeResult crdt_export_json(std::string_view snapshot_json, std::string_view versions_json,
                              std::string_view replica) {
  Result<std::map<std::string, json::Value>> snapshot =
      decode<std::map<std::string, json::Value>>(snapshot_json, "snapshot");
  if (!snapshot) return std::move(snapshot).error();
  Result<std::map<std::string, std::uint64_t>> versions =
      decode<std::map<std::string, std::uint64_t>>(versions_json, "versions");
  if (!versions) return std::move(versions).error();
  return write_json(state::export_lww_map(*snapshot, *versions, std::string(replica)));
}

}  // namespace kiv::ffi_common
