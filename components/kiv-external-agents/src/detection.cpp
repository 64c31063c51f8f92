#include "kiv/external_agents/detection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/run_on.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "settings.hpp"

namespace kiv::external_agents {

namespace fs = std::filesystem;

std::chrono::milliseconds version_probe_timeout() {
  return positive_ms_setting("KIV_AGENT_VERSION_PROBE_LIMIT_MS").value_or(VERSION_PROBE_TIMEOUT);
}

std::uint64_t unix_now_secs(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::vector<std::string> temp_dir_prefixes() { return {"/tmp/", "/private/tmp/", "/var/tmp/", "/dev/shm/"}; }

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return std::nullopt;
}

std::string override_variable_name(std::string_view id) { return base::program_setting_name(id); }

std::optional<std::string> binary_override(std::string_view id) {
  const char* value = std::getenv(override_variable_name(id).c_str());
  if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
  const std::string_view trimmed = base::utf8::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> path_candidates(std::string_view name, std::string_view path_var,
                                         const std::vector<std::string>& excluded) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string_view part : base::path_entries(path_var)) {
    std::string candidate(part);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    const std::string shown = base::utf8::lossy(candidate);
    if (std::any_of(excluded.begin(), excluded.end(),
                    [&](const std::string& prefix) { return shown.starts_with(prefix); })) {
      continue;
    }
    struct stat own {};
    if (::lstat(candidate.c_str(), &own) != 0) continue;
    std::error_code ec;
    fs::path identity = fs::canonical(candidate, ec);
    if (ec) identity = candidate;
    if (!seen.insert(identity.string()).second) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<std::string> check_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const std::string followed = std::strerror(errno);
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0) {
      return fmt::format(
          "dangling symlink — the target no longer exists ({}); an app bundle it pointed into was probably moved "
          "or updated",
          followed);
    }
    return fmt::format("cannot stat: {}", followed);
  }
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if ((st.st_mode & 0111) == 0) return "file is not executable (no +x bit)";
  return std::nullopt;
}

std::optional<std::string> parse_version_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take one word.
    base::utf8::Decoded d = base::utf8::decode(text, i);
    if (d.valid && base::utf8::is_white_space(d.code_point)) {
      i += d.length;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size()) {
      d = base::utf8::decode(text, i);
      if (d.valid && base::utf8::is_white_space(d.code_point)) break;
      i += d.length;
    }
    std::string_view word = text.substr(begin, i - begin);
    if (word.front() < '0' || word.front() > '9') continue;
    const auto keeps = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    };
    while (!word.empty() && !keeps(word.back())) word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

namespace {

struct Failure {
  std::string path;
  std::string message;  // note included
};

enum class Outcome { found, unversioned, failed };

struct CandidateResult {
  Outcome outcome = Outcome::unversioned;
  std::optional<std::string> version;
  std::string message;  // failed only
};

// Starts the candidate with "--version" and judges its answer (after check_executable passed).
CandidateResult ask_version(const std::string& path) {
  base::ProcessSpec spec;
  // A bare name would be searched on PATH by the runner; an override is a path.
  spec.program = path.find('/') == std::string::npos ? "./" + path : path;
  spec.args = {"--version"};
  spec.stdin_mode = base::Stdio::null;
  spec.stdout_mode = base::Stdio::pipe;
  spec.stderr_mode = base::Stdio::null;
  spec.timeout = version_probe_timeout();
  spec.kill_grace = std::chrono::nanoseconds(0);
  spec.max_output_bytes = 1 << 20;
  base::ProcessResult run;
  try {
    run = base::run_process(spec);
  } catch (const base::ProcessError& e) {
    const std::string why = e.error_number() != 0 ? std::strerror(e.error_number()) : e.what();
    return {Outcome::failed, std::nullopt, fmt::format("cannot execute: {}", why)};
  } catch (const std::exception&) {
    return {};
  }
  if (run.timed_out) return {};
  if (run.signal) {
    if (*run.signal == 9) {
      return {Outcome::failed, std::nullopt,
              fmt::format("killed by signal {} — binary was killed at exec; on macOS this is usually Gatekeeper "
                          "quarantine (check `xattr -l <path>` for com.apple.quarantine)",
                          9)};
    }
    return {};
  }
  if (run.exit_code != 0) return {};
  if (!base::utf8::is_valid(run.stdout_data)) return {};
  const std::string_view trimmed = base::utf8::trim_white_space(run.stdout_data);
  if (trimmed.empty()) return {};
  return {Outcome::found, parse_version_text(trimmed), {}};
}

std::optional<AgentCliInfo> probe_blocking(const AgentCliAdapter& adapter, const std::string& path_var,
                                           const fs::path& home, const std::vector<std::string>& excluded) {
  std::vector<std::string> candidates;
  std::string note;
  if (auto pinned = binary_override(adapter.id())) {
    candidates.push_back(std::move(*pinned));
    note = fmt::format(" (pinned by ${})", override_variable_name(adapter.id()));
  } else {
    candidates = path_candidates(adapter.executable(), path_var, excluded);
    if (candidates.empty()) return std::nullopt;
  }

  std::optional<Failure> first_failure;
  std::optional<std::string> first_unversioned;
  std::optional<std::pair<std::string, std::optional<std::string>>> found;
  for (const std::string& path : candidates) {
    if (auto problem = check_executable(path)) {
      if (!first_failure) first_failure = Failure{path, *problem + note};
      continue;
    }
    CandidateResult result = ask_version(path);
    if (result.outcome == Outcome::found) {
      found.emplace(path, std::move(result.version));
      break;
    }
    if (result.outcome == Outcome::failed) {
      if (!first_failure) first_failure = Failure{path, result.message + note};
    } else if (!first_unversioned) {
      first_unversioned = path;
    }
  }

  AgentCliInfo info;
  info.id = std::string(adapter.id());
  info.display_name = std::string(adapter.tool.display_name);
  info.auth_kind = adapter.inspect_credentials(home);
  info.capabilities = adapter.tool.capabilities;
  info.detected_at = unix_now_secs();
  if (found) {
    info.binary_path = found->first;
    info.version = std::move(found->second);
    info.execution = CliRunnable{};
  } else if (first_unversioned) {
    info.binary_path = *first_unversioned;
    info.execution = CliRunnable{};
  } else {
    // Every candidate failed (there was at least one).
    const std::string reason = fmt::format("{} at {}",
                                           first_failure->message, base::utf8::excerpt(first_failure->path));
    const std::uint64_t checked_at = unix_now_secs();
    info.binary_path = first_failure->path;
    info.execution = CliUnusable{reason, checked_at};
    ExternalAgentHealth health;
    health.id = info.id;
    health.status = ExternalAgentHealthStatus::not_executable;
    health.details = kiv::json::Value::object({{"binary_path", base::utf8::lossy(first_failure->path)}});
    health.reason = reason;
    health.checked_at = checked_at;
    info.health = std::move(health);
  }
  return info;
}

}  // namespace

boost::asio::awaitable<std::optional<AgentCliInfo>> probe_agent_cli(const AgentCliAdapter& adapter,
                                                                    std::string path_var, fs::path home,
                                                                    std::vector<std::string> excluded) {
  auto job = [&adapter, path_var = std::move(path_var), home = std::move(home), excluded = std::move(excluded)] {
    return probe_blocking(adapter, path_var, home, excluded);
  };
  co_return co_await base::run_blocking(std::move(job));
}

namespace {

// The probes run on the calling coroutine's executor, which must run one handler at a time.
boost::asio::awaitable<std::vector<AgentCliInfo>> probe_all(std::string path_var, fs::path home) {
  namespace asio = boost::asio;
  const std::vector<std::string> excluded = temp_dir_prefixes();
  const auto adapters = agent_cli_adapters();
  auto ex = co_await asio::this_coro::executor;
  auto probe = [&](std::size_t i) {
    return asio::co_spawn(ex, probe_agent_cli(adapters[i], path_var, home, excluded), asio::deferred);
  };
  auto group = asio::experimental::make_parallel_group(probe(0), probe(1), probe(2));
  auto [order, e0, r0, e1, r1, e2, r2] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& error : {e0, e1, e2}) {
    if (error) std::rethrow_exception(error);
  }
  std::vector<AgentCliInfo> infos;
  for (auto* record : {&r0, &r1, &r2}) {
    if (*record) infos.push_back(std::move(**record));
  }
  std::stable_sort(infos.begin(), infos.end(),
                   [](const AgentCliInfo& a, const AgentCliInfo& b) { return a.id < b.id; });
  co_return infos;
}

}  // namespace

boost::asio::awaitable<std::vector<AgentCliInfo>> detect_agent_clis_from(std::string path_var, fs::path home) {
  co_return co_await base::on_a_strand(probe_all(std::move(path_var), std::move(home)));
}

boost::asio::awaitable<std::vector<AgentCliInfo>> detect_agent_clis() {
  std::string path_var;
  if (const char* path = std::getenv("PATH"); path != nullptr && base::utf8::is_valid(path)) path_var = path;
  co_return co_await detect_agent_clis_from(std::move(path_var), home_dir().value_or(fs::path("/")));
}

bool is_unusable(const AgentCliInfo& info) {
  if (std::holds_alternative<CliUnusable>(info.execution)) return true;
  return info.health && info.health->status == ExternalAgentHealthStatus::not_executable;
}

}  // namespace kiv::external_agents
