// The checks and routines around launching an agent process: the id rule, the command rule, the
// interpreter lookup on PATH, agent tokens, the pid-file guard against a second instance, and the
// signal and probe of an agent's process.
//
// Pid file: ~/.kiv/run/<id>.pid (home: HOME, else USERPROFILE, a set but empty value counting as
// set), holding the pid in decimal digits. Without a home directory there is none and every
// pid-file operation does nothing. The pid-file operations never fail their caller: problems are
// logged (target "kiv_registry::supervisor") and the guard is degraded for that agent. Only a
// pid of 2 or more names an instance: 0 and negative pids would reach the caller's own process
// group or every process it may signal.
//
// No state; every routine runs to completion on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/process.hpp"
#include "kiv/base/expected.hpp"
#include "kiv/registry/supervisor_views.hpp"

namespace kiv::registry {

// HOME, else USERPROFILE; none when neither is set.
std::optional<std::filesystem::path> home_directory();

// Whether `id` is a non-empty text of ASCII letters, digits, '-', '_' and '.', other than "."
// and "..". The agent registry's names follow the same rule.
bool is_valid_agent_id(std::string_view id);

// Every file made from an agent id must fit the file system's limit on one name: the pid file
// `<id>.pid`, the logs `<id>.stdout.log` and `<id>.stderr.log`, the rotated logs with ".1"
// after them (the longest), and the manifest's directory `<id>`.
inline constexpr std::size_t kFileNameMaxBytes = 255;
inline constexpr std::string_view kLongestAgentFileSuffix = ".stdout.log.1";
inline constexpr std::size_t kMaxAgentIdBytes = kFileNameMaxBytes - kLongestAgentFileSuffix.size();

// The id as an owned text, or invalid_id carrying it: one that breaks the id rule, or one longer
// than kMaxAgentIdBytes (its reason says so). Every operation that makes a file from an id checks
// it with this.
base::Expected<std::string, SupervisorError> validate_agent_id(std::string_view id);

// Nothing, or invalid_command with the command as given and the first failing reason: empty, not
// absolute, a ".." component, under /tmp/, /private/tmp/, /var/tmp/ or /dev/shm/ (as written),
// no readable metadata (links followed), not a regular file, no execute bit.
std::optional<SupervisorError> validate_agent_command(std::string_view command);

// The first PATH entry holding `name` (empty entries passed over), checked by the command rule,
// as joined; or invalid_command.
base::Expected<std::string, SupervisorError> resolve_interpreter(std::string_view name);

// 43 URL-safe base64 characters: the 32 bytes of two random version-4 UUIDs. Fails (other,
// "could not generate an agent token: no random bytes available") when the system has none.
base::Expected<std::string, SupervisorError> generate_agent_token();

// Each pid-file operation names the file by the agent's id (the path read from the environment
// at the call), or, in its `_at` form, takes the path from `agent_pid_file_path` fixed earlier
// (none: no home directory, nothing to do), so that a thread running later reads no environment
// to find it (making the file's directory still reads HOME, see `create_private_directories`).
std::optional<std::filesystem::path> agent_pid_file_path(std::string_view id);
// Writes the pid through the atomic writer, making the directory first.
void write_pid_file(std::string_view id, std::int64_t pid);
void write_pid_file_at(const std::optional<std::filesystem::path>& path, std::string_view id, std::int64_t pid);
// The pid of a live instance named by the pid file; a file with unusable content or naming a
// process that is gone is removed.
std::optional<std::int32_t> check_external_instance(std::string_view id);
std::optional<std::int32_t> check_external_instance_at(const std::optional<std::filesystem::path>& path,
                                                       std::string_view id);
// Removes the pid file only while it still names `pid`.
void remove_pid_file_if_owned(std::string_view id, std::int64_t pid);
void remove_pid_file_at(const std::optional<std::filesystem::path>& path, std::int64_t pid);

// Sends `signal` to the pid's whole process group when the pid leads its own group, else to the
// pid alone; a pid below 1 is ignored. Failures are ignored.
void signal_agent_process(std::int64_t pid, int signal);
// Whether the signal 0 can be delivered to the pid (false for pids below 1).
bool process_alive(std::int64_t pid);

// The `ProcessSpec` of `program` whose child starts in a session of its own (and so leads
// its own process group, detached from the terminal).
kiv::base::ProcessSpec new_agent_command(std::string program);

}  // namespace kiv::registry
