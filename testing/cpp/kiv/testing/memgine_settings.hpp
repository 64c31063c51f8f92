// Settings of a memory engine for tests: one explicit value for every number the memory
// operations read (the engine itself has no defaults).
#pragma once

#include "kiv/memgine/memgine.hpp"

namespace kiv::testing {

inline memgine::MemgineSettings memgine_settings() {
  return memgine::MemgineSettings{
      .default_total_budget = 4000,
      .fact_share = 0.5,
      .conversation_share = 0.3,
      .environment_items = 5,
      .skill_limit = 3,
      .code_token_divisor = 1.0,
      .structured_token_divisor = 1.0,
      .reserved_tokens = 1000,
      .window_share = 0.25,
      .usage_bonus_weight = 0.0,
      .usage_exploration = 0.0,
      .compaction_threshold = 0.8,
      .summary_promotion_threshold = 0.9,
      .recent_turns_kept = 6,
      .chunk_max_turns = 10,
      .success_rate_threshold = 0.6,
      .min_observations = 5,
      .wilson_z = 1.96,
      .stats_carry_over = 0.5,
  };
}

}  // namespace kiv::testing
