// The inference trace record and its ledger lines.
#include "kiv/inference/records/inference_trace.hpp"

#include <system_error>

#include "kiv/base/file.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/json/record.hpp"

namespace kiv::inference {

namespace {
// Skip test for the cache counters: a missing counter reads as zero, so leaving a zero out loses
// nothing.
bool is_zero(const std::uint64_t& v) { return v == 0; }
}  // namespace

KIV_JSON_DEFINE_ENUM(TaskKind, "TaskKind",
                     {TaskKind::generate, "generate"},
                     {TaskKind::embed, "embed"},
                     {TaskKind::classify, "classify"},
                     {TaskKind::code, "code"},
                     {TaskKind::reasoning, "reasoning"});

// The two cache counters are dropped at zero, whereas input_tokens and output_tokens are written
// even then. The optional outcome members, from success to intent, are left out when unset.
KIV_JSON_DEFINE(InferenceTrace, "InferenceTrace",
                field("trace_id", &InferenceTrace::trace_id),
                field("model_id", &InferenceTrace::model_id),
                field("task", &InferenceTrace::task),
                field("routing_reason", &InferenceTrace::routing_reason),
                field("latency_ms", &InferenceTrace::latency_ms),
                field("input_tokens", &InferenceTrace::input_tokens),
                field("output_tokens", &InferenceTrace::output_tokens),
                field("cache_read_input_tokens", &InferenceTrace::cache_read_input_tokens).or_default().skip_if(&is_zero),
                field("cache_creation_input_tokens", &InferenceTrace::cache_creation_input_tokens)
                    .or_default()
                    .skip_if(&is_zero),
                field("success", &InferenceTrace::success).skip_if_none(),
                field("quality", &InferenceTrace::quality).skip_if_none(),
                field("error", &InferenceTrace::error).skip_if_none(),
                field("project_id", &InferenceTrace::project_id).skip_if_none(),
                field("intent", &InferenceTrace::intent).skip_if_none(),
                field("timestamp", &InferenceTrace::timestamp));

std::string trace_line(const InferenceTrace& trace) { return kiv::json::write(trace); }

// Appends one line per trace in the order given, and turns a failure of any step into an
// InferenceError of the io kind. An empty list returns before the file or its directories are
// touched.
void append_traces(const std::filesystem::path& ledger, const std::vector<InferenceTrace>& traces) {
  if (traces.empty()) return;
  try {
    // A bare file name such as "traces.jsonl" has no parent path, so there is no directory to
    // create.
    if (ledger.has_parent_path()) kiv::base::create_private_directories(ledger.parent_path());
    // Mode 0600 lets only the owner read and write the ledger.
    kiv::base::AppendFile file(ledger, 0600);
    // Lines go out one at a time, so a failure part way through may leave the earlier traces in
    // the ledger.
    for (const InferenceTrace& trace : traces) file.append_line(trace_line(trace));
  } catch (const std::filesystem::filesystem_error& e) {
    throw InferenceError::io(e.code(), e.what());
  } catch (const std::system_error& e) {
    throw InferenceError::io(e.code(), e.what());
  } catch (const std::exception& e) {
    // Other exceptions carry no error code, so a generic io_error stands in and only the message
    // tells the cause.
    throw InferenceError::io(std::make_error_code(std::errc::io_error), e.what());
  }
}

}  // namespace kiv::inference
