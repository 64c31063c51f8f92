// RuntimeScope: who a proposal run is executed for.
//
// A plain value. Its tenant id selects the tenant part of the state store ("tenant:{id}:{key}")
// that a run reads and writes, and enters the action key of idempotent results; the whole scope
// is offered to admission gates.
#pragma once

#include <optional>
#include <string>

#include "kiv/ir/plan.hpp"

namespace kiv::engine {

struct RuntimeScope {
  std::optional<std::string> caller_id;
  std::optional<std::string> tenant_id;
  // The caller's claims; "no claims" is the empty map.
  ir::ValueMap claims;

  bool operator==(const RuntimeScope&) const = default;
};

}  // namespace kiv::engine
