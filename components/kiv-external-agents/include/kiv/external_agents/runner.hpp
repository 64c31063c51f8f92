// One non-interactive run of an external coding-agent tool (claude, codex or gemini) on one task:
// the tool is taken from detection by adapter id, started from its argument list (never through
// a shell) with the task on standard input (claude, codex) or in its prompt argument (gemini),
// offered an HTTP MCP server (claude: an owner-only configuration file; codex: a configuration
// override), given the image attachments, and its output turned into an ExternalAgentResult by
// the tool's reader, under a time limit and an optional cancellation flag.
//
// The time limit counts from the start of task delivery: the reader drains the tool's output
// while the task is written, so a tool that writes before it reads never holds the run, and the
// write itself is bounded by the limit and the flag. A run that ends by its limit, its flag, a
// setup failure or the cancellation of its own task kills the tool's process group and reaps
// the tool off the async workers before it returns; its MCP configuration file and image staging
// directory are removed on every path. Runs share nothing; any number may go at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/external_agents/invoke_options.hpp"
#include "kiv/external_agents/readers.hpp"
#include "kiv/external_agents/run_errors.hpp"

namespace kiv::external_agents {

inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 300;
inline constexpr std::uint64_t MAX_TIMEOUT_SECS = 3600;
inline constexpr std::chrono::milliseconds CANCEL_POLL_INTERVAL{50};

// Set to true by whoever holds it to cancel a run; the run only reads it (acquire). Null: none.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// `timeout_secs`, DEFAULT_TIMEOUT_SECS when absent, clamped to 1..MAX_TIMEOUT_SECS.
std::uint64_t effective_timeout_secs(const InvokeOptions& options);

// Completes once the flag is set (read every CANCEL_POLL_INTERVAL); never without a flag.
boost::asio::awaitable<void> wait_for_cancel(CancelFlag cancel);

std::vector<std::string> build_claude_args(const InvokeOptions& options,
                                           const std::optional<std::string>& mcp_config_path);
std::vector<std::string> build_codex_args(const InvokeOptions& options,
                                          const std::optional<std::string>& mcp_endpoint);
std::vector<std::string> build_gemini_args(const InvokeOptions& options, std::string_view task,
                                           const std::vector<std::string>& staged_paths,
                                           const std::optional<std::string>& staging_dir);

// {"mcpServers":{"kiv":{"type":"http","url":endpoint}}}
std::string build_mcp_config_json(std::string_view endpoint);

// The stream-json user message line (no "\n") and the number of image blocks in it.
struct ClaudeUserMessage {
  std::string line;
  std::uint32_t images = 0;
};
ClaudeUserMessage build_claude_user_message(std::string_view task, const std::vector<ImageAttachment>& attachments);

// Runs the tool detected under `adapter_id` on `task`. Completes once, with the reader's result
// or the run's error; never retries. Cancelling the awaiting task also ends the run (the tool is
// killed and reaped, the files removed) and rethrows operation_aborted.
boost::asio::awaitable<RunOutcome> run_external_agent(std::string adapter_id, std::string task, InvokeOptions options,
                                                      OnEvent on_event = {}, CancelFlag cancel = {});

}  // namespace kiv::external_agents
