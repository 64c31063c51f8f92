// The methods of KivRuntime, one row per method in table order: its name, docstring and body
// (a lambda whose parameter list is the Python signature, binding.hpp, or a shared body of
// daemon_bodies.hpp over a daemon row). What several bodies share is in body_support.hpp.
#include "runtime_methods.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "argument_kinds.hpp"
#include "body_support.hpp"
#include "daemon_wait.hpp"
#include "handler_slots.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/ffi_common/browser.hpp"
#include "kiv/ffi_common/daemon_push.hpp"
#include "kiv/ffi_common/integrations.hpp"
#include "kiv/ffi_common/permissions.hpp"
#include "kiv/ffi_common/secrets.hpp"
#include "kiv/ffi_python/binding.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/inference/records/chat.hpp"
#include "kiv/inference/records/media_requests.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/ir/tool_schema.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/member.hpp"
#include "push_dispatch.hpp"
#include "runtime_object.hpp"

namespace kiv::ffi_python {
namespace body {
namespace {

constexpr EntryDef kRuntimeMethods[] = {
    entry<&no_args<proxy::agents_register_basics>>("register_agent_basics", "Have the daemon register its basic agents."),
    entry<&params<proxy::runs_start>>("runs_start", "Send params_json to the daemon's runs.start; returns the result as JSON text."),
    entry<&params<proxy::runs_complete>>("runs_complete", "Send params_json to the daemon's runs.complete; returns the result as JSON text."),
    entry<&no_args<proxy::voice_prepare_parakeet>>("prepare_parakeet", "Have the daemon prepare its Parakeet speech-recognition model; returns the result as JSON text."),
    entry<&no_args<proxy::voice_prepare_diarizer>>("prepare_diarizer", "Have the daemon prepare its speaker diarizer; returns the result as JSON text."),

    // State store methods of KivRuntime. A failed call raises with the client's text: a value is
    // only ever the daemon's own answer.
    entry("state_set",
          "Store the JSON value of value_json under key (in tenant's keyspace when tenant is not empty).",
          [](Self self, Text<"key"> key, Text<"value_json"> value_json, OptionalText<"tenant"> tenant) -> Output {
            return daemon::run<proxy::state_set>(self, std::move(*key), std::move(*value_json), std::move(*tenant));
          }),
    entry("state_get",
          "The value stored under key as JSON text (\"null\" when the daemon has none).",
          [](Self self, Text<"key"> key, OptionalText<"tenant"> tenant) -> Output {
            return daemon::run<proxy::state_get>(self, std::move(*key), std::move(*tenant));
          }),
    entry("state_exists",
          "Whether the daemon answers true for key.",
          [](Self self, Text<"key"> key, OptionalText<"tenant"> tenant) -> Output {
            return daemon::run<proxy::state_exists>(self, std::move(*key), std::move(*tenant));
          }),
    entry("state_snapshot",
          "The daemon's whole state store (of tenant when given) as JSON text.",
          [](Self self, OptionalText<"tenant"> tenant) -> Output {
            return daemon::run<proxy::state_snapshot>(self, std::move(*tenant));
          }),
    entry("state_keys",
          "The keys of the state store (of tenant when given).",
          [](Self self, OptionalText<"tenant"> tenant) -> Output {
            return daemon::run<proxy::state_keys>(self, std::move(*tenant));
          }),

    // Memory methods of KivRuntime.
    entry("add_fact",
          "Add a fact to the daemon's memory; returns its id.",
          [](Self self, Text<"subject"> subject, Text<"body"> body, Text<"kind"> kind,
             OptionalF64<"_confidence"> confidence) -> Output {
            return daemon::run<proxy::memory_add_fact>(self, std::move(*subject), std::move(*body),
                                                       std::optional<std::string>(std::move(*kind)), *confidence);
          }),
    entry("query_facts",
          "The facts matching query (at most k) as JSON text.",
          [](Self self, Text<"query"> query, OptionalU32<"k"> k) -> Output {
            return daemon::run<proxy::memory_query>(self, std::move(*query), *k);
          }),
    entry<&no_args<proxy::memory_fact_count>>("fact_count", "The number of facts in the daemon's memory."),
    // The window is checked as an unsigned 32-bit int and not sent.
    entry("build_context",
          "The layered memory context for query as plain text (\"\" when the daemon answers no text).",
          [](Self self, Text<"query"> query, OptionalU32<"model_context_window">) -> Output {
            return daemon::run<proxy::memory_build_context>(self, std::move(*query));
          }),
    // Any failure of the call gives the empty text.
    entry("build_context_fast",
          "The fast memory context for query as plain text; \"\" when the call fails.",
          [](Self self, Text<"query"> query, OptionalU32<"model_context_window"> window) -> Output {
            return daemon::or_else(
                [&] { return daemon::run<proxy::memory_build_context_fast>(self, std::move(*query), *window); },
                std::string());
          }),
    entry<&params<proxy::memory_update_status>>("memory_update_status", "Send params_json to the daemon's memory.update_status; returns the result as JSON text."),
    entry<&params<proxy::memory_maintain>>("memory_maintain", "Send params_json to the daemon's memory.maintain; returns the result as JSON text."),
    entry<&params<proxy::memory_save_knowledge>>("memory_save_knowledge", "Send params_json to the daemon's memory.save_knowledge; returns the result as JSON text."),
    entry<&params<proxy::memory_save_procedural>>("memory_save_procedural", "Send params_json to the daemon's memory.save_procedural; returns the result as JSON text."),
    entry<&params<proxy::memory_delete>>("memory_delete", "Send params_json to the daemon's memory.delete; returns the result as JSON text."),
    entry<&params<proxy::memory_intervene>>("memory_intervene", "Send params_json to the daemon's memory.intervene; returns the result as JSON text."),
    entry<&params<proxy::memory_evaluate>>("memory_evaluate", "Send params_json to the daemon's memory.evaluate; returns the result as JSON text."),

    // Tool, policy, replanning, run-record and foreman methods of KivRuntime, the proposal check,
    // and the entries that only point the caller at the daemon's own surface.
    entry("foreman_plan",
          "Have the daemon's foreman plan a coding goal; returns the plan report as JSON text.",
          [](Self self, Text<"goal"> goal, OptionalText<"repo"> repo,
             OptionalU32<"max_attempts"> max_attempts) -> Output {
            return daemon::run<proxy::foreman_plan>(self, std::move(*goal), std::move(*repo), *max_attempts);
          }),
    entry("foreman_run",
          "Plan a coding goal and have the daemon run its subtasks with an external coding tool; returns the result as JSON text.",
          [](Self self, Text<"goal"> goal, OptionalText<"repo"> repo, OptionalText<"adapter"> adapter,
             OptionalTexts<"verify_command"> verify_command, OptionalTexts<"union_verify_command"> union_verify,
             OptionalU32<"max_attempts"> max_attempts) -> Output {
            return daemon::run<proxy::foreman_run>(self, std::move(*goal), std::move(*repo), std::move(*adapter),
                                                   std::move(*verify_command), std::move(*union_verify), *max_attempts);
          }),
    entry("register_tool",
          "Register a tool by name with the daemon.",
          [](Self self, Text<"name"> name) -> Output {
            return daemon::run<proxy::tools_register>(self, std::move(*name));
          }),
    // The schema is read as a ToolSchema and sent in the record's own form.
    entry("register_tool_schema",
          "Register a tool with the daemon from its ToolSchema JSON.",
          [](Self self, Text<"schema_json"> schema_json) -> Output {
            std::string schema;
            try {
              schema = kiv::json::write(kiv::json::read<kiv::ir::ToolSchema>(*schema_json));
            } catch (const kiv::json::Error& e) {
              throw runtime_error(std::string("invalid ToolSchema JSON: ") + e.what());
            }
            return daemon::run<proxy::tools_register_schema>(self, std::move(schema));
          }),
    // A value_json that is not JSON is refused with the reader's text; nothing is sent.
    entry("register_policy",
          "Register a policy with the daemon; value_json, when given, must be JSON.",
          [](Self self, Text<"name"> name, Text<"rule"> rule, OptionalText<"target"> target, OptionalText<"key"> key,
             OptionalText<"pattern"> pattern, OptionalText<"value_json"> value_json,
             OptionalText<"session_id"> session_id) -> Output {
            if (*session_id) {
              throw runtime_error(
                  "register_policy(session_id=...) is not exposed in the FFI bindings — open a session directly via the "
                  "daemon's session.open WS JSON-RPC method and register policies against that surface.");
            }
            std::string params;
            try {
              params = proxy::write_params<proxy::PolicyRegisterParams>(std::move(*name), std::move(*rule),
                                                                        std::move(*target), std::move(*key),
                                                                        std::move(*pattern), std::move(*value_json));
            } catch (const daemon_client::ParamsError& e) {
              throw value_error(e.what());
            }
            return daemon::run<proxy::policy_register>(self, std::move(params));
          }),
    entry("unregister_policy",
          "Remove the policies named name; returns how many the daemon removed.",
          [](Self self, Text<"name"> name) -> Output {
            return daemon::run<proxy::policy_unregister>(self, std::move(*name));
          }),
    entry<&no_args<proxy::policy_list>>("list_policies", "The daemon's policies as JSON text."),
    entry("open_session",
          "Refuses: sessions are opened with the daemon's session.open method.",
          [](Self) -> Output {
            throw runtime_error(
                "open_session is not exposed in the FFI bindings — use the daemon's session.open WS JSON-RPC method directly.");
          }),
    entry("close_session",
          "Refuses: sessions are closed with the daemon's session.close method.",
          [](Self, Text<"_session_id">) -> Output {
            throw runtime_error(
                "close_session is not exposed in the FFI bindings — use the daemon's session.close WS JSON-RPC method "
                "directly.");
          }),
    entry("set_replan_config",
          "Configure replanning: at most max_replans replans, delay_ms apart.",
          [](Self self, U32<"max_replans"> max_replans, OptionalU32<"delay_ms"> delay_ms,
             OptionalBool<"replan_on_rejected"> replan_on_rejected) -> Output {
            return daemon::run<proxy::replan_set_config>(self, *max_replans, std::uint64_t{delay_ms->value_or(0)}, true,
                                                         replan_on_rejected->value_or(false));
          }),
    entry<&no_args<proxy::events_count>>("event_count", "The number of events in the daemon's event log."),
    entry("tool_poll",
          "The state of a long-running tool handle as JSON text, None when the daemon has none.",
          [](Self self, Text<"handle"> handle) -> Output {
            return daemon::run<proxy::tools_poll>(self, std::move(*handle));
          }),
    entry("tool_cancel",
          "Cancel a long-running tool handle; whether it was cancelled.",
          [](Self self, Text<"handle"> handle) -> Output {
            return daemon::run<proxy::tools_cancel>(self, std::move(*handle));
          }),
    entry("event_query",
          "Query the daemon's event log; returns the events as JSON text.",
          [](Self self, Text<"query_json"> query_json) -> Output {
            return daemon::run<proxy::events_query>(self, std::move(*query_json));
          }),
    entry<&no_args<proxy::events_chain_enable>>("enable_event_log_hash_chaining", "Turn on hash chaining of the daemon's event log."),
    entry<&no_args<proxy::events_chain_verify>>("verify_event_log_chain", "Verify the event log's hash chain; returns the report as JSON text."),
    entry<&no_args<proxy::metrics_summary>>("metrics_summary", "The daemon's metrics summary as JSON text."),
    entry("metrics_alerts",
          "The metrics alerts under the given thresholds, as JSON text.",
          [](Self self, OptionalText<"thresholds_json"> thresholds_json) -> Output {
            return daemon::run<proxy::metrics_alerts>(self, std::move(*thresholds_json));
          }),
    entry<&no_args<proxy::events_cost_by_agent>>("event_cost_by_agent", "The event log's cost per agent as JSON text."),
    entry("event_retention",
          "Read (no policy) or install the event log's retention policy; returns it as JSON text.",
          [](Self self, OptionalText<"policy_json"> policy_json) -> Output {
            return daemon::run<proxy::events_retention>(self, std::move(*policy_json));
          }),

    // The secret methods of KivRuntime: each calls its bridge, which runs the keychain tool on the
    // blocking pool while the interpreter lock is released; Ctrl-C kills the tool and raises
    // KeyboardInterrupt. Bridge failures are raised as RuntimeError with their text.
    entry("secret_put",
          "Store value in the keychain under (service, key), service \"kiv\" by default, and record the name in ~/.kiv/secret_index.json; returns JSON text.",
          [](Self, Text<"key"> key, Text<"value"> value, OptionalText<"service"> service) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::secret_put_json(waiter, view(*service), *key, *value));
          }),
    entry("secret_get",
          "The value stored under (service, key) as JSON text; RuntimeError (code \"not_found\") when there is none.",
          [](Self, Text<"key"> key, OptionalText<"service"> service) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::secret_get_json(waiter, view(*service), *key));
          }),
    entry("secret_delete",
          "Delete the secret under (service, key); succeeds when there is none. Returns JSON text.",
          [](Self, Text<"key"> key, OptionalText<"service"> service) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::secret_delete_json(waiter, view(*service), *key));
          }),
    entry("secret_status",
          "Whether a secret exists under (service, key), without reading it, as JSON text.",
          [](Self, Text<"key"> key, OptionalText<"service"> service) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::secret_status_json(waiter, view(*service), *key));
          }),
    entry("secret_available",
          "Whether the keychain can be used, as JSON text (with a reason when it cannot).",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::secret_available_json(waiter));
          }),
    entry("secret_list",
          "The names of the secrets stored through secret_put, with whether each still exists, as JSON text.",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::secret_list_json(waiter));
          }),

    // The permission status methods of KivRuntime: failures are raised as RuntimeError with the
    // bridge's text, a JSON object {"code","message"}. permission_status("calendar") asks the
    // calendar helper on the blocking pool while the interpreter lock is released; Ctrl-C ends the
    // helper and raises KeyboardInterrupt.
    entry("permission_status",
          "The status of a macOS privacy permission domain for this process as JSON text; \"calendar\" is asked of the calendar helper.",
          [](Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::permission_status_json(waiter, *domain, view(*target_bundle_id)));
          }),
    entry("permission_request",
          "The permission domain's status as the probe sees it, as JSON text; the system never asks the user.",
          [](Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id) -> Output {
            return unwrap(ffi_common::permission_request_json(*domain, view(*target_bundle_id)));
          }),
    entry("permission_explain",
          "The permission domain's status with a message and the remedy (fix, null when none), as JSON text.",
          [](Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id) -> Output {
            return unwrap(ffi_common::permission_explain_json(*domain, view(*target_bundle_id)));
          }),
    entry("permission_domains",
          "The ten permission domain names in order, as JSON text.",
          [](Self) -> Output {
            ffi_common::BridgeResult domains = ffi_common::permission_domains_json();
            if (!domains) return std::string(R"({"domains":[]})");
            return std::move(domains).value();
          }),

    // Calendar, contacts and internet accounts methods of KivRuntime: each converts its arguments
    // (date-times start before end, ValueError "parse start: {}"), then calls its bridge, which runs
    // the helper program or script on the blocking pool while the interpreter lock is released.
    // Bridge failures are raised as RuntimeError with their text, a JSON object.
    entry("accounts_list",
          "The internet accounts set up on the Mac as JSON text.",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::accounts_list_json(waiter));
          }),
    // The account id is accepted and not used: the same settings pane opens for any.
    entry("accounts_open",
          "Open the system's Apple ID settings (whatever the account id); returns {\"opened\": true} as JSON text.",
          [](Self, OptionalText<"account_id">) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::accounts_open_json(waiter));
          }),
    entry("calendar_list",
          "The user's calendars as JSON text (available false with a reason when Calendar cannot be used).",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::calendar_list_json(waiter));
          }),
    entry("calendar_events",
          "Events between two RFC 3339 date-times, of the given calendars (all when None), as JSON text.",
          [](Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339,
             OptionalTexts<"calendar_ids"> calendar_ids) -> Output {
            const kiv::json::Timestamp start = date_time_argument("start", *start_rfc3339);
            const kiv::json::Timestamp end = date_time_argument("end", *end_rfc3339);
            BlockingBridge waiter;
            return unwrap(ffi_common::calendar_events_json(waiter, start, end,
                                                           calendar_ids->value_or(std::vector<std::string>{})));
          }),
    entry("calendar_create_event",
          "Create an event from an EventCreateInput JSON text; returns the change's result as JSON text.",
          [](Self, Text<"input_json"> input_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::calendar_create_event_json(waiter, *input_json));
          }),
    entry("calendar_update_event",
          "Change an event from an EventUpdateInput JSON text; returns the change's result as JSON text.",
          [](Self, Text<"input_json"> input_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::calendar_update_event_json(waiter, *input_json));
          }),
    entry("calendar_delete_event",
          "Delete the event with the given identifier; returns the change's result as JSON text.",
          [](Self, Text<"event_id"> event_id) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::calendar_delete_event_json(waiter, *event_id));
          }),
    entry("contacts_containers",
          "The contact containers as JSON text.",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::contacts_containers_json(waiter));
          }),
    entry("contacts_find",
          "Contacts matching query (letter case ignored), at most limit, of the given containers (all when None), as JSON text.",
          [](Self, Text<"query"> query, U64Or<"limit", 50> limit,
             OptionalTexts<"container_ids"> container_ids) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::contacts_find_json(waiter, *query, *limit,
                                                         container_ids->value_or(std::vector<std::string>{})));
          }),

    // The macOS app methods of KivRuntime (Mail, Messages, Notes, Reminders, Photos, Safari's
    // bookmarks, file locations, keychain status): each calls its bridge, which runs its program on the
    // blocking pool while the interpreter lock is released; Ctrl-C kills the program's process
    // group and raises KeyboardInterrupt. Arguments are converted first, and nothing runs when one
    // is refused. Bridge failures are raised as RuntimeError with their text, a JSON object.
    entry("mail_accounts",
          "The accounts of the Mail app as JSON text (the internet accounts offering mail when Mail cannot be read).",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::mail_accounts_json(waiter));
          }),
    entry("mail_inbox",
          "The INBOX of each given account (all when None): unread and total counts and the first subject, as JSON text.",
          [](Self, OptionalTexts<"account_ids"> account_ids) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::mail_inbox_json(waiter, account_ids->value_or(std::vector<std::string>{})));
          }),
    entry("mail_send",
          "Send (or save as a draft) the mail of a SendRequest JSON text; returns the result as JSON text.",
          [](Self, Text<"send_request_json"> send_request_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::mail_send_json(waiter, *send_request_json));
          }),
    entry("messages_services",
          "The services of the Messages app as JSON text (the internet accounts offering messages when Messages cannot be read).",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::messages_services_json(waiter));
          }),
    entry("messages_chats",
          "The first limit chats of the Messages app as JSON text (the Messages database when Messages cannot be read).",
          [](Self, U64Or<"limit", 50> limit) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::messages_chats_json(waiter, *limit));
          }),
    entry("messages_send",
          "Send the text of a Messages SendRequest JSON text; returns the result as JSON text.",
          [](Self, Text<"send_request_json"> send_request_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::messages_send_json(waiter, *send_request_json));
          }),
    entry("notes_accounts",
          "The accounts of the Notes app as JSON text (available false with a reason when Notes cannot be used).",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::notes_accounts_json(waiter));
          }),
    entry("notes_find",
          "Notes whose title or text contains query (letter case ignored), at most limit, as JSON text.",
          [](Self, Text<"query"> query, U64Or<"limit", 50> limit) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::notes_find_json(waiter, *query, *limit));
          }),
    entry("reminders_lists",
          "The lists of the Reminders app as JSON text.",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::reminders_lists_json(waiter));
          }),
    entry("reminders_items",
          "Open reminders of all lists, at most limit, as JSON text.",
          [](Self, U64Or<"limit", 50> limit) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::reminders_items_json(waiter, *limit));
          }),
    entry("photos_albums",
          "The albums of the Photos app with their item counts as JSON text.",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::photos_albums_json(waiter));
          }),
    entry("bookmarks_list",
          "Safari's bookmarks, at most limit, depth first, as JSON text.",
          [](Self, U64Or<"limit", 100> limit) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::bookmarks_list_json(waiter, *limit));
          }),
    entry("files_locations",
          "iCloud Drive, Desktop and Documents under the home directory, each with whether it exists, as JSON text.",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::files_locations_json(waiter));
          }),
    entry("keychain_status",
          "Whether the macOS Keychain can be used, as JSON text (with a reason when it cannot).",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::keychain_status_json(waiter));
          }),

    // Health methods of KivRuntime: each converts its arguments (date-times as RFC 3339 with any
    // offset, days as "YYYY-MM-DD"; start before end, ValueError "parse start: {}" / "parse end: {}"
    // before anything runs), then calls its bridge with the interpreter lock released while the
    // probe or a Fitbit request runs; Ctrl-C ends the wait.
    entry("health_status",
          "Whether HealthKit data can be read in this user session, with guidance, as JSON text.",
          [](Self) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::health_status_json(waiter));
          }),
    entry("health_sleep",
          "Sleep windows of the UTC days of two RFC 3339 date-times, from the Fitbit Web API when KIV_FITBIT_TOKEN is configured, as JSON text.",
          [](Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339) -> Output {
            const kiv::json::Timestamp start = date_time_argument("start", *start_rfc3339);
            const kiv::json::Timestamp end = date_time_argument("end", *end_rfc3339);
            BlockingBridge waiter;
            return unwrap(ffi_common::health_sleep_json(waiter, start, end));
          }),
    // The two texts are checked and not used: no source provides workouts.
    entry("health_workouts",
          "Workouts between two RFC 3339 date-times as JSON text; no source provides them, so the answer is always unavailable.",
          [](Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339) -> Output {
            (void)date_time_argument("start", *start_rfc3339);
            (void)date_time_argument("end", *end_rfc3339);
            BlockingBridge waiter;
            return unwrap(ffi_common::health_workouts_json(waiter));
          }),
    entry("health_activity",
          "Daily activity from start_ymd to end_ymd (YYYY-MM-DD, at most 92 days), from the Fitbit Web API when KIV_FITBIT_TOKEN is configured, as JSON text.",
          [](Self, Text<"start_ymd"> start_ymd, Text<"end_ymd"> end_ymd) -> Output {
            const kiv::integrations::CalendarDate first = day_argument("start", *start_ymd);
            const kiv::integrations::CalendarDate last = day_argument("end", *end_ymd);
            BlockingBridge waiter;
            return unwrap(ffi_common::health_activity_json(waiter, first, last));
          }),

    // browser_run and browser_close: the runtime object's browser slot, handed to the bridge, which
    // launches, runs and shuts down with the interpreter lock released; Ctrl-C abandons the run at its
    // next wait and leaves the session in the slot. Browsers still running when the interpreter exits
    // are ended by an exit hook, registered with the first run.
    entry("browser_close",
          "Shut this runtime's browser session down; returns None, also when there is none.",
          [](Self self) -> Output {
            std::shared_ptr<ffi_common::BrowserSlot> slot = runtime_state(self.object).browser_slot;
            BlockingBridge waiter;
            ffi_common::browser_close(waiter, *slot);
            return None{};
          }),
    entry("browser_run",
          "Run a browse script (JSON text: operations, optional session_ref) in this runtime's browser session;\n"
          "the first call launches a Chromium-family browser (width, height, headed and extra_args apply only\n"
          "then), later calls reuse it. Returns {\"steps\": [...]} as JSON text, one step per operation run;\n"
          "the first failing operation ends the run. The interpreter lock is released while it runs;\n"
          "Ctrl-C ends the wait with KeyboardInterrupt and keeps the session.",
          [](Self self, Text<"script_json"> script_json, OptionalU32<"width"> width, OptionalU32<"height"> height,
             OptionalBool<"headed"> headed, OptionalTexts<"extra_args"> extra_args) -> Output {
            RuntimeState& rt = runtime_state(self.object);
            watch_browsers_at_exit();
            browser::LaunchRequest request{*width, *height, headed->value_or(false),
                                           extra_args->value_or(std::vector<std::string>{})};
            std::shared_ptr<ffi_common::BrowserSlot> slot = rt.browser_slot;
            BlockingBridge waiter;
            return unwrap(ffi_common::browser_run_json(waiter, *slot, *script_json, std::move(request)));
          }),
    entry("verify_proposal",
          "Have the daemon verify an action proposal; returns the result as JSON text.",
          [](Self self, Text<"proposal_json"> proposal_json) -> Output {
            Value params = Value::object();
            params.set("proposal",
                       daemon::parse(*proposal_json, "invalid proposal JSON: {}", PyErrorKind::value_error));
            return daemon::run<proxy::verify>(self, kiv::json::to_string(params));
          }),

    // The methods of KivRuntime: proposal submission over the "tools.execute" bridge and the chat
    // event notification.
    entry("execute_proposal",
          "Submit an action proposal to the daemon and serve its host-tool calls with tool_fn.\n\n"
          "tool_fn is stored as the registered tool handler (as register_tool_handler does) and, while\n"
          "this proposal runs, also serves the tool calls of its own actions even when another\n"
          "handler is registered meanwhile. tool_fn(call_json) gets one str, a JSON object with\n"
          "action_id, params, request_id and tool, and must return the tool's result as JSON text.\n"
          "Returns the daemon's result as JSON text. The interpreter lock is released while waiting;\n"
          "Ctrl-C ends the wait with KeyboardInterrupt.",
          [](Self self, Text<"proposal_json"> proposal_json, Object<"tool_fn"> tool_fn,
             OptionalText<"session_id"> session_id, OptionalText<"scope_json"> scope_json) -> Output {
            RuntimeState& rt = runtime_state(self.object);
            start_tool_dispatch();
            tool_handler_slot().set(tool_fn->clone());
            return submit_with_tool_bridge(rt, *proposal_json, *session_id, *scope_json, &*tool_fn);
          }),
    entry("submit_proposal",
          "Submit an action proposal to the daemon; its host-tool calls go to the registered tool\n"
          "handler (register_tool_handler must have been called). scope_json, when not blank, is\n"
          "sent as the run's scope. Returns the daemon's result as JSON text.",
          [](Self self, Text<"proposal_json"> proposal_json, OptionalText<"session_id"> session_id,
             OptionalText<"scope_json"> scope_json) -> Output {
            return submit_with_tool_bridge(runtime_state(self.object), *proposal_json, *session_id, *scope_json,
                                           nullptr);
          }),
    entry("infer_stream",
          "Refuses: streaming goes over the daemon's WebSocket.",
          [](Self, Text<"_prompt">, Object<"_on_event">, OptionalText<"_model">, OptionalU64<"_max_tokens">,
             OptionalText<"_context">, OptionalText<"_tools_json">, OptionalText<"_tool_choice">,
             OptionalBool<"_parallel_tool_calls">, OptionalText<"_intent_json">) -> Output {
            throw runtime_error(
                "infer_stream is not exposed in the FFI bindings — connect to the daemon's WebSocket (ws://127.0.0.1:9100/ by "
                "default) and use the infer_stream JSON-RPC method to receive streaming tokens. See "
                "docs/websocket-protocol.md.");
          }),

    // Skill library and evolution methods of KivRuntime.

    // The daemon's number for the new skill; a reply that is not an unsigned integer of 32 bits is
    // a shape error.
    entry("ingest_skill",
          "Send a new skill to the daemon; returns the number it gives the skill.",
          [](Self self, Text<"name"> name, Text<"code"> code, Text<"platform"> platform, Text<"persona"> persona,
             Text<"url_pattern"> url_pattern, Texts<"task_keywords"> task_keywords, Text<"description"> description,
             OptionalText<"supersedes"> supersedes) -> Output {
            std::string params = proxy::write_params<proxy::SkillIngestParams>(
                std::move(*name), std::move(*code), std::move(*platform), std::move(*persona), std::move(*url_pattern),
                std::move(*task_keywords), std::move(*description), std::move(*supersedes));
            std::string reply = daemon::call_row<proxy::skill_ingest>(self, std::move(params));
            Value result = daemon::parse(reply, "parse ingest_skill response: {}");
            if (result.is_unsigned() && result.raw_u64() <= proxy::kU32Max) return result.raw_u64();
            throw runtime_error("ingest_skill returned non-numeric: " +
                                base::utf8::excerpt(kiv::json::to_string(result)));
          }),
    // Any failure of the call gives "null".
    entry("find_skill",
          "Skills for a persona, url and task as JSON text; \"null\" when the call fails.",
          [](Self self, Text<"persona"> persona, Text<"url"> url, Text<"task"> task,
             OptionalU32<"max_results"> max_results) -> Output {
            return daemon::or_else(
                [&] {
                  return daemon::run<proxy::skill_find>(self, std::move(*persona), std::move(*url), std::move(*task),
                                                        *max_results);
                },
                std::string("null"));
          }),
    entry("report_outcome",
          "Report a skill's outcome; returns the result as JSON text.",
          [](Self self, Text<"skill_name"> skill_name, Text<"outcome"> outcome) -> Output {
            return daemon::run<proxy::skill_report>(self, std::move(*skill_name), std::move(*outcome));
          }),
    entry("persist_memory",
          "Have the daemon write its memory to path; returns the count it reports.",
          [](Self self, Path<"path"> path) -> Output {
            return daemon::run<proxy::memory_persist>(self, std::move(*path));
          }),
    entry("load_memory",
          "Have the daemon load its memory from path; returns the count it reports.",
          [](Self self, Path<"path"> path) -> Output {
            return daemon::run<proxy::memory_load>(self, std::move(*path));
          }),
    entry("chat_event",
          "Stream one event of a chat turn to the daemon (notification agent.chat.event): kind is\n"
          "token, tool_call, done or error; delta is the text of a token or tool call.",
          [](Self self, Text<"session_id"> session_id, Text<"kind"> kind, OptionalText<"delta"> delta) -> Output {
            RuntimeState& rt = runtime_state(self.object);
            wait_for_notify(rt.client, "agent.chat.event",
                            ffi_common::chat_event_params(std::move(*session_id), std::move(*kind), std::move(*delta)));
            return None{};
          }),
    entry<&no_args<proxy::memory_consolidate>>("consolidate", "Run a memory consolidation pass; returns its report as JSON text."),
    entry<&no_args<proxy::memory_utility_get>>("utility_retrieval", "The utility-aware retrieval settings as JSON text."),
    entry("set_utility_retrieval",
          "Set the utility weight (and exploration when given); returns the settings as JSON text.",
          [](Self self, F64<"utility_weight"> weight, OptionalF64<"utility_exploration"> exploration) -> Output {
            return daemon::run<proxy::memory_utility_set>(self, *weight, *exploration);
          }),
    entry<&request<proxy::cascade_run>>("cascade_run", "Run the knowledge cascade on request_json; returns the run as JSON text."),
    entry<&request<proxy::evolution_plan>>("plan_evolution_live", "Plan an evolution cycle on the daemon; returns the plan as JSON text."),
    entry<&request<proxy::sync_status>>("sync_status", "Send request_json to the daemon's sync.status; returns the result as JSON text."),
    entry<&request<proxy::sync_append>>("sync_append", "Send request_json to the daemon's sync.append; returns the result as JSON text."),
    entry<&request<proxy::sync_record_turn>>("sync_record_turn", "Send request_json to the daemon's sync.record_turn; returns the result as JSON text."),
    entry<&request<proxy::sync_record_intent>>("sync_record_intent", "Send request_json to the daemon's sync.record_intent; returns the result as JSON text."),
    entry<&request<proxy::sync_pump>>("sync_pump", "Send request_json to the daemon's sync.pump; returns the result as JSON text."),
    entry<&request<proxy::sync_checkpoint>>("sync_checkpoint", "Send request_json to the daemon's sync.checkpoint; returns the result as JSON text."),
    entry<&request<proxy::sync_rebase>>("sync_rebase", "Send request_json to the daemon's sync.rebase; returns the result as JSON text."),
    entry<&request<proxy::sync_transcript>>("sync_transcript", "Send request_json to the daemon's sync.transcript; returns the result as JSON text."),
    entry<&request<proxy::sync_resume>>("sync_resume", "Send request_json to the daemon's sync.resume; returns the result as JSON text."),
    entry<&request<proxy::sync_fence_check>>("sync_fence_check", "Send request_json to the daemon's sync.fence_check; returns the result as JSON text."),
    entry<&request<proxy::lease_acquire>>("lease_acquire", "Send request_json to the daemon's lease.acquire; returns the result as JSON text."),
    entry<&request<proxy::lease_renew>>("lease_renew", "Send request_json to the daemon's lease.renew; returns the result as JSON text."),
    entry<&request<proxy::lease_release>>("lease_release", "Send request_json to the daemon's lease.release; returns the result as JSON text."),
    entry<&request<proxy::lease_status>>("lease_status", "Send request_json to the daemon's lease.status; returns the result as JSON text."),
    entry<&request<proxy::evolution_run>>("run_evolution_cycle_live", "Run an evolution cycle on the daemon; returns the result as JSON text."),
    entry<&request<proxy::skill_gate_deployment>>("gate_skill_deployment_live", "Gate a skill's deployment on the daemon; returns the decision as JSON text."),
    entry<&request<proxy::skill_enforce_deployment>>("enforce_skill_deployment_live", "Enforce a skill deployment decision on the daemon; returns the result as JSON text."),
    entry<&request<proxy::skill_ingest_governed>>("ingest_skill_governed", "Ingest a skill through the daemon's deployment gate; returns the result as JSON text."),

    // Generation, embedding, tokenizer, search and media methods of KivRuntime. The request
    // objects built here are written as JSON text and handed to their row, which reads them again.
    entry("infer",
          "Generate text for prompt; returns the generated text.",
          [](Self self, Text<"prompt"> prompt, OptionalText<"model"> model, OptionalU64<"max_tokens"> max_tokens,
             OptionalText<"intent_json"> intent_json) -> Output {
            std::optional<Value> intent = intent_hint(*intent_json);
            Value request = base_request(std::move(*prompt), std::move(*model), *max_tokens);
            request.set("intent", intent ? std::move(*intent) : Value());
            std::string reply = daemon::call_row<proxy::infer>(self, kiv::json::to_string(request));
            return generated_text(read_result(reply, "parse infer result: {}"));
          }),
    entry<&request<proxy::builder_build>>("build_workflow", "Have the daemon's workflow builder turn a goal into a workflow; returns the result as JSON text."),
    entry("generate_image",
          "Generate an image from a GenerateImageRequest; returns the result as JSON text.",
          [](Self self, Text<"request_json"> request_json) -> Output {
            Value request = daemon::parse_record<kiv::inference::GenerateImageRequest>(
                *request_json, "invalid GenerateImageRequest JSON: {}");
            return daemon::run<proxy::image_generate>(self, kiv::json::to_string(request));
          }),
    entry("generate_video",
          "Generate a video from a GenerateVideoRequest; returns the result as JSON text.",
          [](Self self, Text<"request_json"> request_json) -> Output {
            Value request = daemon::parse_record<kiv::inference::GenerateVideoRequest>(
                *request_json, "invalid GenerateVideoRequest JSON: {}");
            return daemon::run<proxy::video_generate>(self, kiv::json::to_string(request));
          }),
    // The caller's request, read as a GenerateRequest and sent as given.
    entry("infer_tracked_with_request",
          "Send a GenerateRequest as it is; returns the whole result as JSON text.",
          [](Self self, Text<"request_json"> request_json) -> Output {
            Value request = daemon::parse_record<kiv::inference::GenerateRequest>(*request_json,
                                                                                  "invalid GenerateRequest JSON: {}");
            return daemon::run<proxy::infer>(self, kiv::json::to_string(request));
          }),
    entry("infer_tracked",
          "Generate for prompt with tools, messages and images; returns the whole result as JSON text.",
          [](Self self, Text<"prompt"> prompt, OptionalText<"model"> model, OptionalU64<"max_tokens"> max_tokens,
             OptionalText<"context"> context, OptionalText<"tools_json"> tools_json,
             OptionalText<"messages_json"> messages_json, OptionalText<"tool_choice"> tool_choice,
             OptionalBool<"parallel_tool_calls"> parallel, OptionalText<"intent_json"> intent_json,
             OptionalText<"images_json"> images_json) -> Output {
            auto decode = [](const std::optional<std::string>& text, std::string_view message) {
              return text ? daemon::parse(*text, message, PyErrorKind::value_error) : Value();
            };
            Value tools = decode(*tools_json, "invalid tools JSON: {}");
            // Messages and images are read as their records, so a malformed one is refused here.
            Value messages = *messages_json
                                 ? daemon::parse_record<std::vector<kiv::inference::Message>>(
                                       **messages_json, "invalid messages JSON: {}", PyErrorKind::value_error)
                                 : Value();
            Value images = *images_json ? daemon::parse_record<std::vector<kiv::inference::ContentBlock>>(
                                              **images_json, "invalid images JSON: {}", PyErrorKind::value_error)
                                        : Value();
            std::optional<Value> intent = intent_hint(*intent_json);
            Value request = base_request(std::move(*prompt), std::move(*model), *max_tokens);
            request["params"].set("tool_choice", optional_text(std::move(*tool_choice)));
            request["params"].set("parallel_tool_calls", *parallel ? Value(**parallel) : Value());
            request.set("context", optional_text(std::move(*context)));
            request.set("tools", std::move(tools));
            request.set("messages", std::move(messages));
            request.set("images", std::move(images));
            request.set("intent", intent ? std::move(*intent) : Value());
            return daemon::call_row<proxy::infer>(self, kiv::json::to_string(request));
          }),
    entry("infer_with_context",
          "Generate for prompt grounded in the memory context of the prompt; returns the generated text.",
          [](Self self, Text<"prompt"> prompt, OptionalText<"model"> model, OptionalU64<"max_tokens"> max_tokens,
             OptionalText<"intent_json"> intent_json) -> Output {
            std::string reply =
                infer_with_context_reply(self, std::move(*prompt), std::move(*model), *max_tokens, *intent_json);
            return generated_text(read_result(reply, "{}"));
          }),
    entry("infer_with_context_tracked",
          "As infer_with_context; returns the whole result as JSON text.",
          [](Self self, Text<"prompt"> prompt, OptionalText<"model"> model, OptionalU64<"max_tokens"> max_tokens,
             OptionalText<"intent_json"> intent_json) -> Output {
            return infer_with_context_reply(self, std::move(*prompt), std::move(*model), *max_tokens, *intent_json);
          }),
    // The result's "tokens" member as JSON text, "null" when there is none.
    entry("tokenize",
          "The token ids of text under model's tokenizer, as JSON text.",
          [](Self self, Text<"model"> model, Text<"text"> text) -> Output {
            Value result =
                read_result(daemon::call_row<proxy::tokenize>(self, std::move(*model), std::move(*text)), "{}");
            const Value* tokens = result.find("tokens");
            return tokens != nullptr ? kiv::json::to_string(*tokens) : std::string("null");
          }),
    // The result's "text" member when it is a string, else "".
    entry("detokenize",
          "The text of the token ids under model's tokenizer.",
          [](Self self, Text<"model"> model, U32s<"tokens"> tokens) -> Output {
            Value result =
                read_result(daemon::call_row<proxy::detokenize>(self, std::move(*model), std::move(*tokens)), "{}");
            return generated_text(result);
          }),
    entry("embed",
          "Embeddings of texts; returns the result as JSON text.",
          [](Self self, Texts<"texts"> texts, OptionalText<"model"> model) -> Output {
            return daemon::run<proxy::embed>(self, kiv::json::to_string(texts_value(std::move(*texts))),
                                             std::move(*model));
          }),
    entry("rerank",
          "Rerank documents against query; returns the result as JSON text.",
          [](Self self, Text<"query"> query, Texts<"documents"> documents, OptionalText<"model"> model,
             OptionalU64<"top_n"> top_n, OptionalText<"instruction"> instruction) -> Output {
            Value request = Value::object();
            request.set("query", Value(std::move(*query)));
            request.set("documents", texts_value(std::move(*documents)));
            request.set("model", optional_text(std::move(*model)));
            request.set("top_n", *top_n ? Value::from_u64(**top_n) : Value());
            request.set("instruction", optional_text(std::move(*instruction)));
            return daemon::run<proxy::rerank>(self, kiv::json::to_string(request));
          }),
    entry("classify",
          "Classify text against labels; returns the result as JSON text.",
          [](Self self, Text<"text"> text, Texts<"labels"> labels, OptionalText<"model"> model) -> Output {
            return daemon::run<proxy::classify>(
                self, std::move(*text), kiv::json::to_string(texts_value(std::move(*labels))), std::move(*model));
          }),

    // Declarative agent, discovery, coder, project, document, meeting, workflow-building and speech
    // methods of KivRuntime, each over its daemon row (kiv/daemon_client/methods.hpp).

    // The speech runtime's root path when the daemon answers a string, else "".
    entry("prepare_speech_runtime",
          "Have the daemon prepare its speech runtime; returns its root path (\"\" when none).",
          [](Self self) -> Output {
            Value result = daemon::parse(daemon::call_row<proxy::speech_prepare>(self), "{}");
            return result.is_string() ? result.as_string() : std::string();
          }),
    entry("search",
          "Search the web for query; returns the results as JSON text.",
          [](Self self, Text<"query"> query, OptionalU32<"max_results"> max_results) -> Output {
            Value request = Value::object();
            request.set("query", Value(std::move(*query)));
            request.set("max_results", *max_results ? Value::from_u64(**max_results) : Value());
            return daemon::run<proxy::search>(self, kiv::json::to_string(request));
          }),
    entry("web_fetch",
          "Fetch the page at url; returns the result as JSON text.",
          [](Self self, Text<"url"> url) -> Output {
            Value request = Value::object();
            request.set("url", Value(std::move(*url)));
            return daemon::run<proxy::web_fetch>(self, kiv::json::to_string(request));
          }),
    entry("transcribe",
          "Transcribe a local audio file; returns the result as JSON text.",
          [](Self self, Path<"audio_path"> audio_path, OptionalText<"model"> model, OptionalText<"language"> language,
             OptionalText<"prompt"> prompt, OptionalBool<"timestamps"> timestamps) -> Output {
            Value request = Value::object();
            request.set("audio_path", Value(std::move(*audio_path)));
            request.set("model", optional_text(std::move(*model)));
            request.set("language", optional_text(std::move(*language)));
            request.set("prompt", optional_text(std::move(*prompt)));
            request.set("timestamps", Value(timestamps->value_or(false)));
            return daemon::run<proxy::transcribe>(self, kiv::json::to_string(request));
          }),
    entry("synthesize",
          "Synthesize speech to a local audio file; returns the result as JSON text.",
          [](Self self, Text<"text"> text, OptionalText<"model"> model, OptionalText<"voice"> voice,
             OptionalText<"language"> language, OptionalF64<"speed"> speed, OptionalPath<"output_path"> output_path,
             OptionalText<"format"> format, OptionalPath<"reference_audio_path"> reference_audio_path,
             OptionalText<"reference_text"> reference_text,
             OptionalText<"voice_instruction"> voice_instruction) -> Output {
            Value request = Value::object();
            request.set("text", Value(std::move(*text)));
            request.set("model", optional_text(std::move(*model)));
            request.set("voice", optional_text(std::move(*voice)));
            request.set("language", optional_text(std::move(*language)));
            // The speed is a single-precision number; not finite goes out as null.
            request.set("speed", *speed ? Value(static_cast<double>(static_cast<float>(**speed))) : Value());
            request.set("output_path", optional_text(std::move(*output_path)));
            request.set("format", Value(format->value_or("wav")));
            request.set("reference_audio_path", optional_text(std::move(*reference_audio_path)));
            request.set("reference_text", optional_text(std::move(*reference_text)));
            request.set("voice_instruction", optional_text(std::move(*voice_instruction)));
            return daemon::run<proxy::synthesize>(self, kiv::json::to_string(request));
          }),
    entry<&no_args<proxy::models_list>>("list_models", "The daemon's models as JSON text."),

    // Model management, upgrade and preference methods of KivRuntime.

    // The result's "path" when it is a string, else the result as JSON text.
    entry("pull_model",
          "Download a model; returns its path, or the daemon's result as JSON text.",
          [](Self self, Text<"name"> name) -> Output {
            std::string reply = daemon::call_row<proxy::models_pull>(self, std::move(*name));
            Value result = kiv::json::parse(reply);  // written by the row from a value
            const Value* path = result.find("path");
            if (path != nullptr && path->is_string()) return path->as_string();
            return reply;
          }),
    entry("remove_model",
          "Refuses: model files live on the daemon.",
          [](Self, Text<"_name">) -> Output {
            throw EntryError(
                PyErrorKind::not_implemented_error,
                "remove_model is not exposed in the FFI bindings — model files live on the daemon. Use the "
                "daemon's models surface directly.");
          }),
    entry<&no_args<proxy::models_list_unified>>("list_models_unified", "The models of the unified registry as JSON text."),
    entry("register_model",
          "Register a user model from its schema; returns the result as JSON text.",
          [](Self self, Text<"schema_json"> schema_json) -> Output {
            return daemon::run<proxy::models_register>(self, std::move(*schema_json));
          }),
    entry("recommend",
          "Models recommended for a use case on this machine, as JSON text.",
          [](Self self, Text<"use_case"> use_case, Text<"tier"> tier, Bool<"cloud_ok"> cloud_ok) -> Output {
            return daemon::run<proxy::models_recommend>(self, std::move(*use_case), std::move(*tier), *cloud_ok);
          }),
    entry<&selector<proxy::messaging_config_get>>("messaging_config_get", "Send the request to the daemon's messaging.config.get; returns the result as JSON text."),
    entry<&request<proxy::messaging_config_set>>("messaging_config_set", "Send the request to the daemon's messaging.config.set; returns the result as JSON text."),
    entry<&selector<proxy::messaging_pairing_start>>("messaging_pairing_start", "Send the request to the daemon's messaging.pairing.start; returns the result as JSON text."),
    entry<&selector<proxy::messaging_pairing_status>>("messaging_pairing_status", "Send the request to the daemon's messaging.pairing.status; returns the result as JSON text."),
    entry<&selector<proxy::messaging_status>>("messaging_status", "Send the request to the daemon's messaging.status; returns the result as JSON text."),
    entry<&selector<proxy::messaging_test_send>>("messaging_test_send", "Send the request to the daemon's messaging.test_send; returns the result as JSON text."),
    entry("coder_start",
          "The daemon's coder.start; returns the result as JSON text.",
          [](Self self, Text<"repo"> repo, Text<"intent"> intent, KeywordOnly<OptionalText<"engine">> engine,
             KeywordOnly<OptionalU32<"max_iterations">> max_iterations, KeywordOnly<OptionalText<"model">> model,
             KeywordOnly<OptionalU32<"repair_invokes">> repair_invokes,
             KeywordOnly<OptionalU32<"transient_retries">> transient_retries) -> Output {
            // The engine and model go out trimmed, and not at all when blank.
            return daemon::run<proxy::coder_start>(self, std::move(*repo), std::move(*intent), trimmed(*engine),
                                                   *max_iterations, trimmed(*model), *repair_invokes,
                                                   *transient_retries);
          }),
    entry("coder_confirm_contract",
          "The daemon's coder.confirm_contract; returns the result as JSON text.",
          [](Self self, Text<"session_id"> session_id, OptionalText<"contract_json"> contract_json) -> Output {
            return daemon::run<proxy::coder_confirm_contract>(self, std::move(*session_id), std::move(*contract_json));
          }),
    entry<&no_args<proxy::coder_list>>("coder_list", "The daemon's coder.list; returns the result as JSON text."),
    entry("coder_get",
          "The daemon's coder.get; returns the result as JSON text.",
          [](Self self, Text<"session_id"> session_id) -> Output {
            return daemon::run<proxy::coder_get>(self, std::move(*session_id));
          }),
    entry("coder_respond",
          "The daemon's coder.respond; returns the result as JSON text.",
          [](Self self, Text<"session_id"> session_id, Text<"text"> text) -> Output {
            return daemon::run<proxy::coder_respond>(self, std::move(*session_id), std::move(*text));
          }),
    entry("coder_approve_merge",
          "The daemon's coder.approve_merge; returns the result as JSON text.",
          [](Self self, Text<"session_id"> session_id, Bool<"approve"> approve) -> Output {
            return daemon::run<proxy::coder_approve_merge>(self, std::move(*session_id), *approve);
          }),
    entry("coder_cancel",
          "The daemon's coder.cancel; returns the result as JSON text.",
          [](Self self, Text<"session_id"> session_id) -> Output {
            return daemon::run<proxy::coder_cancel>(self, std::move(*session_id));
          }),
    entry("project_create",
          "The daemon's coder.projects.create; returns the result as JSON text.",
          [](Self self, Text<"name"> name, OptionalText<"kind"> kind) -> Output {
            return daemon::run<proxy::coder_projects_create>(self, std::move(*name), std::move(*kind));
          }),
    entry<&no_args<proxy::coder_projects_list>>("project_list", "The daemon's coder.projects.list; returns the result as JSON text."),
    entry("project_get",
          "The daemon's coder.projects.get; returns the result as JSON text.",
          [](Self self, Text<"slug"> slug) -> Output {
            return daemon::run<proxy::coder_projects_get>(self, std::move(*slug));
          }),
    entry<&no_args<proxy::zembrix_capabilities>>("zembrix_capabilities", "The daemon's zembrix.capabilities; returns the result as JSON text."),
    entry("zembrix_m365_generate_document",
          "The daemon's zembrix.m365.generate_document; returns the result as JSON text.",
          [](Self self, Text<"content_brief"> content_brief, Path<"output_file_path"> output_file_path,
             OptionalText<"document_type"> document_type, OptionalText<"title"> title,
             OptionalText<"author"> author) -> Output {
            return daemon::run<proxy::zembrix_m365_generate_document>(
                self, std::move(*content_brief), std::move(*output_file_path), std::move(*document_type),
                std::move(*title), std::move(*author));
          }),
    entry<&no_args<proxy::declagents_list>>("declagent_list", "The daemon's declagents.list; returns the result as JSON text."),
    entry("declagent_get",
          "The daemon's declagents.get; returns the result as JSON text.",
          [](Self self, Text<"id"> id) -> Output {
            return daemon::run<proxy::declagents_get>(self, std::move(*id));
          }),
    entry("declagent_remove",
          "The daemon's declagents.remove; returns the result as JSON text.",
          [](Self self, Text<"id"> id) -> Output {
            return daemon::run<proxy::declagents_remove>(self, std::move(*id));
          }),
    entry("declagent_set_enabled",
          "The daemon's declagents.set_enabled; returns the result as JSON text.",
          [](Self self, Text<"id"> id, Bool<"enabled"> enabled) -> Output {
            return daemon::run<proxy::declagents_set_enabled>(self, std::move(*id), *enabled);
          }),
    // The input travels as a string, never parsed.
    entry("declagent_invoke",
          "The daemon's declagents.invoke; returns the result as JSON text.",
          [](Self self, Text<"id"> id, Text<"input"> input) -> Output {
            return daemon::run<proxy::declagents_invoke>(self, std::move(*id), std::move(*input));
          }),
    entry("declagent_route",
          "The daemon's declagents.route; returns the result as JSON text.",
          [](Self self, Text<"need"> need, Bool<"invoke"> invoke) -> Output {
            return daemon::run<proxy::declagents_route>(self, std::move(*need), *invoke);
          }),
    entry("declagent_route_split",
          "The daemon's declagents.route_split; returns the result as JSON text.",
          [](Self self, Text<"need"> need, Bool<"invoke"> invoke, OptionalU32<"max_subtasks"> max_subtasks,
             OptionalText<"decomposition_mode"> decomposition_mode, OptionalU32<"sad_hints"> sad_hints,
             OptionalU32<"sad_iterations"> sad_iterations,
             OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard) -> Output {
            return daemon::run<proxy::declagents_route_split>(self, std::move(*need), *invoke, *max_subtasks,
                                                              std::move(*decomposition_mode), *sad_hints,
                                                              *sad_iterations, *sad_convergence_jaccard);
          }),
    entry<&no_args<proxy::declagents_routing_stats>>("declagent_routing_stats", "The daemon's declagents.routing_stats; returns the result as JSON text."),
    entry("discovery_resolve",
          "The daemon's discovery.resolve; returns the result as JSON text.",
          [](Self self, Text<"need"> need, OptionalU32<"limit"> limit) -> Output {
            return daemon::run<proxy::discovery_resolve>(self, std::move(*need), *limit);
          }),
    entry("discovery_report",
          "The daemon's discovery.report; returns the result as JSON text.",
          [](Self self, Text<"identifier"> identifier, Text<"outcome"> outcome) -> Output {
            return daemon::run<proxy::discovery_report>(self, std::move(*identifier), std::move(*outcome));
          }),
    entry("discovery_route_compose",
          "The daemon's discovery.route_compose; returns the result as JSON text.",
          [](Self self, Text<"need"> need, OptionalU32<"max_subtasks"> max_subtasks,
             OptionalText<"decomposition_mode"> decomposition_mode, OptionalU32<"sad_hints"> sad_hints,
             OptionalU32<"sad_iterations"> sad_iterations,
             OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard,
             OptionalU32<"candidates_per_step"> candidates_per_step, BoolOr<"rerank", false> rerank) -> Output {
            return daemon::run<proxy::discovery_route_compose>(
                self, std::move(*need), *rerank, *max_subtasks, std::move(*decomposition_mode), *sad_hints,
                *sad_iterations, *sad_convergence_jaccard, *candidates_per_step);
          }),
    entry("setup_plan",
          "An onboarding plan for a use case on this machine, as JSON text.",
          [](Self self, Text<"use_case"> use_case, Text<"tier"> tier, Bool<"cloud_ok"> cloud_ok) -> Output {
            return daemon::run<proxy::models_setup_plan>(self, std::move(*use_case), std::move(*tier), *cloud_ok);
          }),
    entry<&no_args<proxy::models_detect_upgrades>>("detect_upgrades", "Available model upgrades as JSON text."),
    entry("check_upgrade_nudge",
          "The proactive upgrade nudge, if any, as JSON text.",
          [](Self self, Bool<"inference_active"> inference_active) -> Output {
            return daemon::run<proxy::models_check_upgrade_nudge>(self, *inference_active);
          }),
    entry("dismiss_upgrade",
          "Dismiss an upgrade nudge; returns the result as JSON text.",
          [](Self self, Text<"dismiss_key"> dismiss_key) -> Output {
            return daemon::run<proxy::models_dismiss_upgrade>(self, std::move(*dismiss_key));
          }),
    entry<&no_args<proxy::models_update_prefs_get>>("update_prefs_get", "The update preferences as JSON text."),
    entry("update_prefs_set",
          "Replace the update preferences; returns the result as JSON text.",
          [](Self self, Text<"prefs_json"> prefs_json) -> Output {
            return daemon::run<proxy::models_update_prefs_set>(self, std::move(*prefs_json));
          }),
    entry("route_model",
          "The daemon's routing decision for prompt, as JSON text.",
          [](Self self, Text<"prompt"> prompt, OptionalText<"intent_json"> intent_json) -> Output {
            std::optional<Value> intent = intent_hint(*intent_json);
            return daemon::run<proxy::models_route>(self, std::move(*prompt), std::move(intent));
          }),
    entry<&no_args<proxy::models_stats>>("model_stats", "Live model statistics as JSON text."),
    entry<&no_args<proxy::outcomes_scoreboard>>("outcome_scoreboard", "The outcome scoreboard as JSON text."),
    entry("distill_skills",
          "Distill skills from trace events; returns the result as JSON text.",
          [](Self self, Text<"events_json"> events_json) -> Output {
            return daemon::run<proxy::skills_distill>(self, std::move(*events_json));
          }),
    entry("ingest_distilled_skills",
          "Ingest distilled skills; returns how many the daemon ingested.",
          [](Self self, Text<"skills_json"> skills_json) -> Output {
            return daemon::run<proxy::skills_ingest_distilled>(self, std::move(*skills_json));
          }),
    // Without a domain the params are null; with one (even "") they are {"domain": domain}.
    entry("list_skills",
          "The daemon's skills (of domain when given) as JSON text.",
          [](Self self, OptionalText<"domain"> domain) -> Output {
            std::optional<std::string> params;
            if (*domain) params = proxy::write_params<proxy::SkillsListParams>(std::move(**domain));
            return daemon::run<proxy::skills_list>(self, std::move(params));
          }),
    // Any failure of the call, a reply of the wrong shape included, gives [].
    entry("domains_needing_evolution",
          "The domains whose skills need evolution; [] when the call fails.",
          [](Self self, OptionalF64<"threshold"> threshold) -> Output {
            return daemon::or_else(
                [&] { return daemon::run<proxy::skills_domains_needing_evolution>(self, *threshold); },
                std::vector<std::string>());
          }),
    entry("repair_skill",
          "The repaired code of a degraded skill, or None.",
          [](Self self, Text<"skill_name"> skill_name) -> Output {
            return daemon::run<proxy::skill_repair>(self, std::move(*skill_name));
          }),
    entry("evolve_skills",
          "Evolve the skills of a domain from trace events; returns the result as JSON text.",
          [](Self self, Text<"events_json"> events_json, Text<"domain"> domain) -> Output {
            return daemon::run<proxy::skills_evolve>(self, std::move(*events_json), std::move(*domain));
          }),
    entry("ingest_provisional_skills",
          "Ingest provisional skills; returns how many the daemon ingested.",
          [](Self self, Text<"skills_json"> skills_json, OptionalText<"tenant"> tenant) -> Output {
            return daemon::run<proxy::skills_ingest_provisional>(self, std::move(*skills_json), std::move(*tenant));
          }),
    entry<&no_args<proxy::skills_gate>>("gate_skill_candidates", "Run the skill promotion gate; returns the result as JSON text."),
    entry("skill_meta",
          "A skill's metadata as JSON text.",
          [](Self self, Text<"key"> key) -> Output {
            return daemon::run<proxy::skill_meta>(self, std::move(*key));
          }),
    entry("export_skill",
          "A skill as a portable markdown document, or None.",
          [](Self self, Text<"key"> key) -> Output {
            return daemon::run<proxy::skill_export>(self, std::move(*key));
          }),
    entry("import_skill",
          "Import a skill from markdown; whether the daemon imported it.",
          [](Self self, Text<"markdown"> markdown) -> Output {
            return daemon::run<proxy::skill_import>(self, std::move(*markdown));
          }),
    entry<&request<proxy::meeting_start>>("start_meeting", "The daemon's meeting.start; returns the result as JSON text."),
    entry("stop_meeting",
          "The daemon's meeting.stop; returns the result as JSON text.",
          [](Self self, Text<"meeting_id"> meeting_id, BoolOr<"summarize", true> summarize) -> Output {
            return daemon::run<proxy::meeting_stop>(self, std::move(*meeting_id), *summarize);
          }),
    entry("list_meetings",
          "The daemon's meeting.list; returns the result as JSON text.",
          [](Self self, OptionalPath<"root_override"> root_override) -> Output {
            return daemon::run<proxy::meeting_list>(self, std::move(*root_override));
          }),
    entry("get_meeting",
          "The daemon's meeting.get; returns the result as JSON text.",
          [](Self self, Text<"meeting_id"> meeting_id, OptionalPath<"root_override"> root_override) -> Output {
            return daemon::run<proxy::meeting_get>(self, std::move(*meeting_id), std::move(*root_override));
          }),
    entry("dispatch_voice_turn",
          "Refuses: voice turns go over the daemon's WebSocket.",
          [](Self, Text<"_request_json">) -> Output {
            throw runtime_error(
                "dispatch_voice_turn is not exposed in the FFI bindings — connect to the daemon's WebSocket "
                "(ws://127.0.0.1:9100/ by default) for the voice-turn flow.");
          }),
    entry("cancel_voice_turn",
          "Does nothing; voice turns are driven over the daemon's WebSocket.",
          [](Self) -> Output {
            return None{};
          }),
    entry("prewarm_voice_turn",
          "Does nothing; voice turns are driven over the daemon's WebSocket.",
          [](Self) -> Output {
            return None{};
          }),
};

}  // namespace
}  // namespace body

PyMethodDef* runtime_method_table() {
  return method_table<body::kRuntimeMethods, std::size(body::kRuntimeMethods)>().methods.data();
}

}  // namespace kiv::ffi_python
