// The methods of KivRuntime: one row per method, in table order; bodies live with their family.
#include "runtime_methods.hpp"

#include "bodies.hpp"
#include "daemon_bodies.hpp"

namespace kiv::ffi_python {
namespace {

namespace proxy = kiv::daemon_client::proxy;

constexpr EntryDef kRuntimeMethods[] = {
    entry<&body::state_set>("state_set", "Store the JSON value of value_json under key (in tenant's keyspace when tenant is not empty)."),
    entry<&body::state_get>("state_get", "The value stored under key as JSON text (\"null\" when the daemon has none)."),
    entry<&body::state_exists>("state_exists", "Whether the daemon answers true for key."),
    entry<&body::state_snapshot>("state_snapshot", "The daemon's whole state store (of tenant when given) as JSON text."),
    entry<&body::state_keys>("state_keys", "The keys of the state store (of tenant when given)."),
    entry<&body::add_fact>("add_fact", "Add a fact to the daemon's memory; returns its id."),
    entry<&body::query_facts>("query_facts", "The facts matching query (at most k) as JSON text."),
    entry<&body::no_args<proxy::memory_fact_count>>("fact_count", "The number of facts in the daemon's memory."),
    entry<&body::build_context>("build_context", "The layered memory context for query as plain text (\"\" when the daemon answers no text)."),
    entry<&body::build_context_fast>("build_context_fast", "The fast memory context for query as plain text; \"\" when the call fails."),
    entry<&body::params<proxy::memory_update_status>>("memory_update_status", "Send params_json to the daemon's memory.update_status; returns the result as JSON text."),
    entry<&body::params<proxy::memory_maintain>>("memory_maintain", "Send params_json to the daemon's memory.maintain; returns the result as JSON text."),
    entry<&body::params<proxy::memory_save_knowledge>>("memory_save_knowledge", "Send params_json to the daemon's memory.save_knowledge; returns the result as JSON text."),
    entry<&body::params<proxy::memory_save_procedural>>("memory_save_procedural", "Send params_json to the daemon's memory.save_procedural; returns the result as JSON text."),
    entry<&body::params<proxy::memory_delete>>("memory_delete", "Send params_json to the daemon's memory.delete; returns the result as JSON text."),
    entry<&body::params<proxy::memory_intervene>>("memory_intervene", "Send params_json to the daemon's memory.intervene; returns the result as JSON text."),
    entry<&body::params<proxy::memory_evaluate>>("memory_evaluate", "Send params_json to the daemon's memory.evaluate; returns the result as JSON text."),
    entry<&body::execute_proposal>(
        "execute_proposal",
        "Submit an action proposal to the daemon and serve its host-tool calls with tool_fn.\n\n"
        "tool_fn is stored as the registered tool handler (as register_tool_handler does) and, while\n"
        "this proposal runs, also serves the tool calls of its own actions even when another\n"
        "handler is registered meanwhile. tool_fn(call_json) gets one str, a JSON object with\n"
        "action_id, params, request_id and tool, and must return the tool's result as JSON text.\n"
        "Returns the daemon's result as JSON text. The interpreter lock is released while waiting;\n"
        "Ctrl-C ends the wait with KeyboardInterrupt."),
    entry<&body::submit_proposal>(
        "submit_proposal",
        "Submit an action proposal to the daemon; its host-tool calls go to the registered tool\n"
        "handler (register_tool_handler must have been called). scope_json, when not blank, is\n"
        "sent as the run's scope. Returns the daemon's result as JSON text."),
    entry<&body::persist_memory>("persist_memory", "Have the daemon write its memory to path; returns the count it reports."),
    entry<&body::load_memory>("load_memory", "Have the daemon load its memory from path; returns the count it reports."),
    entry<&body::chat_event>(
        "chat_event",
        "Stream one event of a chat turn to the daemon (notification agent.chat.event): kind is\n"
        "token, tool_call, done or error; delta is the text of a token or tool call."),
    entry<&body::no_args<proxy::memory_consolidate>>("consolidate", "Run a memory consolidation pass; returns its report as JSON text."),
    entry<&body::no_args<proxy::memory_utility_get>>("utility_retrieval", "The utility-aware retrieval settings as JSON text."),
    entry<&body::set_utility_retrieval>("set_utility_retrieval", "Set the utility weight (and exploration when given); returns the settings as JSON text."),
    entry<&body::request<proxy::cascade_run>>("cascade_run", "Run the knowledge cascade on request_json; returns the run as JSON text."),
    entry<&body::request<proxy::sync_status>>("sync_status", "Send request_json to the daemon's sync.status; returns the result as JSON text."),
    entry<&body::request<proxy::sync_append>>("sync_append", "Send request_json to the daemon's sync.append; returns the result as JSON text."),
    entry<&body::request<proxy::sync_record_turn>>("sync_record_turn", "Send request_json to the daemon's sync.record_turn; returns the result as JSON text."),
    entry<&body::request<proxy::sync_record_intent>>("sync_record_intent", "Send request_json to the daemon's sync.record_intent; returns the result as JSON text."),
    entry<&body::request<proxy::sync_pump>>("sync_pump", "Send request_json to the daemon's sync.pump; returns the result as JSON text."),
    entry<&body::request<proxy::sync_checkpoint>>("sync_checkpoint", "Send request_json to the daemon's sync.checkpoint; returns the result as JSON text."),
    entry<&body::request<proxy::sync_rebase>>("sync_rebase", "Send request_json to the daemon's sync.rebase; returns the result as JSON text."),
    entry<&body::request<proxy::sync_transcript>>("sync_transcript", "Send request_json to the daemon's sync.transcript; returns the result as JSON text."),
    entry<&body::request<proxy::sync_resume>>("sync_resume", "Send request_json to the daemon's sync.resume; returns the result as JSON text."),
    entry<&body::request<proxy::sync_fence_check>>("sync_fence_check", "Send request_json to the daemon's sync.fence_check; returns the result as JSON text."),
    entry<&body::request<proxy::lease_acquire>>("lease_acquire", "Send request_json to the daemon's lease.acquire; returns the result as JSON text."),
    entry<&body::request<proxy::lease_renew>>("lease_renew", "Send request_json to the daemon's lease.renew; returns the result as JSON text."),
    entry<&body::request<proxy::lease_release>>("lease_release", "Send request_json to the daemon's lease.release; returns the result as JSON text."),
    entry<&body::request<proxy::lease_status>>("lease_status", "Send request_json to the daemon's lease.status; returns the result as JSON text."),
    entry<&body::infer>("infer", "Generate text for prompt; returns the generated text."),
    entry<&body::request<proxy::image_generate>>("generate_image", "Generate an image from a GenerateImageRequest; returns the result as JSON text."),
    entry<&body::request<proxy::video_generate>>("generate_video", "Generate a video from a GenerateVideoRequest; returns the result as JSON text."),
    entry<&body::request<proxy::infer>>("infer_tracked_with_request", "Send a GenerateRequest as it is; returns the whole result as JSON text."),
    entry<&body::infer_tracked>("infer_tracked", "Generate for prompt with tools, messages and images; returns the whole result as JSON text."),
    entry<&body::infer_with_context>("infer_with_context", "Generate for prompt grounded in the memory context of the prompt; returns the generated text."),
    entry<&body::infer_with_context_tracked>("infer_with_context_tracked", "As infer_with_context; returns the whole result as JSON text."),
    entry<&body::tokenize>("tokenize", "The token ids of text under model's tokenizer, as JSON text."),
    entry<&body::detokenize>("detokenize", "The text of the token ids under model's tokenizer."),
    entry<&body::embed>("embed", "Embeddings of texts; returns the result as JSON text."),
    entry<&body::rerank>("rerank", "Rerank documents against query; returns the result as JSON text."),
    entry<&body::classify>("classify", "Classify text against labels; returns the result as JSON text."),
    entry<&body::search>("search", "Search the web for query; returns the results as JSON text."),
    entry<&body::web_fetch>("web_fetch", "Fetch the page at url; returns the result as JSON text."),
    entry<&body::no_args<proxy::models_list>>("list_models", "The daemon's models as JSON text."),
    entry<&body::pull_model>("pull_model", "Download a model; returns its path, or the daemon's result as JSON text."),
    entry<&body::no_args<proxy::models_list_unified>>("list_models_unified", "The models of the unified registry as JSON text."),
    entry<&body::register_model>("register_model", "Register a user model from its schema; returns the result as JSON text."),
    entry<&body::recommend>("recommend", "Models recommended for a use case on this machine, as JSON text."),
    entry<&body::setup_plan>("setup_plan", "An onboarding plan for a use case on this machine, as JSON text."),
    entry<&body::detect_upgrades>("detect_upgrades", "Available model upgrades as JSON text."),
    entry<&body::check_upgrade_nudge>("check_upgrade_nudge", "The proactive upgrade nudge, if any, as JSON text."),
    entry<&body::dismiss_upgrade>("dismiss_upgrade", "Dismiss an upgrade nudge; returns the result as JSON text."),
    entry<&body::update_prefs_get>("update_prefs_get", "The update preferences as JSON text."),
    entry<&body::update_prefs_set>("update_prefs_set", "Replace the update preferences; returns the result as JSON text."),
    entry<&body::route_model>("route_model", "The daemon's routing decision for prompt, as JSON text."),
    entry<&body::no_args<proxy::models_stats>>("model_stats", "Live model statistics as JSON text."),
    entry<&body::no_args<proxy::outcomes_scoreboard>>("outcome_scoreboard", "The outcome scoreboard as JSON text."),
};

}  // namespace

PyMethodDef* runtime_method_table() {
  return method_table<kRuntimeMethods, std::size(kRuntimeMethods)>().methods.data();
}

}  // namespace kiv::ffi_python
