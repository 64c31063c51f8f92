// Codec of the multi-agent budget record.
#include "kiv/multi/budget.hpp"

#include "kiv/json/record.hpp"

namespace kiv::multi {

// These member names are the JSON keys, so renaming one changes the written record. With
// or_default() on all five, a record that names only some limits still reads, the rest keeping
// their defaults.
KIV_JSON_DEFINE(BudgetLimits, "BudgetLimits",
                field("max_input_tokens", &BudgetLimits::max_input_tokens).or_default(),
                field("max_output_tokens", &BudgetLimits::max_output_tokens).or_default(),
                field("max_total_tokens", &BudgetLimits::max_total_tokens).or_default(),
                field("max_cost_usd", &BudgetLimits::max_cost_usd).or_default(),
                field("max_agents", &BudgetLimits::max_agents).or_default());

}  // namespace kiv::multi
