// BudgetLimits: the optional caps of one multi-agent run (tokens, cost, number
// of agents), with its JSON decoding.
//
// Every member is optional: absent or null means no cap of that kind, and 0 is
// a cap of zero. `max_cost_usd` takes any JSON number unchecked. Unknown
// members are skipped, duplicates fail, and the record also reads from a JSON
// array of its members in order (trailing members may be left off).
//
// A plain value; distinct records may be used from different threads.
#pragma once

#include <cstdint>
#include <optional>

#include "kiv/json/codec.hpp"

namespace kiv::multi {

struct BudgetLimits {
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<double> max_cost_usd;
  std::optional<std::uint32_t> max_agents;

  bool operator==(const BudgetLimits&) const = default;
};

KIV_JSON_DECLARE(BudgetLimits);

}  // namespace kiv::multi
