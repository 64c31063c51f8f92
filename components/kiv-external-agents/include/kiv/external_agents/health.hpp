// Sign-in health of the coding-agent tools, without ever starting an interactive login:
// `claude auth status` and `codex login status` under STATUS_PROBE_TIMEOUT (the setting
// KIV_AGENT_STATUS_PROBE_LIMIT_MS when it is a positive whole number), `gemini` from its
// credential files alone (the adapters' `probe_sign_in`).
//
// `external_agent_health` puts one process-wide cache in front of the probes: the last record of
// each adapter, fresh while checked_at lies less than 30 seconds behind the health clock (an entry
// dated ahead counts as fresh). A failed probe is cached like any other. The cache's async mutex is
// held for one lookup or one store, never across a probe; two callers that miss at once both
// probe and the later store wins.
//
// Nothing here fails: every failure is a status with a reason. Status-command children run on the
// blocking pool of the calling worker's runtime, started from argument lists, killed when they
// outlive the limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/external_agents/views.hpp"

namespace kiv::external_agents {

struct AgentCliAdapter;

inline constexpr std::chrono::milliseconds STATUS_PROBE_TIMEOUT{5'000};
inline constexpr std::uint64_t HEALTH_CACHE_SECS = 30;

// STATUS_PROBE_TIMEOUT, or its setting.
std::chrono::milliseconds status_probe_timeout();

// A fresh record: status unknown, details {}, no reason, checked_at now on the health clock.
ExternalAgentHealth new_agent_health(std::string_view id);

// The answer of a status command that ran to its end: exit code (-1 when ended by a signal) and
// both streams as UTF-8 (ill-formed bytes replaced).
struct StatusOutput {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// A status command's run: its output, or why there is none ("spawn failed: {}",
// "wait failed: {}", "timed out").
struct StatusRun {
  std::optional<StatusOutput> output;
  std::string failure;
};

// Runs `binary_path` with `args`, standard input on the null device, both outputs captured, at
// most status_probe_timeout().
boost::asio::awaitable<StatusRun> run_status_command(std::string binary_path, std::vector<std::string> args);

// network_error with the reason "status probe failed: {failure}".
void mark_probe_failed(ExternalAgentHealth& health, std::string_view failure);

// The cached probe of one adapter. `force` skips the lookup, never the store.
boost::asio::awaitable<ExternalAgentHealth> external_agent_health(const AgentCliAdapter& adapter,
                                                                  std::string binary_path, bool force);

// The health of each detected record, one probe at a time in list order: a record that detection
// found unusable keeps the health it carries; records of unknown ids give nothing.
boost::asio::awaitable<std::vector<ExternalAgentHealth>> collect_external_agent_health(
    std::vector<AgentCliInfo> infos, bool force);

// Detects the tools and returns the health of the one whose id equals `id` exactly; none when no
// detected tool has that id.
boost::asio::awaitable<std::optional<ExternalAgentHealth>> external_agent_health_for_id(std::string id, bool force);

// For tests: the clock that dates probes and judges the cache (the real clock unless set; the
// clock must outlive its use), and emptying the cache.
void set_health_clock_for_testing(const base::Clock* clock);
void reset_health_cache_for_testing();

}  // namespace kiv::external_agents
