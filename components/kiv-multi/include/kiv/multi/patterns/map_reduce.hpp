// Map-reduce: one mapper agent per item, at most `max_concurrent` at a time, then one reducer.
//
// Item i runs as a copy of `mapper` named "{mapper}_{i}" with the prompt "{task}\n\nProcess this
// item: {item}", on its own runtime (the mapper's tools registered by name) and mailbox. Every
// item is admitted by the budget up front (a refused item gets the budget-skipped output and no
// task); the admitted items are made by `max_concurrent` tasks (fewer for fewer items), each
// taking the next item in order and building that turn's runtime as it starts. Results are collected as they finish (usage charged, no event) and kept in
// item order: a failed turn's place holds a failed output (empty answer, the error text), a turn
// that ended by an exception "join error: {what}".
//
// The reducer (admitted, own runtime and mailbox, no tools) gets "Original task: {task}\n\nResults
// from {n} sub-agents:\n{lines}\n\nCombine these into a single coherent result." with one
// "- [{name}] {answer cut to 300 bytes}" line per counting output and n counting every item. Its
// answer is the result; refused, the lines are; failed (a MultiError or an output carrying an
// error), the result is empty. The result's `error` says why there is no answer: the reducer's
// failure ("agent '{reducer}' failed: ..."), or "reducer not run: {refusal}" when the budget
// refused it and no mapper gave a line.
//
// A bound of 0 could never start a mapper: `run` refuses it (std::invalid_argument) before any
// agent is admitted. Runs inside the diagnostics span "multi.map_reduce" (target
// kiv_multi::patterns::map_reduce). Must be awaited on an AsyncRuntime. When the run is
// cancelled, the mappers still running are cancelled too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct MapReduce {
  AgentSpec mapper;
  AgentSpec reducer;
  std::size_t max_concurrent = 5;
};

boost::asio::awaitable<MapReduceResult> run(const MapReduce& map_reduce, std::string task,
                                            std::vector<std::string> items, std::shared_ptr<AgentRunner> runner,
                                            SharedInfra infra);

}  // namespace kiv::multi
