// Readers of the permission records that arrive as whole arguments: a list of standing approval
// decisions (the seed of intent and information-flow enforcement) and a skill's provenance (the
// input of the skill deployment gate).
//
// `read_approval_records_list` takes a JSON array of ApprovalRecord (ledger.hpp; an empty array
// is valid, records in array order); `read_skill_provenance` one SkillProvenance (skill_gate.hpp).
// Both read the whole text and throw kiv::json::Error with the reader's message and position
// ("struct ApprovalRecord with 7 elements", "struct SkillProvenance", ...). The ledger file's own
// lines are read by `open_approval_ledger`.
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "kiv/engine/gates/ledger.hpp"
#include "kiv/engine/gates/skill_gate.hpp"

namespace kiv::engine {

std::vector<ApprovalRecord> read_approval_records_list(std::string_view text);

SkillProvenance read_skill_provenance(std::string_view text);

}  // namespace kiv::engine
