// The readers of a run's output: one per tool, each turning what the tool printed into the run's
// ExternalAgentResult, and feeding the run's event sink as it goes.
//   claude  line by line, each line one stream event (`apply_stream_event` folds it in)
//   codex   line by line, each line one JSON object of `codex exec --json`
//   gemini  whole: standard output and standard error once the child has exited
// A reader fails (SubprocessError IoFailed) only when the output cannot be read or the child
// cannot be waited for; a tool that reports an error, exits non-zero or prints nothing usable
// yields a result with `is_error` and an `error` text.
//
// Every read and wait runs on the blocking pool of the calling worker's runtime; lines are
// handled and the sink is called on the reader's own task, one event at a time, in output order.
// A reader that is abandoned (time limit, cancellation) leaves its blocking read behind: it ends
// when the child's pipes close, or at `bound` at the latest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/base/process.hpp"
#include "kiv/external_agents/run_errors.hpp"
#include "kiv/external_agents/stream_event.hpp"
#include "kiv/external_agents/views.hpp"
#include "kiv/json/value.hpp"

namespace kiv::external_agents {

// What a reader, or a whole run, yields.
using RunOutcome = base::Expected<ExternalAgentResult, SubprocessError>;

// How much of a tool's standard output a run takes: `total` bytes in all and `line` bytes in one
// line. A tool that writes more fails its run with OutputLimit, so a runaway tool cannot fill
// this process's memory before its time limit.
struct OutputLimits {
  std::size_t total = 0;
  std::size_t line = 0;
};
inline constexpr std::size_t OUTPUT_LIMIT_BYTES = std::size_t{128} << 20;
inline constexpr std::size_t LINE_LIMIT_BYTES = std::size_t{16} << 20;

// OUTPUT_LIMIT_BYTES and LINE_LIMIT_BYTES, or the settings KIV_AGENT_OUTPUT_LIMIT_BYTES and
// KIV_AGENT_LINE_LIMIT_BYTES where they are positive whole numbers; read at each call.
OutputLimits output_limits();

// The OutputLimit texts: "standard output longer than {} bytes (setting KIV_AGENT_OUTPUT_LIMIT_BYTES)"
// and "a line of standard output longer than {} bytes (setting KIV_AGENT_LINE_LIMIT_BYTES)".
std::string output_limit_text(const OutputLimits& limits);
std::string line_limit_text(const OutputLimits& limits);

// The standard output of a child taken one line at a time: a line ends at "\n", which is dropped
// with a "\r" right before it; a last line without "\n" counts. Chunks are read off the async
// workers. A line that is not UTF-8 is the read error "stream did not contain valid UTF-8". More
// output than `limits.total` in all (also when the child's handle discarded some of it), or a
// line longer than `limits.line`, ends the lines with `over_limit`.
class OutputLines {
 public:
  OutputLines(std::shared_ptr<base::Process> child, base::WaitDeadline bound, OutputLimits limits = output_limits())
      : child_(std::move(child)), bound_(bound), limits_(limits) {}

  struct Next {
    std::optional<std::string> line;        // none at end of output (or on error)
    std::optional<std::string> error;       // the read error's text
    std::optional<std::string> over_limit;  // the OutputLimit text
  };
  boost::asio::awaitable<Next> next();
  base::WaitDeadline bound() const noexcept { return bound_; }

 private:
  std::shared_ptr<base::Process> child_;
  base::WaitDeadline bound_;
  OutputLimits limits_;
  std::size_t total_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Folds one `claude` stream event into `result`.
void apply_stream_event(ExternalAgentResult& result, const StreamEvent& event);

// The Assistant event {"role":"assistant","content":[block]} given to the sink for codex and
// gemini output; uuid "", no parent tool use.
StreamEvent assistant_event(std::string_view session_id, kiv::json::Value block);

// `terminal_reason` as the error text writes it: None, or Some("...") with \" \\ \0 \t \r \n and
// \u{..} for other control characters.
std::string debug_optional_text(const std::optional<std::string>& text);

// The readers of `claude` and `codex`: standard output line by line, then the exit status; the
// collector's bytes only when the exit failed.
boost::asio::awaitable<RunOutcome> read_claude_stream(OutputLines lines, StderrCollector stderr_collector,
                                                      std::shared_ptr<base::Process> child,
                                                      std::uint32_t dropped_attachments, OnEvent on_event);
boost::asio::awaitable<RunOutcome> read_codex_output(OutputLines lines, StderrCollector stderr_collector,
                                                     std::shared_ptr<base::Process> child,
                                                     std::uint32_t dropped_attachments, OnEvent on_event);

// The reader of `gemini`: both outputs to their end and the exit status at once. The child's
// handle must keep at most `limits.total` + 1 bytes of standard output (its `max_output_bytes`);
// more fails the run with OutputLimit.
boost::asio::awaitable<RunOutcome> read_gemini_output(std::shared_ptr<base::Process> child,
                                                      std::chrono::steady_clock::time_point started,
                                                      std::uint32_t dropped_attachments, OnEvent on_event,
                                                      base::WaitDeadline bound, OutputLimits limits = output_limits());

}  // namespace kiv::external_agents
