// Pieces shared by the basic file tools' translation units.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/tools/substrate.hpp"
#include "tools/file_tools.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine::detail {

// A string parameter: present only when it is a JSON string.
const std::string* string_param(const json::Value& params, std::string_view key);
// A count parameter: used only when it is a non-negative JSON integer.
std::optional<std::uint64_t> count_param(const json::Value& params, std::string_view key);
// A flag parameter: true only when it is the JSON value true.
bool flag_param(const json::Value& params, std::string_view key);

// The lines of `text` split at "\n", the empty piece after a final "\n" dropped; a "\r" before
// the "\n" stays with its line.
std::vector<std::string_view> split_view_lines(std::string_view text);

// The lines of `text` with their terminators ("\n" or "\r\n") removed; a final line feed opens no
// further line.
std::vector<std::string_view> split_terminated_lines(std::string_view text);

// A path operand for a shell command: a relative path that a command could read as an option or
// an expression (starting with "-", "(", ")", "!" or ",") gets a "./" prefix.
std::string shell_path_operand(std::string_view path);

// The bodies of three basic tools (`FileToolBody`); they keep no read ledger.
boost::asio::awaitable<ToolOutcome> list_dir_tool(std::shared_ptr<Substrate> substrate,
                                                  const json::Value& params,
                                                  std::shared_ptr<SessionLedger> ledger);
boost::asio::awaitable<ToolOutcome> find_files_tool(std::shared_ptr<Substrate> substrate,
                                                    const json::Value& params,
                                                    std::shared_ptr<SessionLedger> ledger);
boost::asio::awaitable<ToolOutcome> grep_files_tool(std::shared_ptr<Substrate> substrate,
                                                    const json::Value& params,
                                                    std::shared_ptr<SessionLedger> ledger);

}  // namespace kiv::engine::detail
