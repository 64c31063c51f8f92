// ToolExecutor: how the engine runs every tool that is not built in.
//
// The engine hands an executor a tool name and JSON parameters and gets back a JSON value or an
// error text (`ToolOutcome`). An executor implements any one of the first three levels of
// detail; the defaults of the others fall through to it:
//
//   execute_in_session (tool, params, action id, time limit, session id)   <- what the engine calls
//     -> execute_with_context (tool, params, action id, time limit)         default: drops session
//       -> execute_tool (tool, params)                                      must be implemented
//   start_detached (tool, params, action id)   streaming / long-running calls; by default fails
//                                              with "tool '{}': this executor does not support
//                                              streaming/long-running invocation"
//
// Outcomes the engine reads specially: a failure with `ErrorCode::unknown_tool` means "not mine"
// and sends the call on to the next handler (the built-in tools). An executor that speaks only
// text says the same with a failure of no named kind (`ToolOutcome::failure(text)`) whose text's
// first 12 characters are "unknown tool"; the engine reads that once, where the answer enters it
// (`classify_executor_answer`). A failure whose code is named (`ErrorCode::none` included) is
// never read by its text. The time limit is advisory; the engine enforces it itself by
// cancelling the call.
//
// Contract for implementations:
// - Thread safety: one executor is called from several threads at once (the actions of one
//   dependency level run concurrently on the multi-thread async runtime). Per-call state must be
//   keyed by action id; calls are not ordered.
// - Cancellation: a call may be abandoned at any await point. A time-out delivers Asio
//   per-operation cancellation to the awaiting coroutine (its next await of an Asio operation or
//   kiv::base primitive throws operation_aborted), and an awaitable that is destroyed before it
//   completes never resumes. Hold every resource through RAII so that unwinding releases it.
// - Lifetime: arguments are borrowed until the returned awaitable completes or is destroyed; the
//   engine co_awaits each call at once and keeps its executor handle alive meanwhile.
// - Failures are texts (`ToolOutcome::failure`); the engine adds no prefix. An exception that
//   escapes an operation is a fault of the executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/channel.hpp"
#include "kiv/base/outcome.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

using base::ErrorCode;
using base::Outcome;

// A tool's JSON result or its error text.
using ToolOutcome = Outcome<json::Value>;

// One item of a detached invocation's stream. `Final` and `Error` end the invocation.
struct ToolChunk {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Data {
    json::Value value;
    bool operator==(const Data&) const = default;
  };
  struct Progress {
    // The amount done; its scale (fraction or percentage) is the executor's choice.
    double amount = 0.0;
    std::optional<std::string> message;
    bool operator==(const Progress&) const = default;
  };
  struct Final {
    // The invocation's result, when it has one.
    std::optional<json::Value> value;
    bool operator==(const Final&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Text, Data, Progress, Final, Error> item;

  bool is_terminal() const noexcept {
    return std::holds_alternative<Final>(item) || std::holds_alternative<Error>(item);
  }
  bool operator==(const ToolChunk&) const = default;
};

ToolChunk text_chunk(std::string text);
ToolChunk data_chunk(json::Value value);
ToolChunk progress_chunk(double amount, std::optional<std::string> message = std::nullopt);
ToolChunk final_chunk(std::optional<json::Value> value = std::nullopt);
ToolChunk error_chunk(std::string message);

// The receiving end of a detached invocation's bounded chunk channel; the executor keeps the
// sending end (`ToolChunkSink`, from base::make_channel<ToolChunk>(capacity)) and feeds it.
// The stream reports closed once every sink is gone and nothing is left buffered.
using ToolChunkStream = base::Receiver<ToolChunk>;
using ToolChunkSink = base::Sender<ToolChunk>;

// The stream of a started detached invocation, or the error text of a refused start.
using DetachedStart = Outcome<ToolChunkStream>;

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // Runs `tool` with `parameters` (a JSON object, not modified).
  virtual boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view tool,
                                                           const json::Value& parameters) = 0;

  // Default: execute_tool(tool, parameters); the action id and time limit are ignored.
  virtual boost::asio::awaitable<ToolOutcome> execute_with_context(
      std::string_view tool, const json::Value& parameters, std::string_view action_id,
      std::optional<std::uint64_t> timeout_ms);

  // Default: execute_with_context(tool, parameters, action_id, timeout_ms) of this executor; the
  // session id is ignored.
  virtual boost::asio::awaitable<ToolOutcome> execute_in_session(
      std::string_view tool, const json::Value& parameters, std::string_view action_id,
      std::optional<std::uint64_t> timeout_ms, std::optional<std::string_view> session_id);

  // The engine calls these around each dependency level whose actions it runs side by side,
  // before the first call of the level starts and after the last one ends (runs on one runtime
  // may overlap, so they nest: keep a count). An executor whose calls hold their thread can use
  // them to move such calls off the engine's threads, so that they overlap. Default: nothing.
  virtual void concurrent_level_started() noexcept {}
  virtual void concurrent_level_finished() noexcept {}

  // Starts a streaming or long-running invocation and returns its chunk stream. Default: fails
  // with "tool '{}': this executor does not support streaming/long-running invocation".
  virtual boost::asio::awaitable<DetachedStart> start_detached(std::string_view tool,
                                                               const json::Value& parameters,
                                                               std::string_view action_id);
};

// The default refusal of `start_detached` for `tool`.
std::string detached_unsupported_message(std::string_view tool);

// An executor's answer as the engine reads it, in place: a failure of no named kind
// (`ErrorCode::unspecified`) whose text's first 12 characters are "unknown tool" (the text form
// of "not mine") gets `ErrorCode::unknown_tool`, its text unchanged. Every other answer is left
// as it is. The engine calls this once on each answer of an executor.
void classify_executor_answer(ToolOutcome& answer);

}  // namespace kiv::engine
