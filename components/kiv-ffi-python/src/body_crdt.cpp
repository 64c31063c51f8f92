// CRDT merges of replicated maps and the export of a state snapshot.
#include "bodies.hpp"
#include "kiv/ffi_common/crdt.hpp"

namespace kiv::ffi_python::body {

Output crdt_merge(Text<"replicas_json"> replicas_json) { return unwrap(ffi_common::crdt_merge_json(*replicas_json)); }

Output crdt_export(Text<"snapshot_json"> snapshot_json, Text<"versions_json"> versions_json, Text<"replica"> replica) {
  return unwrap(ffi_common::crdt_export_json(*snapshot_json, *versions_json, *replica));
}

Output crdt_merge_claims(Text<"registries_json"> registries_json) {
  return unwrap(ffi_common::crdt_merge_claims_json(*registries_json));
}

}  // namespace kiv::ffi_python::body
