// The prompt classifier's symbol probe over the source-code symbol extractor (kiv-ast).
//
// The classifier may parse each fenced block of a prompt up to five times (once per language it
// tries) before a model is routed, and prompts come from outside. So each attempt is bounded
// beyond the extractor's own allowance of work (which stops hostile text whatever its length): a
// block longer than `max_bytes` is not parsed, and a parse still running after `parse_budget` is
// stopped by the parser's progress callback; either attempt counts as "cannot handle" (the
// classifier moves on to the next language).
//
// Thread safety: the probe keeps no state between calls; any number of threads may use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "kiv/inference/routing/adaptive_router.hpp"

namespace kiv::inference {

// A block of code in the language tried parses at several MB/s, well inside these; a parse that
// runs long is the parser's error recovery on text of another language or none (tens of
// milliseconds for a 200-line block of prose).
struct SymbolProbeLimits {
  std::size_t max_bytes = 64 * 1024;
  std::chrono::milliseconds parse_budget{25};

  // Defaults, each replaced by its setting when that is a positive whole number:
  // KIV_SYMBOL_PROBE_MAX_BYTES (bytes) and KIV_SYMBOL_PROBE_BUDGET_MS (milliseconds).
  static SymbolProbeLimits from_environment();
};

// Whether this build carries the extractor (it is left out without the tree-sitter packages).
bool symbol_probe_available() noexcept;

// The probe over the extractor with these limits; null when the build has no extractor.
std::shared_ptr<const SymbolProbe> make_symbol_probe(SymbolProbeLimits limits);

}  // namespace kiv::inference
