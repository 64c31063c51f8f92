// The execution of every step kind but the approval gate, proposals and delivery.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/run_on.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/json/json.hpp"
#include "kiv/workflow/dedup.hpp"
#include "kiv/workflow/run.hpp"
#include "kiv/workflow/templating.hpp"

namespace kiv::workflow {

namespace {

constexpr std::string_view kStepsTarget = "kiv_workflow::engine";

std::string stage_key(std::string_view stage, std::string_view what) { return fmt::format("stage.{}.{}", stage, what); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

// The error texts of the action results that carry one, in order.
std::vector<std::string> action_errors(const ir::ProposalResult& result) {
  std::vector<std::string> out;
  for (const ir::ActionResult& action : result.results) {
    if (action.error) out.push_back(*action.error);
  }
  return out;
}

// "{sink}: {error}" per sink result ("unknown error" without one).
std::vector<std::string> format_error_lines(const std::vector<DeliverSinkResult>& results) {
  std::vector<std::string> out;
  out.reserve(results.size());
  for (const DeliverSinkResult& r : results) {
    out.push_back(fmt::format("{}: {}", r.sink_id, r.error.value_or("unknown error")));
  }
  return out;
}

// The items under `from` when they form an array; none otherwise.
std::vector<kiv::json::Value> items_of(const WorkflowState& state, const std::string& from) {
  const auto it = state.find(from);
  if (it == state.end() || !it->second.is_array()) return {};
  return it->second.as_array();
}

boost::asio::awaitable<StepResult> run_pattern(const WorkflowEngine& engine, const WorkflowState& state,
                                               const std::string& stage_id, const PatternStep& step) {
  auto ran = co_await run_pattern_step(step, state, engine.runner, engine.infra);
  if (!ran) co_return std::move(ran).error();
  auto& [out, answer] = ran.value();
  StepOutcome outcome;
  if (const auto* review = std::get_if<output::Review>(&out.base())) {
    outcome.state_updates.emplace(stage_key(stage_id, "review_passed"), kiv::json::Value(review->passed));
    outcome.state_updates.emplace(stage_key(stage_id, "review_blockers"), kiv::json::Value::from_u64(review->blocker_count));
    outcome.state_updates.emplace(stage_key(stage_id, "review_inconclusive"), kiv::json::Value(review->inconclusive));
  }
  outcome.output = std::move(out);
  outcome.answer = std::move(answer);
  co_return outcome;
}

boost::asio::awaitable<StepResult> run_proposal_step(const WorkflowEngine& engine, const ProposalStep& step) {
  auto ran = co_await run_proposal(engine, step.proposal);
  if (!ran) co_return std::move(ran).error();
  auto& [out, answer] = ran.value();
  StepOutcome outcome;
  for (const ir::ActionResult& action : std::get<output::Proposal>(out.base()).result.results) {
    for (const auto& [k, v] : action.state_changes) outcome.state_updates[k] = v;
  }
  outcome.output = std::move(out);
  outcome.answer = std::move(answer);
  co_return outcome;
}

boost::asio::awaitable<StepResult> run_sub_workflow(const WorkflowEngine& engine, const SubWorkflowStep& step) {
  const Workflow& nested = *step.workflow;
  auto ran = co_await execute_workflow(engine, nested, WorkflowState{});
  if (!ran) co_return std::move(ran).error();
  auto& result = ran.value();
  if (result.status == WorkflowStatus::paused) co_return WorkflowError(error::ApprovalInSubWorkflow{nested.id});
  std::string answer = result.stages.empty() ? std::string() : summarize_stage_output(result.stages.back().output);
  if (result.status != WorkflowStatus::completed) {
    co_return WorkflowError(error::StageFailed{"sub_workflow", "sub-workflow failed"});
  }
  StepOutcome outcome;
  outcome.output = output::SubWorkflow{Boxed<WorkflowResult>(std::move(result))};
  outcome.answer = std::move(answer);
  co_return outcome;
}

boost::asio::awaitable<StepResult> run_loop(const WorkflowEngine& engine, const WorkflowState& state,
                                            const std::string& stage_id, const LoopUntilStep& step) {
  if (step.max_iterations == 0) {
    co_return WorkflowError(error::StageFailed{stage_id, "loop_until requires max_iterations >= 1"});
  }
  const std::string body_id = stage_id + ".body";
  WorkflowState loop_state = state;
  WorkflowState own;
  output::Loop loop;
  std::string last_answer;
  const std::string answer_key = stage_key(stage_id, "answer");
  const std::string iteration_key = stage_key(stage_id, "iteration");
  while (loop.iterations < step.max_iterations) {
    std::string id = body_id;
    auto ran = co_await execute_step(engine, loop_state, std::move(id), *step.body);
    if (!ran) co_return std::move(ran).error();
    auto& body = ran.value();
    for (auto& [k, v] : body.state_updates) loop_state[k] = std::move(v);
    ++loop.iterations;
    for (WorkflowState* target : {&loop_state, &own}) {
      (*target)[answer_key] = kiv::json::Value(body.answer);
      (*target)[iteration_key] = kiv::json::Value::from_u64(loop.iterations);
    }
    last_answer = std::move(body.answer);
    loop.iterations_output.push_back(std::move(body.output));
    if (!step.until.empty() && conditions_hold(step.until, loop_state)) {
      loop.satisfied = true;
      break;
    }
  }
  StepOutcome outcome;
  outcome.output = std::move(loop);
  outcome.answer = std::move(last_answer);
  outcome.state_updates = std::move(own);
  co_return outcome;
}

// One fan-out worker: takes the next item index until none is left.
boost::asio::awaitable<void> fan_out_worker(const WorkflowEngine& engine, const WorkflowState& state,
                                            const std::string& stage_id, const std::vector<StageStep>& bodies,
                                            std::vector<std::optional<StepResult>>& results,
                                            std::atomic<std::size_t>& next) {
  for (std::size_t i = next.fetch_add(1); i < bodies.size(); i = next.fetch_add(1)) {
    std::string id = fmt::format("{}.{}", stage_id, i);
    auto ran = co_await execute_step(engine, state, std::move(id), bodies[i]);
    results[i] = std::move(ran);
  }
}

// `workers` fan-out workers side by side, on the calling coroutine's executor, which must run one
// handler at a time.
boost::asio::awaitable<void> fan_out_workers(const WorkflowEngine& engine, const WorkflowState& state,
                                             const std::string& stage_id, const std::vector<StageStep>& bodies,
                                             std::vector<std::optional<StepResult>>& results,
                                             std::atomic<std::size_t>& next, std::size_t workers) {
  namespace asio = boost::asio;
  // The workers' turns overlap on this executor.
  const multi::OverlappingTurns overlapping(engine.runner.get());
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    auto worker = fan_out_worker(engine, state, stage_id, bodies, results, next);
    ops.push_back(asio::co_spawn(ex, std::move(worker), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

boost::asio::awaitable<StepResult> run_for_each(const WorkflowEngine& engine, const WorkflowState& state,
                                                const std::string& stage_id, const ForEachStep& step) {
  const std::vector<kiv::json::Value> items = items_of(state, step.items_from);
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const kiv::json::Value& item : items) texts.push_back(value_to_text(item));
  std::vector<StageStep> bodies;
  bodies.reserve(items.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto templated = template_body_for_item(*step.body, texts[i], i);
    if (!templated) co_return std::move(templated).error();
    bodies.push_back(std::move(templated).value());
  }

  std::vector<std::optional<StepResult>> results(bodies.size());
  std::atomic<std::size_t> next{0};
  const std::size_t workers =
      bodies.empty() ? 0 : std::min<std::uint64_t>(std::max<std::uint64_t>(step.max_concurrent, 1), bodies.size());
  if (workers == 1) {
    co_await fan_out_worker(engine, state, stage_id, bodies, results, next);
  } else if (workers > 1) {
    co_await base::on_a_strand(fan_out_workers(engine, state, stage_id, bodies, results, next, workers));
  }

  StepOutcome outcome;
  output::ForEach each;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!*results[i]) co_return std::move(*results[i]).error();
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& body = results[i]->value();
    outcome.state_updates[fmt::format("foreach.{}.{}.item", stage_id, i)] = kiv::json::Value(texts[i]);
    outcome.state_updates[fmt::format("foreach.{}.{}.answer", stage_id, i)] = kiv::json::Value(body.answer);
    for (auto& [k, v] : body.state_updates) {
      outcome.state_updates[fmt::format("foreach.{}.{}.state.{}", stage_id, i, k)] = std::move(v);
    }
    each.outputs.push_back(std::move(body.output));
  }
  outcome.state_updates[fmt::format("foreach.{}.count", stage_id)] = kiv::json::Value::from_u64(items.size());
  outcome.answer = fmt::format("{} item(s) processed", items.size());
  each.items = std::move(texts);
  outcome.output = std::move(each);
  co_return outcome;
}

boost::asio::awaitable<StepResult> run_dedup(const WorkflowEngine& engine, const WorkflowState& state,
                                             const std::string& stage_id, const DedupStep& step) {
  std::vector<kiv::json::Value> items = items_of(state, step.items_from);
  const std::size_t total = items.size();
  std::filesystem::path path;
  try {
    const std::filesystem::path dir = engine.dedup_dir ? *engine.dedup_dir : default_dedup_dir();
    path = seen_set_path(dir, step.store);
  } catch (const std::exception& e) {
    co_return WorkflowError(error::StageFailed{stage_id, fmt::format("dedup store open failed: {}", e.what())});
  }
  const kiv::json::Timestamp now = kiv::json::now();
  FilterOptions options{engine.clock, engine.dedup_lock_limit};
  std::vector<kiv::json::Value> unseen;
  try {
    auto filter = filter_unseen(path, std::move(items), step.hash_fields, now, step.ttl_secs, options);
    unseen = co_await std::move(filter);
  } catch (const boost::system::system_error&) {
    throw;  // cancellation of the run
  } catch (const std::exception& e) {
    co_return WorkflowError(error::StageFailed{stage_id, fmt::format("dedup failed: {}", e.what())});
  }
  StepOutcome outcome;
  const std::size_t fresh = unseen.size();
  outcome.state_updates[step.into] = kiv::json::Value(kiv::json::Array(std::move(unseen)));
  outcome.state_updates[stage_key(stage_id, "unseen_count")] = kiv::json::Value::from_u64(fresh);
  outcome.state_updates[stage_key(stage_id, "total_count")] = kiv::json::Value::from_u64(total);
  outcome.answer = fmt::format("{}/{} item(s) new", fresh, total);
  outcome.output = output::Dedup{total, fresh};
  co_return outcome;
}

}  // namespace

void SinkCollector::push(DeliverSinkResult result) {
  std::lock_guard lock(mutex);
  results.push_back(std::move(result));
}

std::vector<DeliverSinkResult> SinkCollector::take() {
  std::lock_guard lock(mutex);
  return std::exchange(results, {});
}

boost::asio::awaitable<OutputAnswer> run_proposal(const WorkflowEngine& engine, const ir::ActionProposal& proposal) {
  const auto runtime = multi::new_agent_runtime(engine.infra);
  ir::ProposalResult result = co_await engine::proposal_run_entry(*runtime, proposal);
  if (!ir::all_actions_succeeded(result)) {
    co_return WorkflowError(error::StageFailed{"proposal", join(action_errors(result))});
  }
  std::string answer;
  if (!result.results.empty() && result.results.back().output) {
    answer = kiv::json::to_string(*result.results.back().output);
  }
  co_return std::make_pair(StageOutput(output::Proposal{std::move(result)}), std::move(answer));
}

boost::asio::awaitable<StepResult> execute_deliver(const WorkflowEngine& engine, std::string stage_id,
                                                   const DeliverStep& step, const WorkflowState& state,
                                                   std::shared_ptr<SinkCollector> collector) {
  std::optional<std::string> payload;
  if (step.payload_key) {
    const auto it = state.find(*step.payload_key);
    payload = it == state.end() ? std::string() : value_to_text(it->second);
  }
  // A sink that fails is one of the stage's sink results, its error with it: said at debug.
  for (const ir::ActionProposal& sink : step.sinks) {
    DeliverSinkResult result;
    result.sink_id = sink.id;
    ir::ActionProposal proposal = sink;
    if (payload) {
      auto templated = template_sink_proposal(sink, *payload);
      if (!templated) {
        result.error = fmt::format("payload templating failed: {}", templated.error());
        base::diag::debug(kStepsTarget, "delivery sink failed (continuing fan-out)",
                          {{"stage", stage_id}, {"sink", sink.id}, {"error", *result.error}});
        collector->push(std::move(result));
        continue;
      }
      proposal = std::move(templated).value();
    }
    const auto runtime = multi::new_agent_runtime(engine.infra);
    ir::ProposalResult ran = co_await engine::proposal_run_entry(*runtime, proposal);
    result.ok = ir::all_actions_succeeded(ran);
    if (!result.ok) {
      result.error = join(action_errors(ran));
      base::diag::debug(kStepsTarget, "delivery sink failed (continuing fan-out)",
                        {{"stage", stage_id}, {"sink", sink.id}, {"error", *result.error}});
    }
    result.result = std::move(ran);
    collector->push(std::move(result));
  }
  std::vector<DeliverSinkResult> results = collector->take();
  std::size_t delivered = 0;
  for (const DeliverSinkResult& r : results) delivered += r.ok ? 1 : 0;
  if (!results.empty() && delivered == 0) {
    const std::vector<std::string> errors = format_error_lines(results);
    const std::size_t total = results.size();
    for (DeliverSinkResult& r : results) collector->push(std::move(r));
    co_return WorkflowError(
        error::StageFailed{stage_id, fmt::format("all {} delivery sink(s) failed: {}", total, join(errors))});
  }
  StepOutcome outcome;
  outcome.state_updates[stage_key(stage_id, "delivered_count")] = kiv::json::Value::from_u64(delivered);
  outcome.state_updates[stage_key(stage_id, "failed_count")] = kiv::json::Value::from_u64(results.size() - delivered);
  outcome.answer = fmt::format("delivered to {}/{} sink(s)", delivered, results.size());
  outcome.output = output::Deliver{std::move(results)};
  co_return outcome;
}

boost::asio::awaitable<StepResult> execute_step(const WorkflowEngine& engine, const WorkflowState& state,
                                                std::string stage_id, const StageStep& step) {
  if (const auto* s = std::get_if<PatternStep>(&step.base())) co_return co_await run_pattern(engine, state, stage_id, *s);
  if (const auto* s = std::get_if<ProposalStep>(&step.base())) co_return co_await run_proposal_step(engine, *s);
  if (const auto* s = std::get_if<SubWorkflowStep>(&step.base())) co_return co_await run_sub_workflow(engine, *s);
  if (std::holds_alternative<ApprovalStep>(step.base())) {
    co_return WorkflowError(error::StageFailed{
        "approval", "an approval gate cannot be executed as a step, loop/foreach body, or compensation"});
  }
  if (const auto* s = std::get_if<LoopUntilStep>(&step.base())) co_return co_await run_loop(engine, state, stage_id, *s);
  if (const auto* s = std::get_if<ForEachStep>(&step.base())) {
    co_return co_await run_for_each(engine, state, stage_id, *s);
  }
  if (const auto* s = std::get_if<DedupStep>(&step.base())) co_return co_await run_dedup(engine, state, stage_id, *s);
  const auto& deliver = std::get<DeliverStep>(step.base());
  auto collector = std::make_shared<SinkCollector>();
  co_return co_await execute_deliver(engine, std::move(stage_id), deliver, state, std::move(collector));
}

}  // namespace kiv::workflow
