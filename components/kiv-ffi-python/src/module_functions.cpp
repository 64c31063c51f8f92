// The module-level functions: one row per entry; bodies live with their family.
#include "bodies.hpp"
#include "entries.hpp"
#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python {
namespace {

constexpr EntryDef kModuleFunctions[] = {
    entry<&body::execute>(
        "execute",
        "Run an action proposal in this process and return its ProposalResult as JSON text.\n\n"
        "Every tool call that is not built in goes to tool_fn(name, parameters_json), which must\n"
        "return the tool's result as JSON text. Each call gets a fresh engine: state, events and\n"
        "caches do not carry over between calls. The interpreter lock is released while the\n"
        "proposal runs and taken only around each call of tool_fn."),
    entry<&body::verify>(
        "verify",
        "Verify an action proposal statically and return the VerificationResult as JSON text:\n"
        "issues, the simulated final state, execution levels, write conflicts and evidence."),
    entry<&body::simulate>("simulate", "The final state of a symbolic run of the proposal, as a JSON object."),
    entry<&body::simulate_monte_carlo>(
        "simulate_monte_carlo",
        "Seeded rollouts of the proposal in which tools may fail and failures cascade; returns the\n"
        "MonteCarloReport as JSON text."),
    entry<&body::optimize>("optimize",
                           "The proposal without state dependencies on keys that no action writes."),
    entry<&body::equivalent>("equivalent",
                             "Whether two proposals reach equal states from the built-in probe states."),
    entry<&body::protocol_version>("protocol_version", "The version of the wire protocol spoken with the kiv daemon."),
    entry<&body::check_plan>("check_plan",
                             "Sequential feasibility of a plan of abstract steps; returns the PlanCheckReport."),
    entry<&body::evaluate_goal>("evaluate_goal",
                                "Evaluate a goal condition over gathered evidence; returns the GoalVerdict."),
    entry<&body::rank_proposals>("rank_proposals",
                                 "Score candidate proposals and return them best first as a JSON array."),
};

}  // namespace

std::span<PyMethodDef> module_function_table() {
  auto& table = method_table<kModuleFunctions, std::size(kModuleFunctions)>();
  return {table.methods.data(), table.methods.size() - 1};
}

}  // namespace kiv::ffi_python
