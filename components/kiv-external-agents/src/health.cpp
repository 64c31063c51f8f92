#include "kiv/external_agents/health.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/fork.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "kiv/external_agents/detection.hpp"
#include "settings.hpp"

namespace kiv::external_agents {

namespace {

std::atomic<const base::Clock*> g_clock{nullptr};

const base::Clock& health_clock() {
  const base::Clock* clock = g_clock.load();
  return clock != nullptr ? *clock : base::real_clock();
}

// HEALTH_CACHE: the last record per adapter id.
struct HealthCache {
  base::AsyncMutex mutex;
  std::map<std::string, ExternalAgentHealth, std::less<>> entries;
};

HealthCache& health_cache() {
  // Kept until the process ends; one per process (a probe of the parent's may hold its lock at a
  // fork).
  static constinit base::PerProcess<HealthCache> cache;
  return cache.get([] { return HealthCache{}; });
}

bool fresh(const ExternalAgentHealth& entry) {
  const std::uint64_t now = unix_now_secs(health_clock());
  const std::uint64_t age = now > entry.checked_at ? now - entry.checked_at : 0;
  return age < HEALTH_CACHE_SECS;
}

StatusRun run_status_blocking(const std::string& binary_path, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.program = binary_path.find('/') == std::string::npos ? "./" + binary_path : binary_path;
  spec.args = args;
  spec.stdin_mode = base::Stdio::null;
  spec.stdout_mode = base::Stdio::pipe;
  spec.stderr_mode = base::Stdio::pipe;
  spec.timeout = status_probe_timeout();
  spec.kill_grace = std::chrono::nanoseconds(0);
  spec.max_output_bytes = 1 << 20;
  StatusRun out;
  base::ProcessResult run;
  try {
    run = base::run_process(spec);
  } catch (const base::ProcessError& e) {
    out.failure = fmt::format("spawn failed: {}", e.error_number() != 0 ? std::strerror(e.error_number()) : e.what());
    return out;
  } catch (const std::exception& e) {
    out.failure = fmt::format("wait failed: {}", e.what());
    return out;
  }
  if (run.timed_out) {
    out.failure = "timed out";
    return out;
  }
  out.output = StatusOutput{run.exit_code.value_or(-1), base::utf8::lossy(run.stdout_data),
                            base::utf8::lossy(run.stderr_data)};
  return out;
}

}  // namespace

std::chrono::milliseconds status_probe_timeout() {
  return positive_ms_setting("KIV_AGENT_STATUS_PROBE_LIMIT_MS").value_or(STATUS_PROBE_TIMEOUT);
}

ExternalAgentHealth new_agent_health(std::string_view id) {
  ExternalAgentHealth health;
  health.id = std::string(id);
  health.status = ExternalAgentHealthStatus::unknown;
  health.details = kiv::json::Value::object();
  health.checked_at = unix_now_secs(health_clock());
  return health;
}

void mark_probe_failed(ExternalAgentHealth& health, std::string_view failure) {
  health.status = ExternalAgentHealthStatus::network_error;
  health.reason = fmt::format("status probe failed: {}", failure);
}

boost::asio::awaitable<StatusRun> run_status_command(std::string binary_path, std::vector<std::string> args) {
  auto job = [binary_path = std::move(binary_path), args = std::move(args)] {
    return run_status_blocking(binary_path, args);
  };
  co_return co_await base::run_blocking(std::move(job));
}

boost::asio::awaitable<ExternalAgentHealth> external_agent_health(const AgentCliAdapter& adapter,
                                                                  std::string binary_path, bool force) {
  HealthCache& cache = health_cache();
  const std::string key(adapter.id());
  if (!force) {
    auto guard = co_await cache.mutex.lock();
    if (auto it = cache.entries.find(key); it != cache.entries.end() && fresh(it->second)) {
      ExternalAgentHealth hit = it->second;
      co_return hit;
    }
  }
  ExternalAgentHealth probed = co_await adapter.probe_sign_in(std::move(binary_path));
  {
    auto guard = co_await cache.mutex.lock();
    cache.entries.insert_or_assign(key, probed);
  }
  co_return probed;
}

namespace {

// One step of the collection; none for a record of an unknown id.
boost::asio::awaitable<std::optional<ExternalAgentHealth>> health_of(const AgentCliInfo& info, bool force) {
  if (info.health && (std::holds_alternative<CliUnusable>(info.execution) ||
                      info.health->status == ExternalAgentHealthStatus::not_executable)) {
    co_return info.health;
  }
  const AgentCliAdapter* adapter = adapter_for_id(info.id);
  if (adapter == nullptr) co_return std::nullopt;
  co_return co_await external_agent_health(*adapter, info.binary_path, force);
}

}  // namespace

boost::asio::awaitable<std::vector<ExternalAgentHealth>> collect_external_agent_health(
    std::vector<AgentCliInfo> infos, bool force) {
  std::vector<ExternalAgentHealth> out;
  for (const AgentCliInfo& info : infos) {
    if (auto health = co_await health_of(info, force)) out.push_back(std::move(*health));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<ExternalAgentHealth>> external_agent_health_for_id(std::string id, bool force) {
  std::vector<AgentCliInfo> infos = co_await detect_agent_clis();
  for (const AgentCliInfo& info : infos) {
    if (info.id == id) co_return co_await health_of(info, force);
  }
  co_return std::nullopt;
}

void set_health_clock_for_testing(const base::Clock* clock) { g_clock.store(clock); }

void reset_health_cache_for_testing() {
  // Tests call this between cases, with no probe in flight.
  HealthCache& cache = health_cache();
  auto guard = cache.mutex.try_lock();
  cache.entries.clear();
}

}  // namespace kiv::external_agents
