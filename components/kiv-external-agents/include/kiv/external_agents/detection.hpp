// Detection of the installed coding-agent tools: for each adapter (claude, codex, gemini) the
// executable named by its override setting (KIV_CLAUDE_CODE_BIN, KIV_CODEX_BIN, KIV_GEMINI_BIN,
// kiv-base's program-setting form of the id), else the candidates on PATH, each checked and asked
// "--version". One `AgentCliInfo` per tool found, sorted by id; a tool found but not executable is
// reported unusable with a reason naming the file; a tool found nowhere is left out.
//
// Every call starts from scratch (environment, file system, "--version" children); nothing is
// cached. PATH entries under the scratch directories (/tmp/, /private/tmp/, /var/tmp/, /dev/shm/)
// are never considered: an executable there is used only when an override names it.
//
// The three adapters are probed at once, their file-system calls and children on the blocking
// pool of the calling worker's runtime; within one adapter candidates are tried in order. Each
// "--version" child gets VERSION_PROBE_TIMEOUT (the setting KIV_AGENT_VERSION_PROBE_LIMIT_MS when
// it is a positive whole number) and is killed when it runs longer. Nothing here fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/external_agents/views.hpp"

namespace kiv::external_agents {

struct AgentCliAdapter;

inline constexpr std::chrono::milliseconds VERSION_PROBE_TIMEOUT{2'000};

// VERSION_PROBE_TIMEOUT, or its setting.
std::chrono::milliseconds version_probe_timeout();

// Whole seconds since the Unix epoch on `clock`'s wall time; 0 before the epoch.
std::uint64_t unix_now_secs(const base::Clock& clock = base::real_clock());

// "/tmp/", "/private/tmp/", "/var/tmp/", "/dev/shm/".
std::vector<std::string> temp_dir_prefixes();

// HOME when set (even empty), else USERPROFILE when set, else none.
std::optional<std::filesystem::path> home_dir();

// "KIV_{ID}_BIN": "claude-code" -> "KIV_CLAUDE_CODE_BIN".
std::string override_variable_name(std::string_view id);

// The override setting's value, white space trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> binary_override(std::string_view id);

// The candidates for `name` on `path_var`: each non-empty entry joined with the name, skipping
// paths under `excluded` prefixes, paths with no file-system entry (a dangling link stays) and
// paths whose real path an earlier candidate already had.
std::vector<std::string> path_candidates(std::string_view name, std::string_view path_var,
                                         const std::vector<std::string>& excluded);

// What makes `path` unusable ("cannot stat: ...", the dangling-link message, "not a regular
// file", "file is not executable (no +x bit)"); none when it is a regular file with an execute bit.
std::optional<std::string> check_executable(const std::string& path);

// The first word starting with an ASCII digit, with trailing characters other than ASCII
// letters, digits, '.' and '-' removed; none without such a word.
std::optional<std::string> parse_version_text(std::string_view text);

// The record of one adapter; none when it was found nowhere.
boost::asio::awaitable<std::optional<AgentCliInfo>> probe_agent_cli(const AgentCliAdapter& adapter,
                                                                    std::string path_var,
                                                                    std::filesystem::path home,
                                                                    std::vector<std::string> excluded);

// The records of the three adapters, sorted by id.
boost::asio::awaitable<std::vector<AgentCliInfo>> detect_agent_clis_from(std::string path_var,
                                                                         std::filesystem::path home);

// `detect_agent_clis_from` with PATH ("" when unset or not UTF-8) and `home_dir` ("/" without one).
boost::asio::awaitable<std::vector<AgentCliInfo>> detect_agent_clis();

// Whether the record's execution is unusable or its health is not_executable.
bool is_unusable(const AgentCliInfo& info);

}  // namespace kiv::external_agents
