/*
 * Reads the output of an agent process and reduces it to one RunOutcome. Claude and codex output
 * is taken line by line through OutputLines, turned into events for the optional callback and
 * accumulated in an ExternalAgentResult; finish then waits for the process and merges its exit
 * status. Gemini output is read whole and judged once the process has ended. Blocking process
 * calls go through base::run_blocking with a deadline that covers reads and waits alike. Crossing
 * an output limit or failing to read ends the run with a SubprocessError, whereas a failure
 * reported by the agent is recorded inside the result.
 */
#include "kiv/external_agents/readers.hpp"

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/member.hpp"
#include "settings.hpp"

namespace kiv::external_agents {

namespace {

using kiv::json::string_member_or_empty;
using kiv::json::Value;

constexpr std::string_view kReadersTarget = "kiv_external_agents::runner";

// Saturates at the largest value instead of wrapping to 0, as the number of events is up to the
// agent.
void bump(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Both the handle and the function it holds may be empty; in either case the event is dropped.
void emit(const OnEvent& on_event, StreamEvent event) {
  if (on_event && *on_event) (*on_event)(std::move(event));
}

int exit_code_of(const base::ExitStatus& status) { return status.exit_code.value_or(-1); }

// The exit-status step shared by `claude` and `codex`.
boost::asio::awaitable<RunOutcome> finish(ExternalAgentResult result, StderrCollector& collector,
                                          const std::shared_ptr<base::Process>& child, base::WaitDeadline bound) {
  // Exceptions and an expired deadline both come back as an empty status plus a text, so the
  // coroutine has one failure path to handle. The lambda holds its own reference to the child,
  // which keeps the handle alive while the wait blocks.
  auto wait = [child, bound]() -> std::pair<std::optional<base::ExitStatus>, std::string> {
    try {
      auto s = child->wait(bound);
      if (!s) return {std::nullopt, "timed out"};
      return {s, {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  };
  auto [waited, error] = co_await base::run_blocking(std::move(wait));
  if (!waited) co_return SubprocessError::io_failed(fmt::format("wait: {}", error));
  // An error already in the result outranks the exit status: if the reader recorded a missing
  // answer and the process then exits with 1, the reader's text is kept and stderr is not
  // consulted.
  if (waited->success() || result.is_error) co_return result;
  // Awaited after the exit and just for a failed run, because the collected stderr text serves
  // nothing but the error message. An empty optional is treated as empty text.
  std::optional<std::string> kept = co_await collector.join();
  const std::string text = base::utf8::lossy(kept.value_or(std::string()));
  result.is_error = true;
  result.error = fmt::format("exit code {}: {}", exit_code_of(*waited), base::utf8::trim_white_space(text));
  co_return result;
}

}  // namespace

OutputLimits output_limits() {
  return OutputLimits{
      .total = positive_bytes_setting("KIV_AGENT_OUTPUT_LIMIT_BYTES").value_or(OUTPUT_LIMIT_BYTES),
      .line = positive_bytes_setting("KIV_AGENT_LINE_LIMIT_BYTES").value_or(LINE_LIMIT_BYTES),
  };
}

std::string output_limit_text(const OutputLimits& limits) {
  return fmt::format("standard output longer than {} bytes (setting KIV_AGENT_OUTPUT_LIMIT_BYTES)", limits.total);
}

std::string line_limit_text(const OutputLimits& limits) {
  return fmt::format("a line of standard output longer than {} bytes (setting KIV_AGENT_LINE_LIMIT_BYTES)",
                     limits.line);
}

// Yields one line per call. At most one of line, error and over_limit is set; all three empty
// means the stream has ended. Bytes past the returned line stay in buffer_ from pos_ on, so one
// chunk can serve several calls without a new read.
boost::asio::awaitable<OutputLines::Next> OutputLines::next() {
  for (;;) {
    const std::size_t nl = buffer_.find('\n', pos_);
    const std::size_t pending = (nl != std::string::npos ? nl : buffer_.size()) - pos_;
    // Tested before the newline is found, so a line that never ends is stopped while it grows
    // instead of filling memory up to the total limit. A '\r' counts towards the length, the '\n'
    // does not.
    if (pending > limits_.line) co_return Next{.over_limit = line_limit_text(limits_)};
    // At end of file the remaining bytes form a last line even without a newline.
    if (nl != std::string::npos || (eof_ && pos_ < buffer_.size())) {
      const std::size_t end = nl != std::string::npos ? nl : buffer_.size();
      std::size_t stop = end;
      // A '\r' is dropped just as part of a "\r\n" pair: "ab\r\n" gives "ab", while a final "ab\r"
      // without newline keeps it.
      if (stop > pos_ && buffer_[stop - 1] == '\r' && nl != std::string::npos) --stop;
      std::string line = buffer_.substr(pos_, stop - pos_);
      pos_ = nl != std::string::npos ? nl + 1 : buffer_.size();
      if (!base::utf8::is_valid(line)) co_return Next{std::nullopt, "stream did not contain valid UTF-8"};
      co_return Next{std::move(line), std::nullopt};
    }
    if (eof_) co_return Next{};
    // Removes the lines already handed out before more is appended; pos_ has to go back to 0
    // together with the erase, since it is an offset into buffer_.
    buffer_.erase(0, pos_);
    pos_ = 0;
    // Copies of the child and the deadline are captured, not this, so a read still blocked after
    // the run was abandoned does not touch a destroyed OutputLines.
    auto read = [child = child_, bound = bound_]() -> std::pair<base::StreamRead, std::string> {
      try {
        return {child->read_some(base::OutputStream::out, bound), {}};
      } catch (const std::exception& e) {
        return {base::StreamRead{}, e.what()};
      }
    };
    auto [chunk, error] = co_await base::run_blocking(std::move(read));
    if (!error.empty()) co_return Next{std::nullopt, std::move(error)};
    switch (chunk.status) {
      case base::StreamRead::Status::data:
        total_ += chunk.text.size();
        // The total covers the whole stream, line ends included, and is tested before the chunk is
        // stored. A handle that reports truncated output has discarded bytes, so going on would
        // parse a stream with a hole.
        if (total_ > limits_.total || child_->truncated(base::OutputStream::out)) {
          co_return Next{.over_limit = output_limit_text(limits_)};
        }
        buffer_ += chunk.text;
        break;
      case base::StreamRead::Status::eof:
        eof_ = true;
        break;
      case base::StreamRead::Status::timed_out:
        co_return Next{std::nullopt, "timed out"};
    }
  }
}

// The result looks like None or Some("text"), with the text quoted and escaped by debug_quoted.
std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + base::utf8::debug_quoted(*text, {.nul_as_zero = true}) + ")";
}

// Folds one event into the running result. Event kinds other than system, assistant and result
// leave it unchanged, and a message whose content is not an array adds a turn but no tool calls.
void apply_stream_event(ExternalAgentResult& result, const StreamEvent& event) {
  if (const auto* system = std::get_if<SystemEventData>(&event)) {
    if (!result.session_id) result.session_id = system->session_id;
  } else if (const auto* assistant = std::get_if<AssistantEventData>(&event)) {
    bump(result.turns);
    const Value* content = assistant->message.is_object() ? assistant->message.find("content") : nullptr;
    if (content == nullptr || !content->is_array()) return;
    for (const Value& block : content->as_array()) {
      if (!block.is_object()) continue;
      const Value* type = block.find("type");
      if (type == nullptr || !type->is_string() || type->as_string() != "tool_use") continue;
      bump(result.tool_calls);
      ToolCallRecord record{string_member_or_empty(block, "id"), string_member_or_empty(block, "name"), Value()};
      if (const Value* input = block.find("input")) record.input = *input;
      // One per message of the run: a detail.
      base::diag::debug(kReadersTarget,
                        "external agent emitted tool_use (observation-only \xE2\x80\x94 policy gating via MCP route "
                        "lands in Phase 2 stage 4b)",
                        {{"adapter", "claude-code"}, {"tool_name", record.name}});
      result.tool_uses.push_back(std::move(record));
    }
  } else if (const auto* r = std::get_if<ResultEventData>(&event)) {
    // The closing event replaces what was gathered so far. Its turn count, when present, overrides
    // the tally of assistant events: five events followed by num_turns = 3 give 3 turns.
    result.answer = r->result.value_or(std::string());
    result.duration_ms = r->duration_ms.value_or(0);
    result.total_cost_usd = r->total_cost_usd;
    result.is_error = r->is_error;
    if (r->num_turns) result.turns = *r->num_turns;
    if (r->is_error) {
      result.error = fmt::format("agent reported error (subtype={}, terminal={})", r->subtype,
                                 debug_optional_text(r->terminal_reason));
    }
  }
}

// Wraps a single content block in the message shape that apply_stream_event expects from claude,
// so that callbacks see one form for the three agents.
StreamEvent assistant_event(std::string_view session_id, Value block) {
  AssistantEventData data;
  data.message = Value::object({{"role", "assistant"}, {"content", Value::array({std::move(block)})}});
  data.session_id = std::string(session_id);
  return data;
}

// Drives a claude run: each parsed event goes to the callback first and then into the result. The
// loop ends at end of stream, not at the result event, so later lines are still drained and
// applied.
boost::asio::awaitable<RunOutcome> read_claude_stream(OutputLines lines, StderrCollector stderr_collector,
                                                      std::shared_ptr<base::Process> child,
                                                      std::uint32_t dropped_attachments, OnEvent on_event) {
  ExternalAgentResult result;
  bool result_seen = false;
  for (;;) {
    OutputLines::Next next = co_await lines.next();
    if (next.over_limit) co_return SubprocessError::output_limit(std::move(*next.over_limit));
    if (next.error) co_return SubprocessError::io_failed(fmt::format("stdout read: {}", *next.error));
    if (!next.line) break;
    StreamLine parsed = parse_stream_line(*next.line);
    if (parsed.error) {
      // A bad line does not stop the run. The first such error is remembered, provided no answer
      // has arrived yet, and later explains a stream without a result event.
      if (result.answer.empty() && !result.error) result.error = fmt::format("malformed JSON: {}", parsed.error->what());
      continue;
    }
    if (!parsed.event) continue;
    emit(on_event, *parsed.event);
    if (std::holds_alternative<ResultEventData>(*parsed.event)) result_seen = true;
    apply_stream_event(result, *parsed.event);
  }
  result.dropped_attachments = dropped_attachments;
  // Gives up this reader's hold on the callback before the wait for the process, since no further
  // events follow.
  on_event.reset();
  // A stream without any result event produced nothing usable.
  if (!result_seen) {
    result.is_error = true;
    // An earlier parse error is more specific than this text and therefore stays.
    if (!result.error) result.error = "claude produced no result event";
  }
  co_return co_await finish(std::move(result), stderr_collector, child, lines.bound());
}

// Drives a codex run, translating its JSON records into the same event types that claude produces.
// Blank lines, lines that are not JSON and records without a string "type" are skipped without
// becoming an error.
boost::asio::awaitable<RunOutcome> read_codex_output(OutputLines lines, StderrCollector stderr_collector,
                                                     std::shared_ptr<base::Process> child,
                                                     std::uint32_t dropped_attachments, OnEvent on_event) {
  ExternalAgentResult result;
  std::vector<std::string> texts;
  const auto started = std::chrono::steady_clock::now();
  // Evaluated at each use, so events sent before "thread.started" carry an empty session id and
  // later ones the real id.
  auto current_session = [&] { return result.session_id.value_or(std::string()); };
  for (;;) {
    OutputLines::Next next = co_await lines.next();
    if (next.over_limit) co_return SubprocessError::output_limit(std::move(*next.over_limit));
    if (next.error) co_return SubprocessError::io_failed(fmt::format("stdout read: {}", *next.error));
    if (!next.line) break;
    const std::string_view trimmed = base::utf8::trim_white_space(*next.line);
    if (trimmed.empty()) continue;
    Value value;
    try {
      value = kiv::json::parse(trimmed);
    } catch (const kiv::json::Error&) {
      continue;
    }
    const Value* type = value.is_object() ? value.find("type") : nullptr;
    if (type == nullptr || !type->is_string()) continue;
    const std::string& t = type->as_string();
    if (t == "turn.started") {
      bump(result.turns);
    } else if (t == "thread.started") {
      const Value* thread = value.find("thread_id");
      if (thread != nullptr && thread->is_string() && !result.session_id) result.session_id = thread->as_string();
      if (on_event && *on_event) {
        SystemEventData init;
        init.subtype = "init";
        init.session_id = current_session();
        emit(on_event, std::move(init));
      }
    } else if (t == "item.completed") {
      const Value* item = value.find("item");
      if (item == nullptr) continue;
      const std::string kind = item->is_object() ? string_member_or_empty(*item, "type") : std::string();
      if (kind == "agent_message") {
        const Value* text = item->find("text");
        if (text == nullptr || !text->is_string()) continue;
        emit(on_event, assistant_event(current_session(), Value::object({{"type", "text"}, {"text", *text}})));
        texts.push_back(text->as_string());
      } else if (kind.find("tool") != std::string::npos || kind.find("call") != std::string::npos) {
        bump(result.tool_calls);
        // The item's kind stands in as the tool name until a string "name" is found. For the
        // input, "arguments" takes precedence over "input".
        ToolCallRecord record{string_member_or_empty(*item, "id"), kind, Value()};
        if (const Value* name = item->find("name"); name != nullptr && name->is_string()) record.name = name->as_string();
        if (const Value* args = item->find("arguments")) {
          record.input = *args;
        } else if (const Value* input = item->find("input")) {
          record.input = *input;
        }
        base::diag::debug(kReadersTarget, "external agent emitted tool_use (observation-only)",
                          {{"adapter", "codex"}, {"tool_name", record.name}});
        emit(on_event, assistant_event(current_session(), Value::object({{"type", "tool_use"},
                                                                         {"id", record.id},
                                                                         {"name", record.name},
                                                                         {"input", record.input}})));
        result.tool_uses.push_back(std::move(record));
      }
    }
  }
  // Messages are joined without a separator: "Hel" and "lo" give "Hello".
  for (const std::string& text : texts) result.answer += text;
  result.duration_ms = elapsed_ms(started);
  if (result.answer.empty() && !result.error) {
    result.is_error = true;
    result.error = "codex produced no agent_message";
  }
  on_event.reset();
  result.dropped_attachments = dropped_attachments;
  co_return co_await finish(std::move(result), stderr_collector, child, lines.bound());
}

// Collects both streams and the exit status in one blocking job. Since started comes from the
// caller, the duration also covers the caller's work from that moment on.
boost::asio::awaitable<RunOutcome> read_gemini_output(std::shared_ptr<base::Process> child,
                                                      std::chrono::steady_clock::time_point started,
                                                      std::uint32_t dropped_attachments, OnEvent on_event,
                                                      base::WaitDeadline bound, OutputLimits limits) {
  struct Whole {
    std::string out, err, error;
    std::optional<base::ExitStatus> status;
  };
  auto job = [child, bound]() -> Whole {
    Whole whole;
    try {
      base::StreamRead out = child->read_to_end(base::OutputStream::out, bound);
      base::StreamRead err = child->read_to_end(base::OutputStream::err, bound);
      whole.status = child->wait(bound);
      if (out.status != base::StreamRead::Status::data || err.status != base::StreamRead::Status::data ||
          !whole.status) {
        // Clearing the status marks the job as failed even if the process was reaped, because an
        // output cut short by the deadline must not pass for a complete answer.
        whole.status.reset();
        whole.error = "timed out";
      }
      whole.out = std::move(out.text);
      whole.err = std::move(err.text);
    } catch (const std::exception& e) {
      whole.status.reset();
      whole.error = e.what();
    }
    return whole;
  };
  Whole whole = co_await base::run_blocking(std::move(job));
  // Comes before the status test, so output over the limit is reported as such even when the job
  // also timed out.
  if (whole.out.size() > limits.total || child->truncated(base::OutputStream::out)) {
    co_return SubprocessError::output_limit(output_limit_text(limits));
  }
  if (!whole.status) co_return SubprocessError::io_failed(fmt::format("wait: {}", whole.error));
  ExternalAgentResult result;
  result.answer = std::string(base::utf8::trim_white_space(base::utf8::lossy(whole.out)));
  result.duration_ms = elapsed_ms(started);
  result.dropped_attachments = dropped_attachments;
  if (!whole.status->success()) {
    const std::string err = base::utf8::lossy(whole.err);
    result.is_error = true;
    // The trimmed output stays in answer beside the error, so partial text from a failed run is
    // not lost.
    result.error = fmt::format("exit code {}: {}", exit_code_of(*whole.status), base::utf8::trim_white_space(err));
  } else if (!result.answer.empty()) {
    // The answer goes out as one event; its session id is empty because plain text output carries
    // none.
    emit(on_event, assistant_event("", Value::object({{"type", "text"}, {"text", result.answer}})));
  } else {
    result.is_error = true;
    result.error = "gemini produced no stdout output";
  }
  co_return result;
}

}  // namespace kiv::external_agents
