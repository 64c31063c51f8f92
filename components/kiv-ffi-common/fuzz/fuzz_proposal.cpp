// Fuzz target: the proposal text `execute` takes, read exactly as the bridge reads it; whatever
// reads must write and read back to the same text, and the plan's levels must be computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ir/dag.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/testing/fuzz_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = kiv::ffi_common::decode<kiv::ir::ActionProposal>(text);
  const auto record = kiv::testing::read_and_round_trip<kiv::ir::ActionProposal>(text);
  if (static_cast<bool>(decoded) != record.has_value()) std::abort();
  if (record) (void)kiv::ir::build_action_dag(record->actions);
  return 0;
}
