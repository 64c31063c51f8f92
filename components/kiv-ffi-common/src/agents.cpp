#include "kiv/ffi_common/agents.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kiv/base/file.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/registry/launch_guards.hpp"
#include "kiv/registry/log_tail.hpp"
#include "kiv/registry/manifest.hpp"
#include "kiv/registry/projection.hpp"
#include "kiv/registry/release_version.hpp"
#include "kiv/registry/supervisor_agents.hpp"

namespace kiv::ffi_common {

namespace install_records {

// The install answer, every record written with its members in declared order (as the listings
// write the agent's view).
struct LackingCapability {
  std::string group;
  std::string feature;
};
KIV_JSON_DECLARE(LackingCapability);
KIV_JSON_DEFINE(LackingCapability, "LackingCapability",
                field("namespace", &LackingCapability::group),
                field("feature", &LackingCapability::feature));

struct InstallReport {
  std::vector<LackingCapability> missing_optional;
};
KIV_JSON_DECLARE(InstallReport);
KIV_JSON_DEFINE(InstallReport, "InstallReport", field("missingOptional", &InstallReport::missing_optional));

struct InstallAnswer {
  InstallReport report;
  std::optional<kiv::registry::ManagedAgent> agent;  // none: recorded only, written as null
};
KIV_JSON_DECLARE(InstallAnswer);
KIV_JSON_DEFINE(InstallAnswer, "InstallAnswer",
                field("report", &InstallAnswer::report),
                field("agent", &InstallAnswer::agent));

}  // namespace install_records

namespace {

namespace asio = boost::asio;
namespace reg = kiv::registry;
using kiv::json::Value;
using Token = std::optional<base::CancellationToken>;

// ---- the process-wide supervisor and client ---------------------------------------------------

struct SupervisorSlot {
  std::mutex creation;  // held while a supervisor is being made: first calls go one at a time
  std::mutex slot;      // guards `supervisor`, held for a copy only
  std::optional<reg::Supervisor> supervisor;

  std::optional<reg::Supervisor> get() {
    std::lock_guard guard(slot);
    return supervisor;
  }
};

// Kept until the process ends. One per process: a child of fork() opens its own supervisor (the
// parent's tasks and children are not the child's, and a first call of the parent's may hold the
// slot's locks at the fork).
SupervisorSlot& supervisor_slot() {
  static constinit base::PerProcess<SupervisorSlot> slot;
  return slot.get([] { return SupervisorSlot{}; });
}

SupervisorOrError make_or_get_supervisor() {
  SupervisorSlot& s = supervisor_slot();
  std::lock_guard creating(s.creation);
  if (std::optional<reg::Supervisor> existing = s.get()) return *existing;
  SupervisorOrError made = reg::open_default_supervisor();
  if (!made.ok()) return made;
  {
    std::lock_guard guard(s.slot);
    if (!s.supervisor) s.supervisor = made.value();
  }
  if (std::optional<reg::Supervisor> stored = s.get()) return *stored;
  return reg::SupervisorError{reg::SupervisorErrorKind::other, "supervisor singleton not set after init"};
}

// ---- routing ------------------------------------------------------------------------------------

// Where one call goes: the supervisor, the failure text, or (neither) the daemon.
struct Route {
  std::optional<reg::Supervisor> supervisor;
  std::optional<std::string> failure;
};

asio::awaitable<Route> route(const AgentsHost& host) {
  SupervisorOrError made = co_await host.supervisor();
  if (made.ok()) co_return Route{made.value(), std::nullopt};
  if (made.error().kind == reg::SupervisorErrorKind::already_owned) co_return Route{};
  co_return Route{std::nullopt, made.error().display()};
}

BridgeError failed(const reg::SupervisorError& error) { return runtime_error(error.display()); }

template <class T>
BridgeResult answer(const base::Expected<T, reg::SupervisorError>& outcome) {
  if (!outcome.ok()) return failed(outcome.error());
  return write_json(outcome.value());
}

Value id_params(std::string_view id) {
  Value params{kiv::json::Object{}};
  params.set("id", Value(id));
  return params;
}

bool stopped(const Token& cancel) { return cancel && cancel->is_cancelled(); }

// The legacy list's view when the daemon does not answer a listing.
template <class F>
asio::awaitable<BridgeResult> from_legacy_file(F read) {
  auto job = [read = std::move(read)]() -> BridgeResult {
    std::optional<std::filesystem::path> path = reg::legacy_agents_json_path();
    if (!path) return failed({reg::SupervisorErrorKind::no_home_dir, {}});
    return answer(read(*path));
  };
  co_return co_await base::run_blocking(std::move(job));
}

// ---- durations ----------------------------------------------------------------------------------

// Seconds as whole seconds and nanoseconds; none when they do not fit 64-bit seconds.
struct Split {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

std::optional<Split> split_seconds(double seconds) {
  if (!(seconds < 18446744073709551616.0)) return std::nullopt;  // also infinity
  const double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  if (nanos >= 1'000'000'000) {
    if (secs == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++secs;
    nanos -= 1'000'000'000;
  }
  return Split{secs, static_cast<std::uint32_t>(std::max<std::int64_t>(nanos, 0))};
}

// The split as a duration, clamped to the longest one (a wait that long never ends anyway).
std::chrono::nanoseconds as_duration(Split d) {
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (d.secs > static_cast<std::uint64_t>(kMaxSecs)) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(d.secs)) + std::chrono::nanoseconds(d.nanos);
}

std::uint64_t whole_millis(Split d) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (d.secs > kMax / 1000) return kMax;
  const std::uint64_t ms = d.secs * 1000;
  const std::uint64_t extra = d.nanos / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

// ---- the bodies -----------------------------------------------------------------------------------

asio::awaitable<BridgeResult> list_op(AgentsHost host, Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::Supervisor supervisor = *r.supervisor;
    std::vector<reg::ManagedAgent> views = co_await reg::supervisor_list_agents(supervisor);
    co_return write_json(views);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  std::string method = "agents.list";
  Value params{kiv::json::Object{}};
  BridgeResult sent = co_await call_agents_method(host, std::move(method), std::move(params), cancel);
  if (sent.ok() || stopped(cancel)) co_return sent;
  auto read = [](const std::filesystem::path& p) { return reg::supervisor_list(p); };
  co_return co_await from_legacy_file(std::move(read));
}

asio::awaitable<BridgeResult> health_op(AgentsHost host, Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::Supervisor supervisor = *r.supervisor;
    std::vector<reg::CommandCheck> rows = co_await reg::supervisor_check_agents(supervisor);
    co_return write_json(rows);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  std::string method = "agents.health";
  Value params{kiv::json::Object{}};
  BridgeResult sent = co_await call_agents_method(host, std::move(method), std::move(params), cancel);
  if (sent.ok() || stopped(cancel)) co_return sent;
  auto read = [](const std::filesystem::path& p) { return reg::supervisor_health(p); };
  co_return co_await from_legacy_file(std::move(read));
}

asio::awaitable<BridgeResult> start_op(AgentsHost host, std::string id, Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::Supervisor supervisor = *r.supervisor;
    auto view = co_await reg::supervisor_start_agent(supervisor, id);
    co_return answer(view);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  std::string method = "agents.start";
  Value params = id_params(id);
  co_return co_await call_agents_method(host, std::move(method), std::move(params), cancel);
}

asio::awaitable<BridgeResult> stop_op(AgentsHost host, std::string id, std::optional<std::string> signal,
                                      Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::StopSignal how = reg::StopSignal::term;
    try {
      how = reg::read_stop_signal(signal);
    } catch (const kiv::json::Error& e) {
      co_return runtime_error(fmt::format("invalid signal `{}`{}: {}", base::utf8::message_excerpt(*signal), base::utf8::excerpt_note(*signal), e.what()));
    }
    reg::Supervisor supervisor = *r.supervisor;
    auto view = co_await reg::supervisor_stop_agent(supervisor, id, how);
    co_return answer(view);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  std::string method = "agents.stop";
  Value params = id_params(id);
  if (signal) params.set("signal", Value(*signal));  // sent as given: the daemon checks it
  co_return co_await call_agents_method(host, std::move(method), std::move(params), cancel);
}

asio::awaitable<BridgeResult> restart_op(AgentsHost host, std::string id, Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::Supervisor supervisor = *r.supervisor;
    auto view = co_await reg::supervisor_restart_agent(supervisor, id);
    co_return answer(view);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  std::string method = "agents.restart";
  Value params = id_params(id);
  co_return co_await call_agents_method(host, std::move(method), std::move(params), cancel);
}

asio::awaitable<BridgeResult> remove_op(AgentsHost host, std::string id, Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::Supervisor supervisor = *r.supervisor;
    auto removed = co_await reg::supervisor_remove_agent(supervisor, id);
    if (!removed.ok()) co_return failed(removed.error());
    co_return std::string(removed.value() ? R"({"removed":true})" : R"({"removed":false})");
  }
  if (r.failure) co_return runtime_error(*r.failure);
  std::string method = "agents.remove";
  Value params = id_params(id);
  co_return co_await call_agents_method(host, std::move(method), std::move(params), cancel);
}

asio::awaitable<BridgeResult> upsert_op(AgentsHost host, Value spec, Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::AgentProcessSpec decoded;
    try {
      decoded = kiv::json::from_value<reg::AgentProcessSpec>(spec);
    } catch (const kiv::json::Error& e) {
      co_return runtime_error(fmt::format("invalid AgentSpec JSON: {}", e.what()));
    }
    reg::Supervisor supervisor = *r.supervisor;
    auto view = co_await reg::supervisor_upsert_agent(supervisor, decoded);
    co_return answer(view);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  std::string method = "agents.upsert";
  co_return co_await call_agents_method(host, std::move(method), std::move(spec), cancel);
}

// The steps of an installation that touch no supervisor: the signature, the host requirements,
// and for a manifest that is only recorded, its file. Blocking.
struct Checked {
  std::vector<reg::CapabilityRef> missing;
  std::optional<reg::AgentProcessSpec> spec;  // none: recorded only (and written)
};

Result<Checked> check_and_record(const reg::AgentManifest& manifest, const reg::HostCapabilities& host,
                                 const std::filesystem::path& agents_dir) {
  if (manifest.publisher) {
    if (std::optional<reg::ManifestError> bad = reg::verify_manifest_signature(manifest)) {
      return runtime_error(bad->display());
    }
  }
  auto missing = reg::check_version_requirements(manifest, host);
  if (!missing.ok()) return failed(missing.error());
  Checked out{missing.value(), std::nullopt};
  if (reg::manifest_can_spawn(manifest)) {
    auto spec = reg::agent_spec_from_manifest(manifest);
    if (!spec.ok()) return failed(spec.error());
    // Never the bundle's own token: everyone who has the bundle knows it.
    auto token = reg::generate_agent_token();
    if (!token.ok()) return failed(token.error());
    out.spec = std::move(spec).value();
    out.spec->token = token.value();
    return out;
  }
  if (auto id = reg::validate_agent_id(manifest.agent.id); !id.ok()) return failed(id.error());
  std::error_code ec;
  base::create_private_directories(agents_dir, ec);
  if (ec) return failed({reg::SupervisorErrorKind::io, ec.message()});
  if (std::optional<reg::SupervisorError> bad = reg::write_manifest_toml(agents_dir, manifest)) return failed(*bad);
  return out;
}

BridgeResult install_answer(const std::vector<reg::CapabilityRef>& missing,
                            const std::optional<reg::ManagedAgent>& agent) {
  install_records::InstallAnswer out;
  for (const auto& [group, feature] : missing) out.report.missing_optional.push_back({group, feature});
  out.agent = agent;
  return write_json(out);
}

asio::awaitable<BridgeResult> install_op(AgentsHost host, reg::AgentManifest manifest, std::string text,
                                         reg::HostCapabilities capabilities, Token cancel) {
  Route r = co_await route(host);
  if (r.failure) co_return runtime_error(*r.failure);
  if (!r.supervisor) {
    Value params;
    try {
      params = kiv::json::read<Value>(text);
    } catch (const kiv::json::Error& e) {
      co_return runtime_error(fmt::format("invalid AgentManifest JSON: {}", e.what()));
    }
    std::string method = "agents.install";
    co_return co_await call_agents_method(host, std::move(method), std::move(params), cancel);
  }
  reg::Supervisor supervisor = *r.supervisor;
  auto job = [manifest = std::move(manifest), capabilities = std::move(capabilities),
              dir = supervisor.agents_dir()] { return check_and_record(manifest, capabilities, dir); };
  Result<Checked> checked = co_await base::run_blocking(std::move(job));
  if (!checked.ok()) co_return std::move(checked).error();
  if (!checked->spec) co_return install_answer(checked->missing, std::nullopt);
  reg::AgentProcessSpec spec = *checked->spec;
  auto stored = co_await reg::supervisor_upsert_agent(supervisor, spec);
  if (!stored.ok()) co_return failed(stored.error());
  reg::ManagedAgent view = stored.value();
  if (view.spec.auto_start) {
    std::string id = view.spec.id;
    auto started = co_await reg::supervisor_start_agent(supervisor, id);
    if (!started.ok()) co_return failed(started.error());
    view = started.value();
  }
  co_return install_answer(checked->missing, view);
}

struct WaitArgs {
  std::vector<reg::AgentRunState> targets;
  Split timeout;
  Split poll;
};

asio::awaitable<BridgeResult> wait_op(AgentsHost host, std::string id, WaitArgs args, Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    reg::Supervisor supervisor = *r.supervisor;
    std::chrono::nanoseconds timeout = as_duration(args.timeout);
    std::chrono::nanoseconds poll = as_duration(args.poll);
    auto view = co_await reg::supervisor_wait_for_agent(supervisor, id, args.targets, timeout, poll);
    co_return answer(view);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  kiv::json::Array names;
  for (reg::AgentRunState state : args.targets) names.push_back(kiv::json::to_value(state));
  Value params = id_params(id);
  params.set("targets", Value(std::move(names)));
  params.set("timeout_secs",
             Value(static_cast<double>(args.timeout.secs) + static_cast<double>(args.timeout.nanos) / 1e9));
  params.set("poll_ms", Value::from_u64(whole_millis(args.poll)));
  std::string method = "agents.wait";
  co_return co_await call_agents_method(host, std::move(method), std::move(params), cancel);
}

asio::awaitable<BridgeResult> tail_op(AgentsHost host, std::string id, std::optional<std::uint32_t> n,
                                      std::optional<std::string> stream, std::optional<std::uint32_t> offset,
                                      Token cancel) {
  Route r = co_await route(host);
  if (r.supervisor) {
    std::optional<std::uint64_t> count = n;
    std::optional<std::uint64_t> skip = offset;
    reg::Supervisor supervisor = *r.supervisor;
    auto tail = co_await reg::supervisor_tail_agent_log(supervisor, id, count, stream, skip);
    co_return answer(tail);
  }
  if (r.failure) co_return runtime_error(*r.failure);
  Value params = id_params(id);
  if (n) params.set("n", Value::from_u64(*n));
  if (stream) params.set("stream", Value(*stream));
  if (offset) params.set("offset", Value::from_u64(*offset));
  std::string method = "agents.tail_log";
  co_return co_await call_agents_method(host, std::move(method), std::move(params), cancel);
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------------

asio::awaitable<SupervisorOrError> shared_supervisor() {
  if (std::optional<reg::Supervisor> existing = supervisor_slot().get()) co_return *existing;
  auto make = [] { return make_or_get_supervisor(); };
  co_return co_await base::run_blocking(std::move(make));
}

daemon_client::DaemonClient shared_daemon_client() {
  // Kept until the process ends; one per process, so that a child of fork() connects its own.
  static constinit base::PerProcess<daemon_client::DaemonClient> client;
  return client.get([] { return daemon_client::DaemonClient::from_env(); });
}

const AgentsHost& process_agents_host() {
  static constinit base::PerProcess<AgentsHost> host;
  return host.get([] { return AgentsHost{[] { return shared_supervisor(); }, [] { return shared_daemon_client(); }}; });
}

asio::awaitable<BridgeResult> call_agents_method(AgentsHost host, std::string method, Value params, Token cancel) {
  // A stopped wait reaches the request through the token alone: the client ends the call and
  // drops its entries itself. The caller's terminal cancellation must not also reach the client's
  // inner tasks, whose cancellation handlers could then run after those tasks are gone.
  if (cancel) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  daemon_client::DaemonClient client = host.daemon();
  try {
    Value result = co_await client.call(std::move(method), std::move(params), std::move(cancel));
    co_return write_json(result);
  } catch (const daemon_client::DaemonError& e) {
    co_return runtime_error(e.what());
  }
}

Result<std::vector<reg::AgentRunState>> parse_agent_status_list(const std::vector<std::string>& texts) {
  std::vector<reg::AgentRunState> states;
  states.reserve(texts.size());
  for (const std::string& text : texts) {
    try {
      states.push_back(kiv::json::from_value<reg::AgentRunState>(Value(text)));
    } catch (const kiv::json::Error& e) {
      return runtime_error(fmt::format("invalid agent status `{}`{}: {}", base::utf8::message_excerpt(text), base::utf8::excerpt_note(text), e.what()));
    }
  }
  return states;
}

Result<std::vector<reg::AgentRunState>> parse_targets_json(std::optional<std::string_view> text) {
  const std::string_view trimmed = text ? base::utf8::trim_white_space(*text) : std::string_view();
  if (trimmed.empty()) return std::vector<reg::AgentRunState>{reg::AgentRunState::running};
  std::vector<std::string> names;
  try {
    names = kiv::json::read<std::vector<std::string>>(trimmed);
  } catch (const kiv::json::Error& e) {
    return runtime_error(fmt::format("invalid targets JSON (expected a string array): {}", e.what()));
  }
  if (names.empty()) return std::vector<reg::AgentRunState>{reg::AgentRunState::running};
  return parse_agent_status_list(names);
}

// ---- the functions ------------------------------------------------------------------------------

BridgeResult agents_list_json(Waiter& waiter, const AgentsHost& host) {
  return block_on(waiter, list_op(host, waiter.cancellation()));
}

BridgeResult agents_health_json(Waiter& waiter, const AgentsHost& host) {
  return block_on(waiter, health_op(host, waiter.cancellation()));
}

BridgeResult agents_start_json(Waiter& waiter, std::string_view id, const AgentsHost& host) {
  return block_on(waiter, start_op(host, std::string(id), waiter.cancellation()));
}

BridgeResult agents_stop_json(Waiter& waiter, std::string_view id, std::optional<std::string_view> signal,
                              const AgentsHost& host) {
  return block_on(waiter, stop_op(host, std::string(id), owned(signal), waiter.cancellation()));
}

BridgeResult agents_restart_json(Waiter& waiter, std::string_view id, const AgentsHost& host) {
  return block_on(waiter, restart_op(host, std::string(id), waiter.cancellation()));
}

BridgeResult agents_remove_json(Waiter& waiter, std::string_view id, const AgentsHost& host) {
  return block_on(waiter, remove_op(host, std::string(id), waiter.cancellation()));
}

BridgeResult agents_upsert_json(Waiter& waiter, std::string_view spec_json, const AgentsHost& host) {
  Value spec;
  try {
    spec = kiv::json::read<Value>(spec_json);
  } catch (const kiv::json::Error& e) {
    return runtime_error(fmt::format("invalid AgentSpec JSON: {}", e.what()));
  }
  if (!spec.is_object()) {
    // Refused by the record's own reader, so the text names what was found.
    try {
      (void)kiv::json::from_value<reg::AgentProcessSpec>(spec);
    } catch (const kiv::json::Error& e) {
      return runtime_error(fmt::format("invalid AgentSpec JSON: {}", e.what()));
    }
    return runtime_error("invalid AgentSpec JSON: expected an object");
  }
  if (const Value& interpreter = spec["interpreter"]; interpreter.is_string()) {
    auto resolved = reg::resolve_interpreter(interpreter.as_string());
    if (!resolved.ok()) return failed(resolved.error());
    spec.set("command", Value(base::utf8::lossy(resolved.value())));
  }
  return block_on(waiter, upsert_op(host, std::move(spec), waiter.cancellation()));
}

BridgeResult agents_install_json(Waiter& waiter, std::string_view manifest_json, const AgentsHost& host) {
  reg::AgentManifest manifest;
  try {
    manifest = reg::read_manifest_json(manifest_json);
  } catch (const kiv::json::Error& e) {
    return runtime_error(fmt::format("invalid AgentManifest JSON: {}", e.what()));
  }
  reg::HostCapabilities capabilities = reg::known_capability_names(reg::kReleaseVersion);
  return block_on(waiter, install_op(host, std::move(manifest), std::string(manifest_json), std::move(capabilities),
                                     waiter.cancellation()));
}

BridgeResult agents_wait_json(Waiter& waiter, std::string_view id, std::optional<std::string_view> targets_json,
                              std::optional<double> timeout_secs, std::optional<double> poll_ms,
                              const AgentsHost& host) {
  Result<std::vector<reg::AgentRunState>> targets = parse_targets_json(targets_json);
  if (!targets.ok()) return std::move(targets).error();
  double t = timeout_secs.value_or(30.0);
  t = std::isnan(t) ? 0.0 : std::max(t, 0.0);
  double p = poll_ms.value_or(200.0);
  p = std::isnan(p) ? 10.0 : std::max(p, 10.0);
  std::optional<Split> timeout = split_seconds(t);
  if (!timeout) return runtime_error("timeout_secs is too large for a duration");
  std::optional<Split> poll = split_seconds(p / 1000.0);
  if (!poll) return runtime_error("poll_ms is too large for a duration");
  WaitArgs args{std::move(targets).value(), *timeout, *poll};
  return block_on(waiter, wait_op(host, std::string(id), std::move(args), waiter.cancellation()));
}

BridgeResult agents_tail_log_json(Waiter& waiter, std::string_view id, std::optional<std::uint32_t> n,
                                  std::optional<std::string_view> stream, std::optional<std::uint32_t> offset,
                                  const AgentsHost& host) {
  return block_on(waiter, tail_op(host, std::string(id), n, owned(stream), offset, waiter.cancellation()));
}

}  // namespace kiv::ffi_common
