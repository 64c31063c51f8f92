#include "kiv/multi/patterns/map_reduce.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/multi/lines.hpp"
#include "kiv/multi/mailbox.hpp"
#include "spawned_turns.hpp"

namespace kiv::multi {

namespace {

struct MapperTurn {
  std::size_t index = 0;
  AgentSpec spec;
  std::string prompt;
};

// The mapper turns of one run, taken in order by the tasks that make them.
struct MapperQueue {
  std::vector<MapperTurn> turns;
  std::atomic<std::size_t> next{0};
};

// The turn at `turn`, reported to `out`: the runner's result, or the text of the exception that
// ended it. A turn whose wait was cancelled reports nothing (false).
boost::asio::awaitable<bool> run_mapper(MapperTurn& turn, const std::shared_ptr<AgentRunner>& runner,
                                        const SharedInfra& infra, const kiv::base::Sender<SpawnedTurn>& out) {
  SpawnedTurn report{turn.index, std::nullopt, {}};
  try {
    // Each turn its own runtime and mailbox, built as it starts and gone with it.
    const auto runtime = new_agent_runtime(infra);
    co_await register_tools(*runtime, turn.spec);
    const auto mailbox = new_mailbox();
    report.result.emplace(co_await runner->run_agent(std::move(turn.spec), std::move(turn.prompt), *runtime, *mailbox));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) co_return false;
    report.result.reset();
    report.join_error = e.what();
  } catch (const std::exception& e) {
    report.result.reset();
    report.join_error = e.what();
  } catch (...) {
    report.result.reset();
    report.join_error = "unknown exception";
  }
  co_await out.send(std::move(report));
  co_return true;
}

// One of the run's mapper tasks: takes the next turn until none is left. It ends early when
// `stop` is cancelled (the pattern has gone), the turn it was making reporting nothing.
boost::asio::awaitable<void> run_mappers(std::shared_ptr<MapperQueue> queue, std::shared_ptr<AgentRunner> runner,
                                         SharedInfra infra, kiv::base::Sender<SpawnedTurn> out,
                                         kiv::base::CancellationToken stop) {
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      const std::size_t at = queue->next.fetch_add(1, std::memory_order_relaxed);
      if (at >= queue->turns.size()) co_return;
      if (!co_await run_mapper(queue->turns[at], runner, infra, out) && stop.is_cancelled()) co_return;
    }
  };
  try {
    co_await kiv::base::until_cancelled(body(), stop);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
}

}  // namespace

boost::asio::awaitable<MapReduceResult> run(const MapReduce& map_reduce, std::string task,
                                            std::vector<std::string> items, std::shared_ptr<AgentRunner> runner,
                                            SharedInfra infra) {
  if (map_reduce.max_concurrent == 0) {
    throw std::invalid_argument("map-reduce needs max_concurrent of at least 1 (0 would never start a mapper)");
  }
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, "kiv_multi::patterns::map_reduce",
                                   "multi.map_reduce");
  auto* async_runtime = kiv::base::AsyncRuntime::current();
  if (async_runtime == nullptr) throw std::logic_error("map-reduce must run on an async runtime");

  const StopOnExit stop;
  std::vector<std::optional<AgentOutput>> slots(items.size());
  std::vector<std::string> names(items.size());
  // The admitted mappers, in item order; `max_concurrent` tasks take them one at a time.
  auto queue = std::make_shared<MapperQueue>();
  for (std::size_t i = 0; i < items.size(); ++i) {
    names[i] = fmt::format("{}_{}", map_reduce.mapper.name, i);
    if (auto refusal = infra.admit_agent()) {
      slots[i] = budget_skipped_output(names[i], *refusal);
      continue;
    }
    AgentSpec spec = map_reduce.mapper;
    spec.name = names[i];
    queue->turns.push_back({i, std::move(spec), fmt::format("{}\n\nProcess this item: {}", task, items[i])});
  }
  auto channel = kiv::base::make_unbounded_channel<SpawnedTurn>();
  kiv::base::Receiver<SpawnedTurn> receiver = std::move(channel.second);
  {
    // The run keeps no sender: once every task has reported or gone, the channel closes.
    const kiv::base::Sender<SpawnedTurn> sender = std::move(channel.first);
    const std::size_t width = std::min<std::size_t>(map_reduce.max_concurrent, queue->turns.size());
    for (std::size_t w = 0; w < width; ++w) {
      async_runtime->spawn(run_mappers(queue, runner, infra, sender, stop.token));
    }
  }
  // Collect in completion order.
  while (std::optional<SpawnedTurn> mapped = co_await receiver.recv()) {
    AgentOutput& slot = slots[mapped->index].emplace();
    if (!mapped->result) {
      slot = error_output(names[mapped->index], "join error: " + mapped->join_error);
    } else if (!*mapped->result) {
      slot = error_output(names[mapped->index], mapped->result->error().text());
    } else {
      slot = std::move(mapped->result->value());
      charge_usage(infra, slot);
    }
  }

  MapReduceResult result{std::move(task), {}, {}};
  result.map_outputs.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    result.map_outputs.push_back(slots[i] ? std::move(*slots[i])
                                          : error_output(names[i], "internal: missing join result"));
  }

  std::string lines = join_lines(format_bracketed_output_lines(result.map_outputs));
  if (auto refusal = infra.admit_agent()) {
    // The lines stand in for the reducer; with none there is no answer, and the refusal says why.
    if (lines.empty()) result.error = "reducer not run: " + budget_refusal_text(*refusal);
    result.reduced_answer = std::move(lines);
    co_return result;
  }
  std::string prompt = fmt::format(
      "Original task: {}\n\nResults from {} sub-agents:\n{}\n\nCombine these into a single coherent result.",
      result.task, result.map_outputs.size(), lines);
  const auto mailbox = new_mailbox();
  const auto runtime = new_agent_runtime(infra);
  AgentResult reduced = co_await runner->run_agent(map_reduce.reducer, std::move(prompt), *runtime, *mailbox);
  if (!reduced) {
    result.error = reduced.error().text();
    co_return result;
  }
  AgentOutput& output = reduced.value();
  charge_usage(infra, output);
  // An output carrying an error is a failed reducer turn: its answer is no result.
  if (output.error) {
    result.error = MultiError::agent_failed(map_reduce.reducer.name, std::move(*output.error)).text();
  } else {
    result.reduced_answer = std::move(output.answer);
  }
  co_return result;
}

}  // namespace kiv::multi
