/*
 * Parses JSON text into approval records or skill provenance, leaving any error from the JSON
 * reader to the caller.
 */
#include "kiv/engine/gates/approval_records.hpp"

#include "kiv/json/codec.hpp"

namespace kiv::engine {

std::vector<ApprovalRecord> read_approval_records_list(std::string_view text) {
  return kiv::json::read<std::vector<ApprovalRecord>>(text);
}

SkillProvenance read_skill_provenance(std::string_view text) { return kiv::json::read<SkillProvenance>(text); }

}  // namespace kiv::engine
