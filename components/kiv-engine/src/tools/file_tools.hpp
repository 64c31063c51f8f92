// The basic agent tools every runtime serves itself: read_file, write_file, edit_file, list_dir,
// find_files, grep_files and calculate.
//
// Entry point for the engine's dispatch: after the tool executor has declined a tool call,
//
//   auto substrate = <copy of the runtime's substrate handle>;
//   auto ledger = ledger_for_session(runtime_read_ledgers, session_id);   // read_ledger.hpp
//   std::optional<ToolOutcome> outcome =
//       co_await run_agent_basic_tool(substrate, tool, parameters, ledger);
//   if (!outcome) -> "no handler for tool '{}'"
//   else          -> outcome->ok() ? output outcome->value() : error outcome->error()
//
// Files are read, written and tested only through the substrate. Listing, finding and searching
// walk the host file system in-process when `substrate->is_local()`; otherwise they run "ls",
// "find" and "grep" through `substrate->run_command` with a 30-second limit, every operand
// shell-quoted and placed where it cannot be read as an option.
//
// Writes and edits of an existing file are guarded by the session's read ledger: the agent must
// have read the current content (all of it, except for a single-occurrence edit), and changes of
// one path take turns on the path's mutation lock across all sessions of the runtime.
//
// Failures are the error texts of the tools (and the substrate's, passed through unchanged);
// nothing throws for bad input. The operation may be abandoned at any await.
//
// Arguments: `substrate` and `ledger` must not be null; `tool` and `parameters` are borrowed
// until the returned awaitable completes or is destroyed.
//
// Thread safety: any number of calls may run at once; they share only the substrate and ledger.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/tools/read_ledger.hpp"
#include "kiv/engine/tools/substrate.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

// The time limit of the shell commands run on a non-local substrate.
inline constexpr double kFileToolCommandTimeoutSecs = 30.0;
// The in-process search skips files longer than this.
inline constexpr std::uint64_t kMaxSearchedFileBytes = 524'288;
inline constexpr std::uint64_t kDefaultFindMaxResults = 1000;
inline constexpr std::uint64_t kDefaultGrepMaxResults = 50;

// Whether `tool` names one of the seven basic tools (exact, case-sensitive).
bool is_basic_tool_name(std::string_view tool) noexcept;

// Runs the basic tool `tool` with `parameters` (a JSON object). nullopt when `tool` is not one of
// them; otherwise the tool's JSON output or its error text.
boost::asio::awaitable<std::optional<ToolOutcome>> run_agent_basic_tool(
    std::shared_ptr<Substrate> substrate, std::string_view tool, const json::Value& parameters,
    std::shared_ptr<SessionLedger> ledger);

// Number of lines of `text`: "\n" ends a line ("\r\n" included), a final unterminated line counts,
// the empty text has none.
std::size_t text_line_count(std::string_view text) noexcept;

}  // namespace kiv::engine
