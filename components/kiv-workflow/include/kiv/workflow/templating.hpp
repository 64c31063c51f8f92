// Filling placeholders into step definitions, on the JSON value tree of the record and never on
// its text: the record is turned into a value, placeholders are replaced inside string values
// only (member names stay), and the record is read back from the tree. Quotes, backslashes and
// braces of the inserted text therefore never change the record's structure.
//
// - "{{item}}" and "{{index}}": a for-each body per item (`template_body_for_item`); all of
//   "{{item}}" first, then all of "{{index}}" in the result, each pass left to right without
//   searching inserted text again within the pass.
// - "{{payload}}": a deliver step's sink proposals (`template_sink_proposal`).
// Placeholders match exactly (lower case, no blanks inside the braces).
//
// `value_to_text` is how a JSON value becomes text wherever the workflow puts a value into text:
// a string gives its own text, anything else its compact JSON.
//
// Pure functions; the given body or sink is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/base/expected.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/value.hpp"
#include "kiv/workflow/engine.hpp"
#include "kiv/workflow/records.hpp"

namespace kiv::workflow {

std::string value_to_text(const kiv::json::Value& value);

// In place: every string of the tree, at any depth.
void substitute_item_placeholders(kiv::json::Value& value, std::string_view item, std::uint64_t index);
void substitute_payload_placeholder(kiv::json::Value& value, std::string_view payload);

// The body with the item filled in, or StageFailed {"foreach", "serialize body: {}" or
// "rebuild templated body: {}"}.
base::Expected<StageStep, WorkflowError> template_body_for_item(const StageStep& body, std::string_view item,
                                                                std::uint64_t index);

// The sink with the payload filled in, or "serialize sink proposal: {}" / "rebuild templated
// sink: {}".
base::Expected<ir::ActionProposal, std::string> template_sink_proposal(const ir::ActionProposal& sink,
                                                                       std::string_view payload);

}  // namespace kiv::workflow
