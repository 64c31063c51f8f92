// The engine types: the engine object and the texts of its errors.
#include "kiv/workflow/engine.hpp"

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::workflow {

// Each engine gets shared infrastructure of its own. The runner is stored unchecked; a null one
// shows up only when a pattern step runs, where run_pattern_step answers "no agent runner".
WorkflowEngine new_workflow_engine(std::shared_ptr<multi::AgentRunner> runner) {
  WorkflowEngine engine;
  engine.infra = multi::new_shared_infra();
  engine.runner = std::move(runner);
  return engine;
}

namespace {

// Visitor behind WorkflowError::text, with one overload for each kind of error. std::visit needs a
// match for every alternative, so a new error kind does not compile until its text is added here.
struct Text {
  std::string operator()(const error::StageFailed& e) const {
    // For pattern steps the stage field can hold a pattern name, because the helper failed in the
    // pattern code fills it that way.
    return fmt::format("stage {} failed: {}", base::utf8::quoted_excerpt(e.stage), e.message);
  }
  std::string operator()(const error::EdgeConditionUnsatisfied& e) const {
    return fmt::format("edge condition unsatisfied: {} -> {}", base::utf8::excerpt(e.from), base::utf8::excerpt(e.to));
  }
  std::string operator()(const error::CompensationFailed& e) const {
    return fmt::format("compensation failed at stage {}: {}", base::utf8::quoted_excerpt(e.stage), e.message);
  }
  std::string operator()(const error::VerificationFailed& e) const {
    return "workflow verification failed: " + e.message;
  }
  std::string operator()(const error::StageNotFound& e) const {
    return "stage not found: " + base::utf8::quoted_excerpt(e.stage);
  }
  std::string operator()(const error::NoStartStage&) const { return "no start stage defined"; }
  // Wraps the text of the agent layer's error, which agent_error in the pattern code passes on
  // unchanged.
  std::string operator()(const error::Agent& e) const { return "agent error: " + e.error.text(); }
  std::string operator()(const error::CycleLimit& e) const {
    return fmt::format("cycle limit reached after {} iterations", e.limit);
  }
  std::string operator()(const error::StageTimeout& e) const {
    return fmt::format("stage {} timed out after {}ms", base::utf8::quoted_excerpt(e.stage), e.timeout_ms);
  }
  std::string operator()(const error::InvalidResume& e) const { return "invalid resume: " + e.message; }
  std::string operator()(const error::InvalidApprovalInput& e) const {
    return "invalid approval input: " + e.message;
  }
  std::string operator()(const error::ApprovalInSubWorkflow& e) const {
    return fmt::format("approval gates inside sub-workflows are not yet supported (stage {})",
                       base::utf8::quoted_excerpt(e.stage));
  }
};

}  // namespace

// base() hands the visitor the underlying variant.
std::string WorkflowError::text() const { return std::visit(Text{}, base()); }

}  // namespace kiv::workflow
