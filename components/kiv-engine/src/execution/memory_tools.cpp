// The memory built-in "memory.consolidate": the attached memory engine's consolidation pass.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builtin_tools.hpp"
#include "kiv/engine/execution/emitter.hpp"
#include "kiv/engine/attachments.hpp"
#include "kiv/engine/services.hpp"

namespace kiv::engine {
namespace {

using json::Value;

// The integer count under `name` of a maintenance report, 0 when it is not one.
Value report_count(const Value& report, std::string_view name) {
  const Value* v = report.find(name);
  if (v != nullptr && v->is_integer()) return *v;
  return Value(0);
}

// The names listed under `name` of a maintenance report (its string elements).
std::vector<std::string> report_names(const Value& report, std::string_view name) {
  std::vector<std::string> names;
  const Value* v = report.find(name);
  if (v == nullptr || !v->is_array()) return names;
  for (const Value& item : v->as_array()) {
    if (const std::string* s = item.get_string()) names.push_back(*s);
  }
  return names;
}

boost::asio::awaitable<ToolOutcome> consolidate(Attachments& attachments, EventEmitter emitter) {
  std::shared_ptr<SharedMemoryEngine> shared = attachments.memory_engine.get();
  std::optional<Value> report_value;
  if (shared) {
    auto guard = co_await shared->lock();
    if (*guard) report_value = co_await (*guard)->run_consolidation();
  }
  if (!report_value) {
    co_return ToolOutcome::failure(
        "memory.consolidate requires memgine (attach with with_learning)");
  }
  Value report = std::move(*report_value);

  const events::Consolidated consolidated{
      report_count(report, "expired_pruned"),
      report_count(report, "superseded_gc"),
      report_count(report, "stale_embeddings_removed"),
      report_count(report, "nodes_embedded"),
      report_names(report, "domains_evolved"),
      report_count(report, "total_nodes"),
      report_count(report, "total_edges"),
  };
  std::vector<std::pair<eventlog::EventKind, eventlog::EventData>> batch;
  batch.push_back(event_of(eventlog::EventKind::consolidated, consolidated));
  for (auto& name : report_names(report, "candidates_promoted")) {
    const events::Candidate candidate{std::move(name)};
    batch.push_back(event_of(eventlog::EventKind::candidate_promoted, candidate));
  }
  for (auto& name : report_names(report, "candidates_rejected")) {
    const events::Candidate candidate{std::move(name)};
    batch.push_back(event_of(eventlog::EventKind::candidate_rejected, candidate));
  }
  // One hold of the log: the events stand together.
  co_await emitter.emit_all(std::move(batch));
  co_return ToolOutcome::success(std::move(report));
}

boost::asio::awaitable<std::optional<ToolOutcome>> consolidate_handler(BuiltinCall call) {
  co_return co_await consolidate(call.attachments, EventEmitter(call.event_log));
}

}  // namespace

void register_memory_tools(BuiltinTable& table) {
  // Its report is never cached: each call is a new pass.
  table.add({BuiltinStage::before_executor, "memory.consolidate", &consolidate_handler,
             /*cached=*/false});
}

}  // namespace kiv::engine
