#include "kiv/ffi_common/scheduler.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/clock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"
#include "kiv/scheduler/backend.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/scheduler/executor.hpp"
#include "kiv/scheduler/graph_analysis.hpp"
#include "kiv/scheduler/schedule_request.hpp"
#include "kiv/scheduler/store.hpp"

namespace kiv::ffi_common {

namespace {

namespace sch = kiv::scheduler;
using json::Value;

template <class T>
const sch::OsScheduleError* error_of(const sch::OsResult<T>& result) {
  return result ? nullptr : &result.error();
}

// Runs `fn(backend)` on the blocking pool of the waiter's runtime, with a backend whose programs
// honour the waiter's cancellation token.
template <class F>
BridgeResult with_backend(Waiter& waiter, F fn) {
  std::optional<base::CancellationToken> token = waiter.cancellation();
  auto op = [](F fn, std::optional<base::CancellationToken> token) -> boost::asio::awaitable<BridgeResult> {
    auto job = [fn = std::move(fn), token]() mutable -> BridgeResult {
      std::unique_ptr<sch::OsScheduleBackend> backend = sch::select_os_schedule_backend(token ? &*token : nullptr);
      return fn(*backend);
    };
    co_return co_await base::run_blocking(std::move(job));
  };
  return block_on(waiter, op(std::move(fn), std::move(token)));
}

// The default task store, or the error text of a missing home directory.
Result<sch::TaskStore> default_store() {
  try {
    return sch::new_task_store(sch::default_tasks_dir());
  } catch (const sch::TaskStoreError& e) {
    return runtime_error(e.what());
  }
}

Value task_value(const sch::Task& task) {
  Value value = json::to_value(task);
  if (!task.command) value.as_object()["command"] = Value();
  return value;
}

struct OsJob {
  sch::Task task;
  sch::OsScheduleSpec spec;
};

Result<OsJob> build_os_job(std::string_view task_json, std::string_view program, std::string_view args_json) {
  sch::Task task;
  try {
    task = json::read<sch::Task>(task_json);
  } catch (const json::Error& e) {
    return runtime_error(std::string("invalid task JSON: ") + e.what());
  }
  std::vector<std::string> args;
  try {
    args = json::read<std::vector<std::string>>(args_json);
  } catch (const json::Error& e) {
    return runtime_error(std::string("invalid args JSON (expected a string array): ") + e.what());
  }
  sch::OsResult<sch::OsScheduleSpec> spec = sch::build_os_schedule_spec(task, std::string(program), std::move(args));
  if (const auto* error = error_of(spec)) return runtime_error(error->text());
  return OsJob{std::move(task), std::move(spec).value()};
}

Value install_value(const sch::OsScheduleInstall& install) {
  return Value::object({{"label", install.label}, {"backend", install.backend}, {"detail", install.detail}});
}

}  // namespace

BridgeResult create_task_json(std::string_view name, std::string_view prompt, std::optional<std::string_view> trigger,
                              std::optional<std::string_view> schedule, std::optional<std::string_view> system_prompt) {
  sch::Task task = sch::new_task(std::string(name), std::string(prompt));
  if (trigger) {
    sch::TaskTrigger kind = sch::TaskTrigger::manual;
    if (*trigger == "once") kind = sch::TaskTrigger::once;
    if (*trigger == "cron") kind = sch::TaskTrigger::cron;
    if (*trigger == "interval") kind = sch::TaskTrigger::interval;
    if (*trigger == "file_watch") kind = sch::TaskTrigger::file_watch;
    // A cron text the trigger loop would refuse is refused here, with the loop's words.
    if (kind == sch::TaskTrigger::cron) {
      if (std::optional<std::string> refusal = sch::cron_schedule_refusal(schedule.value_or(""))) {
        return runtime_error(std::move(*refusal));
      }
    }
    task = sch::with_trigger(std::move(task), kind, std::string(schedule.value_or("")));
  }
  if (system_prompt) task = sch::with_system_prompt(std::move(task), std::string(*system_prompt));
  return write_json(task);
}

BridgeResult schedule_task_json(Waiter& waiter, std::string_view spec_json) {
  sch::ScheduleReq req;
  try {
    req = json::read<sch::ScheduleReq>(spec_json);
  } catch (const json::Error& e) {
    return runtime_error(std::string("invalid schedule JSON: ") + e.what());
  }
  sch::TaskTrigger trigger = sch::TaskTrigger::interval;
  std::string schedule;
  if (req.cadence.interval_secs && req.cadence.cron) {
    return runtime_error("cadence must specify only one of interval_secs or cron");
  }
  if (req.cadence.interval_secs) {
    schedule = std::to_string(*req.cadence.interval_secs);
  } else if (req.cadence.cron) {
    if (!req.durable) {
      return runtime_error(
          "a cron cadence is scheduled via the OS backend (durable); set durable:true, or use interval_secs for a "
          "daemon-native timer");
    }
    trigger = sch::TaskTrigger::cron;
    schedule = *req.cadence.cron;
  } else {
    return runtime_error("cadence must specify interval_secs or cron");
  }
  sch::CommandSpec command{req.program, req.args, req.working_dir, req.env, req.timeout_secs};
  sch::Task task = sch::with_trigger(sch::new_command_task(req.name, std::move(command)), trigger, schedule);
  task.status = sch::TaskStatus::scheduled;

  // A durable job that cannot be built is refused before anything is stored. The job runs the
  // task's own command, so it runs it in the command's directory with its environment.
  std::optional<sch::OsScheduleSpec> spec;
  if (req.durable) {
    sch::OsResult<sch::OsScheduleSpec> built = sch::build_os_schedule_spec(task, req.program, req.args);
    if (const auto* error = error_of(built)) return runtime_error(error->text());
    spec = std::move(built).value();
    spec->working_dir = req.working_dir;
    spec->env = req.env;
    if (auto error = sch::check_command_values(*spec)) return runtime_error(error->text());
  }
  Result<sch::TaskStore> store = default_store();
  if (!store) return runtime_error("could not persist scheduled task: " + store.error().message);
  try {
    (void)sch::save_task(*store, task);
  } catch (const sch::TaskStoreError& e) {
    return runtime_error(std::string("could not persist scheduled task: ") + e.what());
  }
  std::string backend_name = "daemon";
  if (spec) {
    const auto install = [spec = *spec](sch::OsScheduleBackend& backend) -> BridgeResult {
      sch::OsResult<sch::OsScheduleInstall> outcome = backend.install(spec);
      if (const auto* error = error_of(outcome)) return runtime_error(error->text());
      return outcome.value().backend;
    };
    std::optional<BridgeResult> installed;
    try {
      installed.emplace(with_backend(waiter, install));
    } catch (...) {
      // A stopped wait (Ctrl-C) is a failed schedule too: the task goes.
      (void)sch::delete_task(*store, task.id);
      throw;
    }
    if (!installed->ok()) {
      (void)sch::delete_task(*store, task.id);
      return std::move(*installed).error();
    }
    backend_name = installed->value();
  }
  Value answer = Value::object(
      {{"backend", backend_name}, {"durable", req.durable}, {"id", task.id}, {"task", task_value(task)}});
  return write_json(answer);
}

BridgeResult unschedule_task_json(Waiter& waiter, std::string_view id_or_label) {
  const std::string id = sch::resolve_id(id_or_label);
  if (!sch::is_safe_task_id(id)) {
    return write_json(Value::object({{"deleted", false}, {"id", id}, {"os_removed", false}}));
  }
  Result<sch::TaskStore> store = default_store();
  if (!store) return std::move(store).error();
  BridgeResult removed = with_backend(waiter, [label = sch::task_label(id)](sch::OsScheduleBackend& backend) -> BridgeResult {
    sch::OsResult<bool> outcome = backend.uninstall(label);
    if (const auto* error = error_of(outcome)) {
      // Without a backend there is no job to remove; the task itself still goes.
      if (error->kind == sch::OsScheduleError::Kind::no_backend) return std::string("false");
      return runtime_error(error->text());
    }
    return std::string(outcome.value() ? "true" : "false");
  });
  if (!removed) return removed;
  const bool deleted = sch::delete_task(*store, id);
  return write_json(Value::object({{"deleted", deleted}, {"id", id}, {"os_removed", *removed == "true"}}));
}

BridgeResult list_scheduled_tasks_json(Waiter& waiter) {
  Result<sch::TaskStore> store = default_store();
  if (!store) return std::move(store).error();
  BridgeResult listed = with_backend(waiter, [](sch::OsScheduleBackend& backend) -> BridgeResult {
    sch::OsResult<std::vector<std::string>> labels = backend.list();
    if (error_of(labels) != nullptr) return std::string("[]");
    return json::write(labels.value());
  });
  if (!listed) return listed;
  const std::vector<std::string> labels = json::read<std::vector<std::string>>(*listed);
  const std::set<std::string> installed(labels.begin(), labels.end());
  Value rows = Value::array({});
  for (const sch::Task& task : sch::list_tasks_or_empty(*store)) {
    if (!task.command) continue;
    const bool durable = installed.contains(sch::task_label(task.id));
    Value args = Value::array({});
    for (const std::string& arg : task.command->args) args.as_array().push_back(arg);
    rows.as_array().push_back(Value::object({{"args", std::move(args)},
                                             {"backend", durable ? "os" : "daemon"},
                                             {"durable", durable},
                                             {"enabled", task.enabled},
                                             {"id", task.id},
                                             {"name", task.name},
                                             {"program", task.command->program},
                                             {"schedule", task.schedule},
                                             {"trigger", std::string(sch::trigger_json_name(task.trigger))}}));
  }
  return write_json(rows);
}

BridgeResult analyze_schedule_json(std::string_view graph_json) {
  Result<sch::ScheduleGraph> graph = decode<sch::ScheduleGraph>(graph_json, "graph");
  if (!graph) return std::move(graph).error();
  return write_json(sch::analyze_schedule_graph(*graph));
}

BridgeResult render_os_schedule_json(std::string_view task_json, std::string_view program, std::string_view args_json) {
  Result<OsJob> job = build_os_job(task_json, program, args_json);
  if (!job) return std::move(job).error();
  Value answer = Value::object({{"label", job->spec.label}});
  const auto put = [&](const char* text_key, const char* error_key, const sch::OsResult<std::string>& rendered) {
    if (const auto* error = error_of(rendered)) {
      answer.as_object()[text_key] = Value();
      answer.as_object()[error_key] = error->text();
    } else {
      answer.as_object()[text_key] = rendered.value();
      answer.as_object()[error_key] = Value();
    }
  };
  put("launchd_plist", "launchd_error", sch::render_launchd_plist(job->spec));
  put("crontab_line", "crontab_error", sch::render_crontab_line(job->spec));
  put("schtasks_xml", "schtasks_error", sch::render_task_scheduler_xml(job->spec));
  return write_json(answer);
}

BridgeResult install_os_schedule_json(Waiter& waiter, std::string_view task_json, std::string_view program,
                                      std::string_view args_json) {
  Result<OsJob> job = build_os_job(task_json, program, args_json);
  if (!job) return std::move(job).error();
  if (auto error = sch::check_task_id(job->task.id)) return runtime_error(error->text());
  Result<sch::TaskStore> store = default_store();
  if (!store) return runtime_error("could not persist task for reconcile tracking: " + store.error().message);
  try {
    (void)sch::save_task(*store, job->task);
  } catch (const sch::TaskStoreError& e) {
    return runtime_error(std::string("could not persist task for reconcile tracking: ") + e.what());
  }
  return with_backend(waiter, [spec = job->spec](sch::OsScheduleBackend& backend) -> BridgeResult {
    sch::OsResult<sch::OsScheduleInstall> outcome = backend.install(spec);
    if (const auto* error = error_of(outcome)) return runtime_error(error->text());
    return json::write(install_value(outcome.value()));
  });
}

BridgeResult uninstall_os_schedule_json(Waiter& waiter, std::string_view label_or_id) {
  const std::string label = sch::resolve_label(label_or_id);
  if (!sch::is_safe_task_id(sch::resolve_id(label_or_id))) {
    return write_json(Value::object({{"label", label}, {"removed", false}}));
  }
  return with_backend(waiter, [label](sch::OsScheduleBackend& backend) -> BridgeResult {
    sch::OsResult<bool> removed = backend.uninstall(label);
    if (const auto* error = error_of(removed)) return runtime_error(error->text());
    return json::write(Value::object({{"label", label}, {"removed", removed.value()}}));
  });
}

BridgeResult list_os_schedules_json(Waiter& waiter) {
  return with_backend(waiter, [](sch::OsScheduleBackend& backend) -> BridgeResult {
    sch::OsResult<std::vector<std::string>> labels = backend.list();
    if (const auto* error = error_of(labels)) return runtime_error(error->text());
    return json::write(labels.value());
  });
}

BridgeResult reconcile_os_schedules_json(Waiter& waiter) {
  std::vector<sch::Task> tasks;
  try {
    tasks = sch::list_tasks(sch::new_task_store(sch::default_tasks_dir()));
  } catch (const sch::TaskStoreError& e) {
    return runtime_error(
        std::string("could not read task store at ~/.kiv/tasks (refusing to reap schedules): ") + e.what());
  }
  return with_backend(waiter, [keep = sch::schedulable_task_labels(tasks)](sch::OsScheduleBackend& backend) -> BridgeResult {
    sch::OsResult<sch::ReconcileReport> report = backend.reconcile(keep);
    if (const auto* error = error_of(report)) return runtime_error(error->text());
    const sch::ReconcileReport& done = report.value();
    Value removed = Value::array({});
    for (const std::string& label : done.removed) removed.as_array().push_back(label);
    Value errors = Value::array({});
    for (const std::string& text : done.errors) errors.as_array().push_back(text);
    std::string out = "{\"removed\":" + json::write(removed) + ",\"kept\":" + std::to_string(done.kept) +
                      ",\"errors\":" + json::write(errors) + "}";
    return out;
  });
}

Result<sch::Task> decode_task_json(std::string_view task_json) {
  try {
    return json::read<sch::Task>(task_json);
  } catch (const json::Error& e) {
    return value_error(std::string("invalid task JSON: ") + e.what());
  }
}

BridgeResult run_task_json(sch::Task task, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  auto op = [](sch::Task task, std::shared_ptr<multi::AgentRunner> runner) -> boost::asio::awaitable<sch::TaskExecution> {
    const sch::TaskExecutor executor = sch::new_task_executor(std::move(runner));
    std::optional<std::uint64_t> no_hash;
    co_return co_await sch::execute_task_occurrence(executor, task, no_hash, base::real_clock());
  };
  return write_json(block_on(waiter, op(std::move(task), std::move(runner))));
}

BridgeResult run_task_loop_json(sch::Task task, std::shared_ptr<multi::AgentRunner> runner,
                                std::optional<std::uint32_t> max_iterations, Waiter& waiter) {
  // A schedule the loop cannot wait for is refused before anything runs.
  try {
    if (task.trigger == sch::TaskTrigger::interval) (void)sch::loop_period(task);
  } catch (const sch::LoopScheduleError& e) {
    return runtime_error(e.what());
  }
  if (task.trigger == sch::TaskTrigger::cron) {
    if (std::optional<std::string> refusal = sch::cron_schedule_refusal(task.schedule)) {
      return runtime_error(std::move(*refusal));
    }
  }
  auto op = [](sch::Task task, std::shared_ptr<multi::AgentRunner> runner, std::optional<std::uint32_t> max_iterations,
               std::optional<base::CancellationToken> stop) -> boost::asio::awaitable<std::vector<sch::TaskExecution>> {
    const sch::TaskExecutor executor = sch::new_task_executor(std::move(runner));
    co_return co_await sch::run_task_trigger_loop(executor, std::move(task), max_iterations, base::real_clock(),
                                                  std::move(stop));
  };
  try {
    return write_json(block_on(waiter, op(std::move(task), std::move(runner), max_iterations, waiter.cancellation())));
  } catch (const sch::LoopScheduleError& e) {
    return runtime_error(e.what());
  }
}

bool ensure_dream_task() {
  try {
    return sch::create_dream_task_if_absent(sch::new_task_store(sch::default_tasks_dir()));
  } catch (const sch::TaskStoreError&) {
    return false;
  }
}

}  // namespace kiv::ffi_common
