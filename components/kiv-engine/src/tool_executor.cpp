/*
 * Makes the chunks a tool stream carries and supplies the default behaviour of ToolExecutor. A
 * session call falls through execute_in_session and execute_with_context to execute_tool, and each
 * step drops the arguments the next one does not take. Detached starts are refused unless an
 * executor overrides them.
 */
#include "kiv/engine/tool_executor.hpp"

#include <utility>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::engine {

ToolChunk text_chunk(std::string text) { return ToolChunk{ToolChunk::Text{std::move(text)}}; }

ToolChunk data_chunk(json::Value value) { return ToolChunk{ToolChunk::Data{std::move(value)}}; }

ToolChunk progress_chunk(double amount, std::optional<std::string> message) {
  return ToolChunk{ToolChunk::Progress{amount, std::move(message)}};
}

ToolChunk final_chunk(std::optional<json::Value> value) {
  return ToolChunk{ToolChunk::Final{std::move(value)}};
}

ToolChunk error_chunk(std::string message) {
  return ToolChunk{ToolChunk::Error{std::move(message)}};
}

// The reference and the views are passed straight through, so they must stay valid until the
// returned operation has finished.
boost::asio::awaitable<ToolOutcome> ToolExecutor::execute_with_context(
    std::string_view tool, const json::Value& parameters, std::string_view /*action_id*/,
    std::optional<std::uint64_t> /*timeout_ms*/) {
  // Not a coroutine: the caller awaits the inner operation itself.
  return execute_tool(tool, parameters);
}

// Going through execute_with_context means an executor that overrides only that method also
// receives session calls, without the session id.
boost::asio::awaitable<ToolOutcome> ToolExecutor::execute_in_session(
    std::string_view tool, const json::Value& parameters, std::string_view action_id,
    std::optional<std::uint64_t> timeout_ms, std::optional<std::string_view> /*session_id*/) {
  return execute_with_context(tool, parameters, action_id, timeout_ms);
}

// As a coroutine it reads the tool name when awaited, so the view must still be valid then.
boost::asio::awaitable<DetachedStart> ToolExecutor::start_detached(
    std::string_view tool, const json::Value& /*parameters*/, std::string_view /*action_id*/) {
  co_return DetachedStart::failure(detached_unsupported_message(tool));
}

std::string detached_unsupported_message(std::string_view tool) {
  return fmt::format("tool {}: this executor does not support streaming/long-running invocation",
                     base::utf8::quoted_excerpt(tool));
}

// Gives a code to failures that carry only text. "unknown tool x" becomes unknown_tool, while
// "error: unknown tool x" is left alone because only the start is compared.
void classify_executor_answer(ToolOutcome& answer) {
  // A code the executor chose itself is not overridden.
  if (answer.ok() || answer.code() != ErrorCode::unspecified) return;
  if (!answer.error().starts_with("unknown tool")) return;
  answer = ToolOutcome::failure(std::move(answer).error(), ErrorCode::unknown_tool);
}

}  // namespace kiv::engine
