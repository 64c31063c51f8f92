// Pattern steps: the prompt, the roles taken from the agent list, the run and its stage output.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/patterns/adversarial_review.hpp"
#include "kiv/multi/patterns/delegator.hpp"
#include "kiv/multi/patterns/fleet.hpp"
#include "kiv/multi/patterns/map_reduce.hpp"
#include "kiv/multi/patterns/pipeline.hpp"
#include "kiv/multi/patterns/supervisor.hpp"
#include "kiv/multi/patterns/swarm.hpp"
#include "kiv/multi/patterns/tournament.hpp"
#include "kiv/multi/patterns/vote.hpp"
#include "kiv/workflow/run.hpp"

namespace kiv::workflow {

namespace {

using multi::AgentOutput;
using multi::AgentSpec;
using multi::PatternKind;

// The most permits the fan-out semaphore of a map-reduce is given.
constexpr std::uint64_t kMaxPermits = std::numeric_limits<std::size_t>::max() >> 3;

// Absent and unusable values look the same to the caller: -1, 2.5 or the string "3" all give
// nullopt, so the caller's default applies without any error.
std::optional<std::uint64_t> config_u64(const ValueMap& config, std::string_view name) {
  const auto it = config.find(std::string(name));
  if (it == config.end() || !it->second.is_unsigned()) return std::nullopt;
  return it->second.raw_u64();
}

std::vector<std::string> config_strings(const ValueMap& config, std::string_view name) {
  const auto it = config.find(std::string(name));
  if (it == config.end() || !it->second.is_array()) return {};
  std::vector<std::string> out;
  for (const kiv::json::Value& v : it->second.as_array()) {
    // All or nothing: a single element that is no string empties the whole list, so ["a", 1, "b"]
    // gives no entries rather than two.
    if (!v.is_string()) return {};
    out.push_back(v.as_string());
  }
  return out;
}

// The agent at the configured index (the last when absent or past the end), and the others.
std::pair<AgentSpec, std::vector<AgentSpec>> pick_role(const std::vector<AgentSpec>& agents, const ValueMap& config,
                                                       std::string_view name) {
  // The agent list must not be empty, or size() - 1 would wrap around and back() would be
  // undefined. Callers check the size first. With three agents and no index, agents[2] is chosen
  // and the first two are the others; index 0 chooses agents[0] and leaves the last two, in their
  // order.
  const std::uint64_t index = config_u64(config, name).value_or(agents.size() - 1);
  AgentSpec chosen = index < agents.size() ? agents[index] : agents.back();
  std::vector<AgentSpec> others;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (i != index) others.push_back(agents[i]);
  }
  return {std::move(chosen), std::move(others)};
}

std::string prompt_of(const PatternStep& step, const WorkflowState& state) {
  const auto it = state.find(kGoalKey);
  // The goal is added only when it is a string with more than white space in it. Trimming serves
  // the test alone; the prompt carries the goal as it was written.
  if (it != state.end() && it->second.is_string() && !base::utf8::trim_white_space(it->second.as_string()).empty()) {
    return fmt::format("Overall goal: {}\n\nCurrent step: {}", it->second.as_string(), step.task);
  }
  return step.task;
}

// The pattern name goes into the stage field of the error, so the message names the pattern and
// not the id of the stage.
WorkflowError failed(std::string_view pattern, std::string message) {
  return WorkflowError(error::StageFailed{std::string(pattern), std::move(message)});
}

OutputAnswer pattern_output(std::vector<AgentOutput> outputs, std::string answer) {
  // The answer is needed twice, inside the stage output and as the second half of the pair, so it
  // is copied before the original is moved away.
  std::string final_answer = answer;
  return std::make_pair(StageOutput(output::Pattern{std::move(outputs), std::move(final_answer)}), std::move(answer));
}

// A template because each pattern returns its own result type while the error type is the same.
// Call it only after the outcome has tested as failed, since it reads error() directly.
template <class Result>
OutputAnswer agent_error(const base::Expected<Result, multi::MultiError>& outcome) {
  return WorkflowError(error::Agent{outcome.error()});
}

AgentOutput plain_output(std::string name, std::string answer) {
  AgentOutput out;
  out.name = std::move(name);
  out.answer = std::move(answer);
  return out;
}

// step and state are references held across suspensions, so the caller must keep both alive until
// the coroutine ends. The work under review comes from the state entry whose key is named by the
// config's review_key.
boost::asio::awaitable<OutputAnswer> run_review(const PatternStep& step, const WorkflowState& state,
                                                std::shared_ptr<multi::AgentRunner> runner, multi::SharedInfra infra) {
  if (step.agents.empty()) co_return failed("adversarial_review", "requires a reviewer agent (agents[0])");
  std::string work;
  const auto review_key = step.config.find("review_key");
  if (review_key != step.config.end() && review_key->second.is_string()) {
    const auto it = state.find(review_key->second.as_string());
    // A value that is no string is reviewed as its JSON text.
    if (it != state.end()) work = it->second.is_string() ? it->second.as_string() : kiv::json::to_string(it->second);
  }
  // Nothing to review counts as a failed review with one blocker, not as an error: the step yields
  // normal output and no agent is run. passed is left unset here.
  if (base::utf8::trim_white_space(work).empty()) {
    const std::string text = "FAIL (no work to review \xE2\x80\x94 missing or empty review_key)";
    output::Review review;
    review.reviewer = plain_output("reviewer", text);
    review.blocker_count = 1;
    co_return std::make_pair(StageOutput(std::move(review)), text);
  }
  const multi::AdversarialReviewPattern pattern{step.agents.front(), config_strings(step.config, "criteria")};
  auto outcome = co_await multi::run_adversarial_review_pattern(pattern, std::move(work), std::move(runner),
                                                                std::move(infra));
  if (!outcome) co_return agent_error(outcome);
  auto& result = outcome.value();
  std::string answer;
  // Inconclusive is tested before passed, so a reviewer reply that could not be parsed never reads
  // as PASS or FAIL. The summary of a review output keeps the same order.
  if (result.inconclusive) {
    answer = "INCONCLUSIVE (reviewer output unparseable; not verified)";
  } else if (result.passed) {
    answer = fmt::format("PASS ({} finding(s))", result.findings.size());
  } else {
    answer = fmt::format("FAIL ({} blocker(s))", result.blocker_count);
  }
  output::Review review;
  review.passed = result.passed;
  review.blocker_count = result.blocker_count;
  // The findings are moved only now, because the PASS text above still needed their count.
  review.findings = std::move(result.findings);
  review.reviewer = std::move(result.reviewer_output);
  review.inconclusive = result.inconclusive;
  co_return std::make_pair(StageOutput(std::move(review)), std::move(answer));
}

// Any kind other than the two named becomes parallel, so this is meant for the three swarm kinds
// only, which is how run_pattern_step calls it.
multi::SwarmMode swarm_mode(PatternKind kind) {
  if (kind == PatternKind::swarm_sequential) return multi::SwarmMode::sequential;
  if (kind == PatternKind::swarm_debate) return multi::SwarmMode::debate;
  return multi::SwarmMode::parallel;
}

}  // namespace

std::pair<AgentSpec, std::vector<AgentSpec>> split_lead_agent(const std::vector<AgentSpec>& agents) {
  // An empty list still yields a lead, built here under the name "main", so a delegator step works
  // without any agents. The return also keeps begin() + 1 below within range.
  if (agents.empty()) return {multi::agent_spec("main", ""), {}};
  return {agents.front(), std::vector<AgentSpec>(agents.begin() + 1, agents.end())};
}

// Unlike pick_role there is no fallback: a missing index or one past the end means no synthesizer.
// The chosen agent is not taken out of the list, so it also takes part as an ordinary agent.
std::optional<AgentSpec> pick_synthesizer(const ValueMap& config, const std::vector<AgentSpec>& agents) {
  const auto index = config_u64(config, "synthesizer_index");
  if (!index || *index >= agents.size()) return std::nullopt;
  return agents[*index];
}

std::pair<AgentSpec, std::vector<AgentSpec>> pick_supervisor(const std::vector<AgentSpec>& agents,
                                                             const ValueMap& config) {
  return pick_role(agents, config, "supervisor_index");
}

// Runs one pattern step: checks the agents the pattern needs, builds its input from step and
// config, awaits it and turns its result into a stage output with an answer. step and state are
// held by reference, so they must outlive the coroutine. Errors come back as values in
// OutputAnswer. Of the cases below, fleet and adversarial_review do not use the prompt.
boost::asio::awaitable<OutputAnswer> run_pattern_step(const PatternStep& step, const WorkflowState& state,
                                                      std::shared_ptr<multi::AgentRunner> runner,
                                                      multi::SharedInfra infra) {
  // The name comes from the JSON form of the enum, so error messages spell the pattern as a
  // workflow document does.
  const std::string pattern_name = kiv::json::to_value(step.pattern).as_string();
  if (!runner) co_return failed(pattern_name, "no agent runner");
  std::string prompt = prompt_of(step, state);
  const auto& agents = step.agents;
  switch (step.pattern) {
    case PatternKind::swarm_parallel:
    case PatternKind::swarm_sequential:
    case PatternKind::swarm_debate: {
      multi::Swarm swarm;
      swarm.agents = agents;
      swarm.mode = swarm_mode(step.pattern);
      // Only the parallel swarm reads synthesizer_index; for the other two modes the setting has
      // no effect.
      if (step.pattern == PatternKind::swarm_parallel) swarm.synthesizer = pick_synthesizer(step.config, agents);
      auto outcome = co_await multi::run(swarm, std::move(prompt), std::move(runner), std::move(infra));
      if (!outcome) co_return agent_error(outcome);
      auto& result = outcome.value();
      // Two layers of failure: the outcome itself may hold an agent error, and a finished run may
      // still carry an error text in its result. The second becomes a StageFailed with the
      // pattern's name.
      if (result.error) co_return failed(pattern_name, std::move(*result.error));
      co_return pattern_output(std::move(result.outputs), std::move(result.final_summary));
    }
    case PatternKind::pipeline: {
      const multi::PipelinePattern pipeline{agents};
      auto outcome = co_await multi::run_pipeline_pattern(pipeline, std::move(prompt), std::move(runner), std::move(infra));
      if (!outcome) co_return agent_error(outcome);
      auto& result = outcome.value();
      if (result.error) co_return failed(pattern_name, std::move(*result.error));
      co_return pattern_output(std::move(result.stages), std::move(result.final_answer));
    }
    case PatternKind::supervisor: {
      // pick_supervisor relies on this check, as it reads the last agent when no index is given.
      if (agents.empty()) co_return failed("supervisor", "requires a supervisor agent (at least 1 agent)");
      auto [supervisor, workers] = pick_supervisor(agents, step.config);
      // A count past 32 bits means "as many as there can be", never a wrapped small number.
      const std::uint64_t rounds = config_u64(step.config, "max_rounds").value_or(3);
      multi::SupervisorPattern pattern;
      pattern.workers = std::move(workers);
      pattern.supervisor = std::move(supervisor);
      // A configured 4294967298 becomes 4294967295, where a bare cast would give 2.
      pattern.max_rounds = static_cast<std::uint32_t>(std::min<std::uint64_t>(rounds, UINT32_MAX));
      auto outcome = co_await multi::run_supervisor_pattern(pattern, std::move(prompt), std::move(runner), std::move(infra));
      if (!outcome) co_return agent_error(outcome);
      auto& result = outcome.value();
      std::vector<AgentOutput> outputs;
      // The outputs are flattened in round order: rounds of [a, b] and [c] give a, b, c, and the
      // borders between rounds are lost.
      for (auto& round : result.rounds) {
        for (auto& out : round) outputs.push_back(std::move(out));
      }
      co_return pattern_output(std::move(outputs), std::move(result.final_answer));
    }
    case PatternKind::delegator: {
      auto [lead, rest] = split_lead_agent(agents);
      multi::Delegator delegator;
      delegator.coordinator = std::move(lead);
      // Specialists are keyed by name, so of two agents with the same name the later one replaces
      // the earlier. The key is read before the assignment moves the agent.
      for (AgentSpec& spec : rest) delegator.specialists[spec.name] = std::move(spec);
      auto outcome = co_await multi::run_delegator(delegator, std::move(prompt), std::move(infra), std::move(runner));
      if (!outcome) co_return agent_error(outcome);
      auto& result = outcome.value();
      // The answer is copied here because the return below moves it. The stage output holds one
      // entry for the whole run, and its tool call count is the number of delegations.
      AgentOutput out = plain_output("delegator", result.answer);
      out.tool_calls = static_cast<std::uint32_t>(result.delegations.size());
      co_return pattern_output({std::move(out)}, std::move(result.answer));
    }
    case PatternKind::map_reduce: {
      // The first agent maps and the second reduces; agents after these two are not used.
      if (agents.size() < 2) co_return failed("map_reduce", "requires at least 2 agents (mapper + reducer)");
      const std::uint64_t bound = config_u64(step.config, "max_concurrent").value_or(5);
      // A semaphore without permits would let no mapper start, so zero is refused instead of being
      // replaced by the default of 5.
      if (bound == 0) co_return failed("map_reduce", "max_concurrent must be at least 1");
      // The bound also makes the cast to size_t below exact, since kMaxPermits is an eighth of the
      // range of that type.
      if (bound > kMaxPermits) {
        co_return failed("map_reduce", fmt::format("max_concurrent {} exceeds the limit of {}", bound, kMaxPermits));
      }
      multi::MapReduce map_reduce{agents[0], agents[1], static_cast<std::size_t>(bound)};
      // Missing or unusable items give an empty list, which is passed on without an error.
      std::vector<std::string> items = config_strings(step.config, "items");
      auto result = co_await multi::run(map_reduce, std::move(prompt), std::move(items), std::move(runner),
                                        std::move(infra));
      if (result.error) co_return failed(pattern_name, std::move(*result.error));
      co_return pattern_output(std::move(result.map_outputs), std::move(result.reduced_answer));
    }
    case PatternKind::vote: {
      // All agents vote, including the one that is also picked as synthesizer.
      multi::Vote vote{agents, pick_synthesizer(step.config, agents)};
      auto outcome = co_await multi::run(vote, std::move(prompt), std::move(runner), std::move(infra));
      if (!outcome) co_return agent_error(outcome);
      auto& result = outcome.value();
      if (result.error) co_return failed(pattern_name, std::move(*result.error));
      co_return pattern_output(std::move(result.votes), std::move(result.winner));
    }
    case PatternKind::fleet: {
      // Without timeout_secs the fleet gets nullopt and not a default number.
      const multi::FleetPattern fleet{agents, config_u64(step.config, "timeout_secs")};
      auto result = co_await multi::run_fleet_pattern(fleet, std::move(infra), std::move(runner));
      // Failed members do not fail the step. They show only in the counts, as in "2 succeeded, 1
      // failed", and in the outputs.
      std::string answer = fmt::format("{} succeeded, {} failed", result.succeeded, result.failed);
      co_return pattern_output(std::move(result.outputs), std::move(answer));
    }
    case PatternKind::adversarial_review:
      co_return co_await run_review(step, state, std::move(runner), std::move(infra));
    case PatternKind::tournament: {
      // One agent is taken out as judge, so three is the least that leaves two competitors.
      // Without judge_index the last agent judges.
      if (agents.size() < 3) co_return failed("tournament", "requires at least 3 agents (>=2 competitors + 1 judge)");
      auto [judge, competitors] = pick_role(agents, step.config, "judge_index");
      multi::Tournament tournament{std::move(competitors), std::move(judge)};
      auto outcome = co_await multi::run(tournament, std::move(prompt), std::move(runner), std::move(infra));
      if (!outcome) co_return agent_error(outcome);
      auto& result = outcome.value();
      if (result.error) co_return failed(pattern_name, std::move(*result.error));
      co_return pattern_output(std::move(result.candidates), std::move(result.winner_answer));
    }
  }
  // Reached only when the enum holds a value outside the cases above; it keeps every path of the
  // coroutine returning an answer.
  co_return failed(pattern_name, "unknown pattern");
}

}  // namespace kiv::workflow
