// The pipeline: stages run one after another on one task, each seeing the findings of the stages
// before it; the answer is the last stage's.
//
// A thin layer over the sequential swarm (admission, prompts, usage and state writes are the
// swarm's). `final_answer` is the last stage's answer when that stage has no error and a
// non-empty answer, else empty; earlier stages are never a fallback. When the last stage failed
// (or the budget refused it) the result's `error` is "last stage '{name}' failed: {its error}".
// Runs inside the diagnostics span "multi.pipeline" (target kiv_multi::patterns::pipeline).
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct PipelinePattern {
  std::vector<AgentSpec> stages;
};

using PipelineOutcome = base::Expected<PipelineResult, MultiError>;

boost::asio::awaitable<PipelineOutcome> run_pipeline_pattern(const PipelinePattern& pattern, std::string task,
                                                             std::shared_ptr<AgentRunner> runner, SharedInfra infra);

}  // namespace kiv::multi
