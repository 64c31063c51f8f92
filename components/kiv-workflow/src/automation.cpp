// The automation recipe and its workflow.
#include "kiv/workflow/automation.hpp"

#include "kiv/json/record.hpp"

namespace kiv::workflow {

KIV_JSON_DEFINE(AutomationSpec, "AutomationSpec",
                field("id", &AutomationSpec::id),
                field("name", &AutomationSpec::name),
                field("poll", &AutomationSpec::poll),
                field("items_key", &AutomationSpec::items_key).default_value(std::string("items")),
                field("dedup_store", &AutomationSpec::dedup_store),
                field("hash_fields", &AutomationSpec::hash_fields).or_default(),
                field("dedup_ttl_secs", &AutomationSpec::dedup_ttl_secs)
                    .default_value(std::optional<std::uint64_t>(kDefaultDedupTtlSecs)),
                field("worker", &AutomationSpec::worker),
                field("max_concurrent", &AutomationSpec::max_concurrent).or_default(),
                field("deliver", &AutomationSpec::deliver).or_default());

AutomationSpec read_automation_spec(std::string_view text) { return kiv::json::read<AutomationSpec>(text); }

namespace {

Stage stage(std::string id, std::string name, StageStep step) {
  Stage s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.step = std::move(step);
  return s;
}

Edge edge(std::string from, std::string to, std::string label) {
  Edge e;
  e.from = std::move(from);
  e.to = std::move(to);
  e.label = std::move(label);
  return e;
}

}  // namespace

Workflow automation_workflow_from_spec(const AutomationSpec& spec) {
  Workflow workflow;
  workflow.id = spec.id;
  workflow.name = spec.name;
  workflow.start = "poll";
  workflow.max_iterations = kDefaultMaxIterations;

  workflow.stages.push_back(stage("poll", "Poll source", ProposalStep{spec.poll}));

  DedupStep dedup;
  dedup.items_from = spec.items_key;
  dedup.into = std::string(kUnseenItemsKey);
  dedup.store = spec.dedup_store;
  dedup.hash_fields = spec.hash_fields;
  dedup.ttl_secs = spec.dedup_ttl_secs;
  workflow.stages.push_back(stage("dedup", "Deduplicate", std::move(dedup)));

  ForEachStep process;
  process.items_from = std::string(kUnseenItemsKey);
  process.body = StageStep(spec.worker);
  process.max_concurrent = spec.max_concurrent;
  workflow.stages.push_back(stage("process", "Process items", std::move(process)));

  workflow.edges.push_back(edge("poll", "dedup", "polled"));
  workflow.edges.push_back(edge("dedup", "process", "deduped"));

  if (spec.deliver) {
    workflow.stages.push_back(stage("deliver", "Deliver results", ProposalStep{*spec.deliver}));
    workflow.edges.push_back(edge("process", "deliver", "processed"));
  }
  return workflow;
}

}  // namespace kiv::workflow
