/*
 * Runs the stages as a sequential swarm and takes the pipeline's answer from the last stage's
 * output. A failure of the swarm itself is passed on unchanged.
 */
#include "kiv/multi/patterns/pipeline.hpp"

#include <utility>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/multi/patterns/swarm.hpp"

namespace kiv::multi {

boost::asio::awaitable<PipelineOutcome> run_pipeline_pattern(const PipelinePattern& pattern, std::string task,
                                                             std::shared_ptr<AgentRunner> runner, SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, "kiv_multi::patterns::pipeline",
                                   "multi.pipeline");
  const Swarm swarm{pattern.stages, std::nullopt, SwarmMode::sequential};
  SwarmOutcome outcome = co_await run(swarm, task, std::move(runner), std::move(infra));
  if (!outcome) co_return std::move(outcome).error();
  auto& swarmed = outcome.value();
  PipelineResult result{std::move(task), std::move(swarmed.outputs), {}, std::nullopt};
  // With no outputs there is no last element to read, so the result goes back with neither answer
  // nor error.
  if (result.stages.empty()) co_return result;
  const AgentOutput& last = result.stages.back();
  // Only the last stage decides the pipeline's error; an error in an earlier stage stays visible
  // in that stage's own output.
  if (last.error) {
    result.error = fmt::format("last stage {} failed: {}", base::utf8::quoted_excerpt(last.name), *last.error);
  } else {
    result.final_answer = last.answer;
  }
  co_return result;
}

}  // namespace kiv::multi
