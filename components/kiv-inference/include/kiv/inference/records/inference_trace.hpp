// InferenceTrace: the record of one routed inference call (model, task, reason,
// latency, tokens, outcome) and its line in the outcome ledger
// "outcome_ledger.jsonl".
//
// Written as one compact JSON object, keys in declaration order: the cache
// counts only when not 0; `success`, `quality`, `error`, `project_id` and
// `intent` only when present; a `quality` that is not finite as null. No
// reading rules are fixed (the ledger's readers live outside this module).
//
// `append_traces` appends one line per trace to the ledger (creating the parent
// directories and the file, mode 0600); each line is one write, so lines of
// concurrent writers do not interleave. Plain values otherwise; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::inference {

enum class TaskKind { generate, embed, classify, code, reasoning };
KIV_JSON_DECLARE(TaskKind);

struct InferenceTrace {
  std::string trace_id;  // "t-{unix seconds}-{sequence}"
  std::string model_id;
  TaskKind task = TaskKind::generate;
  std::string routing_reason;
  std::uint64_t latency_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;      // 0: none
  std::uint64_t cache_creation_input_tokens = 0;  // 0: none
  std::optional<bool> success;
  std::optional<double> quality;
  std::optional<std::string> error;
  std::optional<std::string> project_id;
  std::optional<std::string> intent;
  std::uint64_t timestamp = 0;  // Unix seconds; 0 before 1970

  bool operator==(const InferenceTrace&) const = default;
};
KIV_JSON_DECLARE(InferenceTrace);

// The ledger line (compact JSON, no line break).
std::string trace_line(const InferenceTrace& trace);

// Appends the traces' lines to `ledger`; does nothing for an empty list. Stops
// at the first failure, earlier lines staying written; throws InferenceError
// (kind Io).
void append_traces(const std::filesystem::path& ledger, const std::vector<InferenceTrace>& traces);

}  // namespace kiv::inference
