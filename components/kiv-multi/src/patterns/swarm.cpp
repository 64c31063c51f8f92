// The swarm pattern: parallel, sequential and debate runs, and the synthesis of their answers.
#include "kiv/multi/patterns/swarm.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/multi/lines.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/multi/task_context.hpp"
#include "spawned_turns.hpp"

namespace kiv::multi {
namespace {

constexpr std::string_view kSwarmTarget = "kiv_multi::patterns::swarm";
constexpr std::string_view kNoAnswer = "[no agent produced an answer]";

// What one spawned turn yields: the runner's result, or the text of the exception that ended it.
struct Turn {
  std::optional<AgentResult> result;
  std::optional<TaskContext> context;
  std::string join_error;
  std::uint64_t read_at = 0;
  std::uint64_t commit_at = 0;
};

// One agent's place in a parallel run: an output decided without a turn (a budget refusal), or
// the turn to wait for.
struct Place {
  std::string agent;
  bool isolated = false;
  std::optional<AgentOutput> decided;
  std::optional<kiv::base::OneshotReceiver<Turn>> pending;
};

bool aborted(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

std::uint64_t tick(const std::optional<ConcurrencyContext>& concurrency) {
  return concurrency ? concurrency->clock->fetch_add(1, std::memory_order_acq_rel) : 0;
}

// One spawned agent turn. It ends early when `stop` is cancelled (the swarm has gone; nothing is
// sent); an exception that ends it is sent as its join error.
boost::asio::awaitable<void> agent_task(std::shared_ptr<AgentRunner> runner, AgentSpec spec, std::string prompt,
                                        std::shared_ptr<kiv::engine::Runtime> runtime,
                                        std::shared_ptr<Mailbox> mailbox,
                                        std::optional<ConcurrencyContext> concurrency,
                                        kiv::base::OneshotSender<Turn> out, kiv::base::CancellationToken stop,
                                        std::optional<TaskContext> context, std::unique_ptr<Workspace> workspace) {
  // The workspace is released when this task ends, however it ends: on the blocking pool before
  // the result is sent, or by the frame's destruction when the task is dropped.
  std::unique_ptr<Workspace> owned_workspace = std::move(workspace);
  Turn turn;
  turn.context = std::move(context);
  std::exception_ptr failure;
  try {
    turn.read_at = tick(concurrency);
    auto body = [&]() -> boost::asio::awaitable<void> {
      turn.result.emplace(co_await runner->run_agent(std::move(spec), std::move(prompt), *runtime, *mailbox));
    };
    co_await kiv::base::until_cancelled(body(), stop);
    turn.commit_at = tick(concurrency);
  } catch (const boost::system::system_error& e) {
    if (aborted(e)) co_return;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    turn.result.reset();
    turn.join_error = exception_text(std::move(failure));
  }
  if (owned_workspace) {
    auto release = [w = std::move(owned_workspace)]() mutable { w.reset(); };
    try {
      co_await kiv::base::AsyncRuntime::current()->run_blocking(std::move(release));
    } catch (const boost::system::system_error& e) {
      if (aborted(e)) co_return;
      throw;
    }
  }
  out.send(std::move(turn));
}

// Usage and the answer's state key of a successful output.
boost::asio::awaitable<void> keep_answer(const SharedInfra& infra, const AgentOutput& output) {
  co_await record_agent_usage(infra, output);
  (void)infra.state->store_set(fmt::format("agent.{}.answer", output.name), kiv::json::Value(output.answer),
                               fmt::format("swarm.{}", output.name));
}

// The writes of an isolated agent as the barrier sees them.
kiv::verify::AgentOp agent_op(const AgentOutput& output, const TaskContext& context, const std::set<std::string>& baseline,
                              const Turn& turn) {
  kiv::verify::AgentOp op;
  op.id = output.name;
  op.agent = output.name;
  for (std::string& key : context.private_state->store_keys()) {
    if (baseline.contains(key)) op.read_set.push_back(key);
    op.write_set.push_back(std::move(key));
  }
  op.tools_read = output.tools_used;
  op.read_at = turn.read_at;
  op.commit_at = turn.commit_at;
  return op;
}

// The output of an agent whose commit the barrier rejected.
AgentOutput rejected_output(const AgentOutput& output, std::string why) {
  AgentOutput out;
  out.name = output.name;
  out.tokens = output.tokens;
  out.tools_used = output.tools_used;
  out.duration_ms = output.duration_ms;
  out.turns = output.turns;
  out.tool_calls = output.tool_calls;
  out.error = std::move(why);
  return out;
}

boost::asio::awaitable<kiv::base::Expected<std::vector<AgentOutput>, MultiError>> run_parallel(
    const Swarm& swarm, const std::string& task, const std::shared_ptr<AgentRunner>& runner, const SharedInfra& infra) {
  const std::vector<AgentSpec>& agents = swarm.agents;
  auto* async_runtime = kiv::base::AsyncRuntime::current();
  if (async_runtime == nullptr) throw std::logic_error("a parallel swarm must run on an async runtime");
  const auto mailbox = new_mailbox();
  const StopOnExit stop;
  const bool tracking = swarm.isolated_commit && infra.concurrency.has_value();
  std::set<std::string> baseline;
  if (tracking) {
    for (std::string& key : infra.state->store_keys()) baseline.insert(std::move(key));
  }
  std::vector<Place> places;
  places.reserve(agents.size());
  for (const AgentSpec& agent : agents) {
    Place& place = places.emplace_back();
    place.agent = agent.name;
    std::unique_ptr<Workspace> workspace;
    if (swarm.workspace) {
      ProvisionResult provisioned = co_await provision_workspace_on_pool(*swarm.workspace, agent.name);
      if (!provisioned) {
        place.decided = error_output(agent.name, "workspace provisioning failed: " + provisioned.error());
        continue;
      }
      workspace = std::move(provisioned).value();
    }
    if (auto refusal = infra.admit_agent()) {
      place.decided = budget_skipped_output(agent.name, *refusal);
      if (workspace) {
        // Released at once, on the pool (git may run).
        auto release = [w = std::move(workspace)]() mutable { w.reset(); };
        co_await async_runtime->run_blocking(std::move(release));
      }
      continue;
    }
    AgentSpec spec = workspace ? attach_workspace(*workspace, agent) : agent;
    std::shared_ptr<kiv::engine::Runtime> runtime;
    std::optional<TaskContext> context;
    if (swarm.isolated_commit) {
      auto [isolated, task_context] = new_isolated_agent_runtime(infra, agent.name);
      runtime = std::move(isolated);
      context.emplace(std::move(task_context));
      place.isolated = true;
    } else {
      runtime = new_agent_runtime(infra);
    }
    co_await register_tools(*runtime, spec);
    auto [sender, receiver] = kiv::base::make_oneshot<Turn>();
    place.pending.emplace(std::move(receiver));
    async_runtime->spawn(agent_task(runner, std::move(spec), task, std::move(runtime), mailbox, infra.concurrency,
                                    std::move(sender), stop.token, std::move(context), std::move(workspace)));
  }

  std::vector<AgentOutput> outputs;
  std::vector<bool> succeeded;
  std::vector<std::optional<Turn>> turns(places.size());
  outputs.reserve(places.size());
  succeeded.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    Place& place = places[i];
    bool success = false;
    if (place.decided) {
      outputs.push_back(std::move(*place.decided));
    } else if (std::optional<Turn> turn = co_await place.pending->recv(); !turn) {
      outputs.push_back(error_output(place.agent, "internal: missing join result"));
    } else if (!turn->result) {
      outputs.push_back(error_output(place.agent, "join error: " + turn->join_error));
    } else if (!*turn->result) {
      outputs.push_back(error_output(place.agent, turn->result->error().text()));
    } else {
      outputs.push_back(std::move(turn->result->value()));
      turns[i] = std::move(turn);
      success = true;
    }
    succeeded.push_back(success);
  }

  // The commit barrier over the isolated agents' writes.
  std::optional<CommitGateView> view;
  if (tracking) {
    std::vector<kiv::verify::AgentOp> ops;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (succeeded[i] && turns[i]->context) ops.push_back(agent_op(outputs[i], *turns[i]->context, baseline, *turns[i]));
    }
    view = co_await run_commit_barrier(infra, ops, infra.concurrency->policy);
    if (view->abort) {
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (succeeded[i]) co_await record_agent_usage(infra, outputs[i]);
      }
      MultiError aborted;
      aborted.kind = MultiError::Kind::gate_aborted;
      aborted.detail = summarize_anomalies(*view);
      co_return aborted;
    }
  }
  // Usage and answers after every turn has ended, in agent order.
  std::vector<const TaskContext*> kept;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!succeeded[i]) continue;
    if (view) {
      if (auto why = check_commit(*view, outputs[i].name)) {
        co_await record_agent_usage(infra, outputs[i]);
        outputs[i] = rejected_output(outputs[i], std::move(*why));
        continue;
      }
    }
    co_await keep_answer(infra, outputs[i]);
    if (turns[i]->context) kept.push_back(&*turns[i]->context);
  }
  if (view) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TaskContext* a, const TaskContext* b) { return a->agent < b->agent; });
  }
  for (const TaskContext* context : kept) commit_task_context(*context);
  co_return outputs;
}

boost::asio::awaitable<std::vector<AgentOutput>> run_sequential(const std::vector<AgentSpec>& agents,
                                                               const std::string& task,
                                                               const std::shared_ptr<AgentRunner>& runner,
                                                               const SharedInfra& infra) {
  const auto mailbox = new_mailbox();
  std::vector<AgentOutput> outputs;
  outputs.reserve(agents.size());
  for (const AgentSpec& agent : agents) {
    if (auto refusal = infra.admit_agent()) {
      outputs.push_back(budget_skipped_output(agent.name, *refusal));
      continue;
    }
    std::string prompt = outputs.empty()
                             ? task
                             : fmt::format("{}\n\nPrior agents' findings:\n{}", task,
                                           join_lines(format_labeled_output_lines(outputs)));
    auto runtime = new_agent_runtime(infra);
    co_await register_tools(*runtime, agent);
    const auto started = std::chrono::steady_clock::now();
    AgentResult result = co_await runner->run_agent(agent, std::move(prompt), *runtime, *mailbox);
    if (!result) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      outputs.push_back(error_output(agent.name, result.error().text(), static_cast<double>(elapsed.count())));
      continue;
    }
    AgentOutput& output = result.value();
    co_await keep_answer(infra, output);
    outputs.push_back(std::move(output));
  }
  co_return outputs;
}

boost::asio::awaitable<SwarmOutcome> run_swarm(const Swarm& swarm, std::string task,
                                               std::shared_ptr<AgentRunner> runner, SharedInfra infra);

boost::asio::awaitable<kiv::base::Expected<std::vector<AgentOutput>, MultiError>> run_debate(
    const std::vector<AgentSpec>& agents, const std::string& task, const std::shared_ptr<AgentRunner>& runner,
    const SharedInfra& infra) {
  const Swarm first_round{agents, std::nullopt, SwarmMode::parallel};
  SwarmOutcome first = co_await run_swarm(first_round, task, runner, infra);
  if (!first) co_return std::move(first).error();
  std::vector<AgentOutput> outputs = std::move(first->outputs);

  Swarm critique_round{{}, std::nullopt, SwarmMode::parallel};
  critique_round.agents.reserve(agents.size());
  for (const AgentSpec& agent : agents) {
    std::vector<std::string> others;
    for (const AgentOutput& output : outputs) {
      if (output.name != agent.name && counts(output)) {
        others.push_back(fmt::format("- {}: {}", output.name,
                                     kiv::base::utf8::cut_at_char_boundary(output.answer, kLineQuote)));
      }
    }
    AgentSpec critic = agent;
    critic.name = agent.name + "_critique";
    critic.system_prompt = fmt::format(
        "{}\n\nOriginal task: {}\n\nOther agents' answers:\n{}\n\nCritique these answers and provide your "
        "improved response.",
        agent.system_prompt, task, join_lines(others));
    critique_round.agents.push_back(std::move(critic));
  }
  SwarmOutcome second = co_await run_swarm(critique_round, task, runner, infra);
  if (!second) co_return std::move(second).error();
  for (AgentOutput& output : second->outputs) outputs.push_back(std::move(output));
  co_return outputs;
}

boost::asio::awaitable<SwarmOutcome> run_swarm(const Swarm& swarm, std::string task,
                                               std::shared_ptr<AgentRunner> runner, SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, kSwarmTarget, "multi.swarm");
  std::vector<AgentOutput> outputs;
  switch (swarm.mode) {
    case SwarmMode::parallel: {
      auto ran = co_await run_parallel(swarm, task, runner, infra);
      if (!ran) co_return std::move(ran).error();
      outputs = std::move(ran).value();
      break;
    }
    case SwarmMode::sequential:
      outputs = co_await run_sequential(swarm.agents, task, runner, infra);
      break;
    case SwarmMode::debate: {
      auto debated = co_await run_debate(swarm.agents, task, runner, infra);
      if (!debated) co_return std::move(debated).error();
      outputs = std::move(debated).value();
      break;
    }
  }
  std::string summary = co_await synthesize_answers(outputs, task, swarm.synthesizer, runner, infra);
  SwarmResult result{std::move(task), std::move(outputs), std::move(summary), std::nullopt};
  if (std::none_of(result.outputs.begin(), result.outputs.end(), counts)) {
    result.error = no_answer_error("agent", result.outputs);
  }
  co_return result;
}

}  // namespace

std::string fallback_summary(const std::vector<AgentOutput>& outputs) {
  std::string out;
  for (const AgentOutput& output : outputs) {
    if (!counts(output)) continue;
    if (!out.empty()) out += "\n\n";
    out += fmt::format("## {}\n{}", output.name, output.answer);
  }
  return out;
}

boost::asio::awaitable<std::string> synthesize_answers(const std::vector<AgentOutput>& outputs, std::string task,
                                                       const std::optional<AgentSpec>& synthesizer,
                                                       std::shared_ptr<AgentRunner> runner, SharedInfra infra) {
  std::size_t counting = 0;
  const AgentOutput* only = nullptr;
  for (const AgentOutput& output : outputs) {
    if (counts(output)) {
      ++counting;
      if (only == nullptr) only = &output;
    }
  }
  if (counting == 0) co_return std::string(kNoAnswer);
  if (counting == 1) co_return only->answer;
  if (!synthesizer || infra.admit_agent()) co_return fallback_summary(outputs);

  std::string prompt =
      fmt::format("Original task: {}\n\nAgent outputs:\n{}\n\nSynthesize these into a single coherent answer.", task,
                  join_lines(labeled_lines(outputs, kSynthesisQuote)));
  const auto mailbox = new_mailbox();
  const auto runtime = new_agent_runtime(infra);
  AgentResult result = co_await runner->run_agent(*synthesizer, std::move(prompt), *runtime, *mailbox);
  if (!result) co_return fallback_summary(outputs);
  AgentOutput* output = &result.value();
  co_await record_agent_usage(infra, *output);
  // An output that carries an error is a failed turn: its answer is no summary.
  if (output->error) co_return fallback_summary(outputs);
  co_return std::move(output->answer);
}

boost::asio::awaitable<SwarmOutcome> run(const Swarm& swarm, std::string task, std::shared_ptr<AgentRunner> runner,
                                         SharedInfra infra) {
  return run_swarm(swarm, std::move(task), std::move(runner), std::move(infra));
}

}  // namespace kiv::multi
