// The swarm pattern: parallel, sequential and debate runs, and the synthesis of their answers.
#include "kiv/multi/patterns/swarm.hpp"

#include <chrono>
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
#include "spawned_turns.hpp"

namespace kiv::multi {
namespace {

constexpr std::string_view kTarget = "kiv_multi::patterns::swarm";
constexpr std::string_view kNoAnswer = "[no agent produced an answer]";

// What one spawned turn yields: the runner's result, or the text of the exception that ended it.
struct Turn {
  std::optional<AgentResult> result;
  std::string join_error;
  std::uint64_t read_at = 0;
  std::uint64_t commit_at = 0;
};

// One agent's place in a parallel run: an output decided without a turn (a budget refusal), or
// the turn to wait for.
struct Place {
  std::string agent;
  std::optional<AgentOutput> decided;
  std::optional<kiv::base::OneshotReceiver<Turn>> pending;
};

bool aborted(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

std::uint64_t tick(const std::optional<ConcurrencyContext>& concurrency) {
  return concurrency ? concurrency->clock->fetch_add(1, std::memory_order_acq_rel) : 0;
}

boost::asio::awaitable<void> register_tools(kiv::engine::Runtime& runtime, const AgentSpec& spec) {
  for (const std::string& tool : spec.tools) co_await kiv::engine::register_tool(runtime, tool);
}

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

// One spawned agent turn. It ends early when `stop` is cancelled (the swarm has gone; nothing is
// sent); an exception that ends it is sent as its join error.
boost::asio::awaitable<void> agent_task(std::shared_ptr<AgentRunner> runner, AgentSpec spec, std::string prompt,
                                        std::shared_ptr<kiv::engine::Runtime> runtime,
                                        std::shared_ptr<Mailbox> mailbox,
                                        std::optional<ConcurrencyContext> concurrency,
                                        kiv::base::OneshotSender<Turn> out, kiv::base::CancellationToken stop) {
  Turn turn;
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
  out.send(std::move(turn));
}

// Usage and the answer's state key of a successful output.
boost::asio::awaitable<void> keep_answer(const SharedInfra& infra, const AgentOutput& output) {
  co_await record_agent_usage(infra, output);
  (void)infra.state->store_set(fmt::format("agent.{}.answer", output.name), kiv::json::Value(output.answer),
                               fmt::format("swarm.{}", output.name));
}

boost::asio::awaitable<std::vector<AgentOutput>> run_parallel(const std::vector<AgentSpec>& agents,
                                                             const std::string& task,
                                                             const std::shared_ptr<AgentRunner>& runner,
                                                             const SharedInfra& infra) {
  auto* async_runtime = kiv::base::AsyncRuntime::current();
  if (async_runtime == nullptr) throw std::logic_error("a parallel swarm must run on an async runtime");
  const auto mailbox = new_mailbox();
  const StopOnExit stop;
  std::vector<Place> places;
  places.reserve(agents.size());
  for (const AgentSpec& agent : agents) {
    Place& place = places.emplace_back();
    place.agent = agent.name;
    if (auto refusal = infra.admit_agent()) {
      place.decided = budget_skipped_output(agent.name, *refusal);
      continue;
    }
    auto runtime = new_agent_runtime(infra);
    co_await register_tools(*runtime, agent);
    auto [sender, receiver] = kiv::base::make_oneshot<Turn>();
    place.pending.emplace(std::move(receiver));
    async_runtime->spawn(agent_task(runner, agent, task, std::move(runtime), mailbox, infra.concurrency,
                                    std::move(sender), stop.token));
  }

  std::vector<AgentOutput> outputs;
  std::vector<bool> succeeded;
  outputs.reserve(places.size());
  succeeded.reserve(places.size());
  for (Place& place : places) {
    bool success = false;
    if (place.decided) {
      outputs.push_back(std::move(*place.decided));
    } else if (std::optional<Turn> turn = co_await place.pending->recv(); !turn) {
      outputs.push_back(error_output(place.agent, "internal: missing join result"));
    } else if (!turn->result) {
      outputs.push_back(error_output(place.agent, "join error: " + turn->join_error));
    } else if (auto* error = std::get_if<MultiError>(&*turn->result)) {
      outputs.push_back(error_output(place.agent, error->text()));
    } else {
      outputs.push_back(std::move(std::get<AgentOutput>(*turn->result)));
      success = true;
    }
    succeeded.push_back(success);
  }
  // Usage and answers after every turn has ended, in agent order.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (succeeded[i]) co_await keep_answer(infra, outputs[i]);
  }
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
    if (auto* error = std::get_if<MultiError>(&result)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      outputs.push_back(error_output(agent.name, error->text(), static_cast<double>(elapsed.count())));
      continue;
    }
    AgentOutput& output = std::get<AgentOutput>(result);
    co_await keep_answer(infra, output);
    outputs.push_back(std::move(output));
  }
  co_return outputs;
}

boost::asio::awaitable<SwarmOutcome> run_swarm(const Swarm& swarm, std::string task,
                                               std::shared_ptr<AgentRunner> runner, SharedInfra infra);

boost::asio::awaitable<std::variant<std::vector<AgentOutput>, MultiError>> run_debate(
    const std::vector<AgentSpec>& agents, const std::string& task, const std::shared_ptr<AgentRunner>& runner,
    const SharedInfra& infra) {
  const Swarm first_round{agents, std::nullopt, SwarmMode::parallel};
  SwarmOutcome first = co_await run_swarm(first_round, task, runner, infra);
  if (auto* error = std::get_if<MultiError>(&first)) co_return std::move(*error);
  std::vector<AgentOutput> outputs = std::move(std::get<SwarmResult>(first).outputs);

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
  if (auto* error = std::get_if<MultiError>(&second)) co_return std::move(*error);
  for (AgentOutput& output : std::get<SwarmResult>(second).outputs) outputs.push_back(std::move(output));
  co_return outputs;
}

boost::asio::awaitable<SwarmOutcome> run_swarm(const Swarm& swarm, std::string task,
                                               std::shared_ptr<AgentRunner> runner, SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, kTarget, "multi.swarm");
  std::vector<AgentOutput> outputs;
  switch (swarm.mode) {
    case SwarmMode::parallel:
      outputs = co_await run_parallel(swarm.agents, task, runner, infra);
      break;
    case SwarmMode::sequential:
      outputs = co_await run_sequential(swarm.agents, task, runner, infra);
      break;
    case SwarmMode::debate: {
      auto debated = co_await run_debate(swarm.agents, task, runner, infra);
      if (auto* error = std::get_if<MultiError>(&debated)) co_return std::move(*error);
      outputs = std::move(std::get<std::vector<AgentOutput>>(debated));
      break;
    }
  }
  std::string summary = co_await synthesize_answers(outputs, task, swarm.synthesizer, runner, infra);
  co_return SwarmResult{std::move(task), std::move(outputs), std::move(summary)};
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
  auto* output = std::get_if<AgentOutput>(&result);
  if (output == nullptr) co_return fallback_summary(outputs);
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
