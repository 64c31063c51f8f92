#pragma once
// The CRDT family: merges of replicated last-writer-wins maps and claim registries, and the
// export of a state snapshot as an LWW map.
//
// - crdt_merge_json(replicas_json): a JSON array of LWW maps merged (greater version wins, then
//   greater replica, then the later map); answers {"registers": the merged map, "state": key to
//   value}, every object's members in byte order (a register as "replica", "value", "version").
// - crdt_merge_claims_json(registries_json): a JSON array of claim registries merged (smaller
//   version wins, then smaller replica, then the later registry); answers {"owners": task to
//   claimant, "registry": the merged registry}, members in byte order.
// - crdt_export_json(snapshot_json, versions_json, replica): one register per snapshot key with
//   the key's version (0 when none) and `replica`; answers the LWW map, each register as
//   "value", "version", "replica", the keys in no defined order.
// A reading failure is a value error "invalid {} JSON: {}" with "replicas", "registries",
// "snapshot" or "versions" (read in that order for the export). Pure; thread-safe.
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"

namespace kiv::ffi_common {

BridgeResult crdt_merge_json(std::string_view replicas_json);
BridgeResult crdt_merge_claims_json(std::string_view registries_json);
BridgeResult crdt_export_json(std::string_view snapshot_json, std::string_view versions_json,
                              std::string_view replica);

}  // namespace kiv::ffi_common
