// AgentProcessSpec: one agent process as the supervisor keeps it (id, name,
// command line, environment, restart policy and limits, start-up, token,
// declared capabilities), read from the JSON given to the supervisor's
// insert-or-update ("invalid AgentSpec JSON: {}" is the caller's wrapping) and
// written, compact or indented (`write_pretty`, the agents file), with all
// twelve members in order: `cwd` as null when absent, `env` in key order.
// Writing fails only when `cwd` is not valid UTF-8.
//
// Read from an object (any order, unknown members ignored, duplicates refused
// when read from text, null only for `cwd`) or from an array of the members in
// order whose first three elements are required. `RestartPolicy` is read from
// "never", "on_failure", "always" or {"name": null} and written as the name.
// A plain value; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::registry {

enum class RestartPolicy { never, on_failure, always };
KIV_JSON_DECLARE(RestartPolicy);

struct AgentProcessSpec {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  RestartPolicy restart = RestartPolicy::on_failure;
  std::uint32_t max_restarts = 10;
  std::uint64_t backoff_secs = 5;
  bool auto_start = false;
  std::string token;  // empty: none is handed to the process
  std::vector<std::string> capabilities;

  bool operator==(const AgentProcessSpec&) const = default;
};
KIV_JSON_DECLARE(AgentProcessSpec);

// The legacy agent list file (`agents.json` under ~/.kiv): {"agents": [spec, ...]} in file order.
// Read from one whole text ("trailing characters" after the value; `agents` given twice refused;
// two specs with one id both kept: the supervisor keeps the later). Written pretty-printed, two
// spaces per level, no newline after the closing brace (`write_agent_list`).
struct Manifest {
  std::vector<AgentProcessSpec> agents;

  bool operator==(const Manifest&) const = default;
};
KIV_JSON_DECLARE(Manifest);

// Throw kiv::json::Error (reader's or writer's message).
Manifest read_agent_list(std::string_view text);
std::string write_agent_list(const Manifest& list);

}  // namespace kiv::registry
