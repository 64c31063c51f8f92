// The tool surface of a runtime (one of its four parts, see kiv/engine/runtime.hpp): the
// registered tools and what serves them. The basic file tools take this part alone.
#pragma once

#include <memory>

#include "kiv/base/locked.hpp"
#include "kiv/engine/services/rate_limit.hpp"
#include "kiv/engine/services/result_cache.hpp"
#include "kiv/engine/services/tool_handles.hpp"
#include "kiv/engine/tools/read_ledger.hpp"
#include "kiv/engine/tools/substrate.hpp"
#include "kiv/engine/tools/tool_registry.hpp"

namespace kiv::engine {

// The tools a runtime can run and what serves them.
struct ToolSurface {
  // The registered tools.
  std::shared_ptr<base::RwLocked<ToolRegistry>> tools;
  // Per-tool call limits.
  std::shared_ptr<RateLimiter> rate_limits;
  // Cached tool results.
  std::shared_ptr<ToolResultCache> result_cache;
  // Read-before-edit guard of the file tools: a default ledger and one per session.
  std::shared_ptr<ReadLedgers> read_ledgers;
  // Where commands and file operations run; a `LocalSubstrate` at first.
  base::RwLocked<std::shared_ptr<Substrate>> substrate{make_local_substrate()};
  // Detached (streaming and long-running) tool invocations.
  std::shared_ptr<ToolHandleRegistry> tool_handles;
};

}  // namespace kiv::engine
