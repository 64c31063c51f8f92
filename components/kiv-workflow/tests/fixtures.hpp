// Small record texts shared by the workflow tests.
#pragma once

#include <string>

#include "kiv/workflow/records.hpp"

namespace kiv::workflow::testing {

// A proposal without actions, in its written form.
inline const std::string kProposal =
    R"({"id":"p1","source":"s","actions":[],"timestamp":"2024-01-01T00:00:00Z","context":{}})";
// An agent spec in its written form.
inline const std::string kAgent =
    R"({"name":"a","system_prompt":"be brief","tools":[],"max_turns":10,"metadata":{},"cache_control":false})";
// A pattern step in its written form.
inline const std::string kPatternStep =
    R"({"type":"pattern","pattern":"pipeline","task":"t","agents":[)" + kAgent + R"(],"config":{}})";
// A proposal result without actions, in its written form.
inline const std::string kProposalResult =
    R"({"proposal_id":"p1","results":[],"cost":{"tool_calls":0,"actions_executed":0,"actions_rejected":0,)"
    R"("actions_skipped":0,"total_duration_ms":0.0,"retries":0}})";

inline Stage make_stage(std::string id, StageStep step) {
  Stage stage;
  stage.id = id;
  stage.name = std::move(id);
  stage.step = std::move(step);
  return stage;
}

inline Edge make_edge(std::string from, std::string to) {
  Edge edge;
  edge.from = std::move(from);
  edge.to = std::move(to);
  return edge;
}

inline PatternStep pattern_step() { return kiv::json::read<PatternStep>(kPatternStep); }

// `levels` loop_until steps nested as each other's bodies around a pattern step.
inline StageStep nested_loops(int levels) {
  StageStep step = pattern_step();
  for (int i = 0; i < levels; ++i) {
    LoopUntilStep loop;
    loop.body = step;
    loop.max_iterations = 1;
    step = std::move(loop);
  }
  return step;
}

}  // namespace kiv::workflow::testing
