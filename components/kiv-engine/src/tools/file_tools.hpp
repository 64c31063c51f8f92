// The basic agent tools every runtime serves itself: read_file, write_file, edit_file, list_dir,
// find_files, grep_files and calculate.
//
// Each tool is one body (`FileToolBody`) and one row of the table in file_tools.cpp, which
// registers each as a built-in tool of the dispatch served after the tool executor
// (builtin_tools.hpp): on the runtime's substrate (the local machine when none is installed),
// with the session's read ledger. `run_agent_basic_tool` runs one by name.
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

// The body of one basic tool, run on `substrate` with `parameters` (a JSON object, borrowed
// until the call completes) and the session's read `ledger` (neither handle null): its JSON
// output or its error text.
using FileToolBody = boost::asio::awaitable<ToolOutcome> (*)(std::shared_ptr<Substrate> substrate,
                                                             const json::Value& parameters,
                                                             std::shared_ptr<SessionLedger> ledger);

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
