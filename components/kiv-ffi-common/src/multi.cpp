#include "kiv/ffi_common/multi.hpp"

#include <utility>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"
#include "kiv/multi/patterns/map_reduce.hpp"
#include "kiv/multi/patterns/pipeline.hpp"
#include "kiv/multi/patterns/spawn_subtask.hpp"
#include "kiv/multi/patterns/supervisor.hpp"
#include "kiv/multi/patterns/swarm.hpp"
#include "kiv/multi/patterns/tournament.hpp"
#include "kiv/multi/patterns/vote.hpp"
#include "kiv/multi/records.hpp"

namespace kiv::ffi_common {
namespace {

constexpr std::size_t kEntryMappersAtOnce = 5;

// decode<T> answering a runtime error: the pattern entries decode inside their wait.
template <class T>
Result<T> decode_argument(std::string_view text, std::string_view role) {
  return with_kind(decode<T>(text, role), ErrorKind::runtime_error);
}

// The mode text read as the content of a JSON string naming a SwarmMode.
Result<multi::SwarmMode> decode_mode(std::string_view mode) {
  std::string quoted;
  quoted.reserve(mode.size() + 2);
  quoted.append("\"").append(mode).append("\"");
  try {
    return kiv::json::read<multi::SwarmMode>(quoted);
  } catch (const kiv::json::Error& e) {
    return runtime_error("invalid mode '" + std::string(base::utf8::message_excerpt(mode)) + "'" + base::utf8::excerpt_note(mode) + ": " + e.what());
  }
}

}  // namespace

Result<multi::SharedInfra> parse_budget_json(std::optional<std::string_view> budget_json) {
  multi::SharedInfra infra = multi::enable_concurrency_context(multi::new_shared_infra());
  if (!budget_json) return infra;
  auto limits = decode_argument<multi::BudgetLimits>(*budget_json, "budget");
  if (!limits) return std::move(limits).error();
  return multi::with_budget(std::move(infra), *limits);
}

boost::asio::awaitable<BridgeResult> run_swarm_body(SwarmArgs args, std::shared_ptr<multi::AgentRunner> runner) {
  auto agents = decode_argument<std::vector<multi::AgentSpec>>(args.agents_json, "agents");
  if (!agents) co_return std::move(agents).error();
  auto mode = decode_mode(args.mode);
  if (!mode) co_return std::move(mode).error();
  std::optional<multi::AgentSpec> synthesizer;
  if (args.synthesizer_json) {
    auto decoded = decode_argument<multi::AgentSpec>(*args.synthesizer_json, "synthesizer");
    if (!decoded) co_return std::move(decoded).error();
    synthesizer = std::move(*decoded);
  }
  auto infra = parse_budget_json(args.budget_json);
  if (!infra) co_return std::move(infra).error();
  const multi::Swarm swarm{std::move(*agents), std::move(synthesizer), *mode};
  const multi::SwarmOutcome outcome = co_await multi::run(swarm, std::move(args.task), std::move(runner), std::move(*infra));
  co_return pattern_answer(outcome, "swarm error: ");
}

BridgeResult run_swarm_json(SwarmArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_swarm_body(std::move(args), std::move(runner)));
}

boost::asio::awaitable<BridgeResult> run_pipeline_body(PipelineArgs args, std::shared_ptr<multi::AgentRunner> runner) {
  auto stages = decode_argument<std::vector<multi::AgentSpec>>(args.stages_json, "stages");
  if (!stages) co_return std::move(stages).error();
  auto infra = parse_budget_json(args.budget_json);
  if (!infra) co_return std::move(infra).error();
  const multi::PipelinePattern pattern{std::move(*stages)};
  const auto outcome =
      co_await multi::run_pipeline_pattern(pattern, std::move(args.task), std::move(runner), std::move(*infra));
  co_return pattern_answer(outcome, "pipeline error: ");
}

BridgeResult run_pipeline_json(PipelineArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_pipeline_body(std::move(args), std::move(runner)));
}

boost::asio::awaitable<BridgeResult> run_supervisor_body(SupervisorArgs args,
                                                         std::shared_ptr<multi::AgentRunner> runner) {
  auto workers = decode_argument<std::vector<multi::AgentSpec>>(args.workers_json, "workers");
  if (!workers) co_return std::move(workers).error();
  auto supervisor = decode_argument<multi::AgentSpec>(args.supervisor_json, "supervisor");
  if (!supervisor) co_return std::move(supervisor).error();
  auto infra = parse_budget_json(args.budget_json);
  if (!infra) co_return std::move(infra).error();
  const multi::SupervisorPattern pattern{std::move(*workers), std::move(*supervisor), args.max_rounds};
  const auto outcome =
      co_await multi::run_supervisor_pattern(pattern, std::move(args.task), std::move(runner), std::move(*infra));
  co_return pattern_answer(outcome, "supervisor error: ");
}

BridgeResult run_supervisor_json(SupervisorArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_supervisor_body(std::move(args), std::move(runner)));
}

boost::asio::awaitable<BridgeResult> run_map_reduce_body(MapReduceArgs args,
                                                         std::shared_ptr<multi::AgentRunner> runner) {
  auto mapper = decode_argument<multi::AgentSpec>(args.mapper_json, "mapper");
  if (!mapper) co_return std::move(mapper).error();
  auto reducer = decode_argument<multi::AgentSpec>(args.reducer_json, "reducer");
  if (!reducer) co_return std::move(reducer).error();
  auto items = decode_argument<std::vector<std::string>>(args.items_json, "items");
  if (!items) co_return std::move(items).error();
  auto infra = parse_budget_json(args.budget_json);
  if (!infra) co_return std::move(infra).error();
  const multi::MapReduce pattern{std::move(*mapper), std::move(*reducer), kEntryMappersAtOnce};
  multi::MapReduceResult result = co_await multi::run(pattern, std::move(args.task), std::move(*items),
                                                      std::move(runner), std::move(*infra));
  co_return write_json(result);
}

BridgeResult run_map_reduce_json(MapReduceArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_map_reduce_body(std::move(args), std::move(runner)));
}

boost::asio::awaitable<BridgeResult> run_vote_body(VoteArgs args, std::shared_ptr<multi::AgentRunner> runner) {
  auto agents = decode_argument<std::vector<multi::AgentSpec>>(args.agents_json, "agents");
  if (!agents) co_return std::move(agents).error();
  std::optional<multi::AgentSpec> synthesizer;
  if (args.synthesizer_json) {
    auto decoded = decode_argument<multi::AgentSpec>(*args.synthesizer_json, "synthesizer");
    if (!decoded) co_return std::move(decoded).error();
    synthesizer = std::move(*decoded);
  }
  auto infra = parse_budget_json(args.budget_json);
  if (!infra) co_return std::move(infra).error();
  const multi::Vote vote{std::move(*agents), std::move(synthesizer)};
  const auto outcome = co_await multi::run(vote, std::move(args.task), std::move(runner), std::move(*infra));
  co_return pattern_answer(outcome, "vote error: ");
}

BridgeResult run_vote_json(VoteArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_vote_body(std::move(args), std::move(runner)));
}

boost::asio::awaitable<BridgeResult> run_tournament_body(TournamentArgs args,
                                                         std::shared_ptr<multi::AgentRunner> runner) {
  auto competitors = decode_argument<std::vector<multi::AgentSpec>>(args.competitors_json, "competitors");
  if (!competitors) co_return std::move(competitors).error();
  auto judge = decode_argument<multi::AgentSpec>(args.judge_json, "judge");
  if (!judge) co_return std::move(judge).error();
  auto infra = parse_budget_json(args.budget_json);
  if (!infra) co_return std::move(infra).error();
  const multi::Tournament tournament{std::move(*competitors), std::move(*judge)};
  const auto outcome = co_await multi::run(tournament, std::move(args.task), std::move(runner), std::move(*infra));
  co_return pattern_answer(outcome, "tournament error: ");
}

BridgeResult run_tournament_json(TournamentArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_tournament_body(std::move(args), std::move(runner)));
}

boost::asio::awaitable<BridgeResult> run_subtask_body(SubtaskArgs args, std::shared_ptr<multi::AgentRunner> runner) {
  auto main_agent = decode_argument<multi::AgentSpec>(args.main_json, "main agent");
  if (!main_agent) co_return std::move(main_agent).error();
  auto infra = parse_budget_json(args.budget_json);
  if (!infra) co_return std::move(infra).error();
  const multi::SpawnSubtaskPattern pattern = multi::new_spawn_subtask_pattern(std::move(*main_agent));
  const auto outcome =
      co_await multi::run_spawn_subtask_pattern(pattern, std::move(args.task), std::move(runner), std::move(*infra));
  co_return pattern_answer(outcome, "spawn_subtask error: ");
}

BridgeResult run_subtask_json(SubtaskArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_subtask_body(std::move(args), std::move(runner)));
}

}  // namespace kiv::ffi_common
