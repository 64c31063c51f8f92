// Messaging, declarative agent, discovery, coder, project, document, meeting, workflow-building
// and speech methods of KivRuntime. Methods without a row of their own build their params here
// and send them through the shared daemon call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bodies.hpp"
#include "daemon_bodies.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/member.hpp"

namespace kiv::ffi_python::body {
namespace {

using kiv::json::Value;

// Sets `key` when the argument is given.
template <class T>
void put(Value& object, const char* key, std::optional<T> value) {
  if (value) object.set(key, Value(std::move(*value)));
}

using kiv::json::optional_text;

// A channel selector: absent or blank gives {}, else the parsed value.
Value channel_params(const std::optional<std::string>& request_json) {
  if (!request_json || daemon::blank(*request_json)) return Value::object();
  return daemon::parse(*request_json, "invalid messaging channel JSON: {}", PyErrorKind::value_error);
}

Output messaging(Self self, const char* method, const std::optional<std::string>& request_json) {
  Value params = channel_params(request_json);
  return daemon::call_json(self, method, std::move(params));
}

// The split options of route_split and route_compose, each only when given.
void put_split_options(Value& params, std::optional<std::uint32_t> max_subtasks,
                       std::optional<std::string> decomposition_mode, std::optional<std::uint32_t> sad_hints,
                       std::optional<std::uint32_t> sad_iterations, std::optional<double> sad_convergence_jaccard) {
  put(params, "max_subtasks", max_subtasks);
  put(params, "decomposition_mode", std::move(decomposition_mode));
  put(params, "sad_hints", sad_hints);
  put(params, "sad_iterations", sad_iterations);
  put(params, "sad_convergence_jaccard", sad_convergence_jaccard);  // not finite: null
}

// An option text trimmed of white space; absent when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = base::utf8::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Value session(std::string session_id) { return Value::object({{"session_id", Value(std::move(session_id))}}); }

}  // namespace

// ---- messaging channels ----------------------------------------------------------------------

Output messaging_config_get(Self self, OptionalText<"request_json"> request_json) {
  return messaging(self, "messaging.config.get", *request_json);
}

Output messaging_config_set(Self self, Text<"request_json"> request_json) {
  return daemon::call_json(self, "messaging.config.set",
                           daemon::parse(*request_json, "invalid messaging.config.set JSON: {}"));
}

Output messaging_pairing_start(Self self, OptionalText<"request_json"> request_json) {
  return messaging(self, "messaging.pairing.start", *request_json);
}

Output messaging_pairing_status(Self self, OptionalText<"request_json"> request_json) {
  return messaging(self, "messaging.pairing.status", *request_json);
}

Output messaging_status(Self self, OptionalText<"request_json"> request_json) {
  return messaging(self, "messaging.status", *request_json);
}

Output messaging_test_send(Self self, OptionalText<"request_json"> request_json) {
  return messaging(self, "messaging.test_send", *request_json);
}

// ---- coder sessions and projects -------------------------------------------------------------

Output coder_start(Self self, Text<"repo"> repo, Text<"intent"> intent, KeywordOnly<OptionalText<"engine">> engine,
                   KeywordOnly<OptionalU32<"max_iterations">> max_iterations, KeywordOnly<OptionalText<"model">> model,
                   KeywordOnly<OptionalU32<"repair_invokes">> repair_invokes,
                   KeywordOnly<OptionalU32<"transient_retries">> transient_retries) {
  Value params = Value::object();
  params.set("repo", Value(std::move(*repo)));
  params.set("intent", Value(std::move(*intent)));
  put(params, "engine", trimmed(*engine));
  put(params, "max_iterations", *max_iterations);
  put(params, "model", trimmed(*model));
  put(params, "repair_invokes", *repair_invokes);
  put(params, "transient_retries", *transient_retries);
  return daemon::call_json(self, "coder.start", std::move(params));
}

Output coder_confirm_contract(Self self, Text<"session_id"> session_id, OptionalText<"contract_json"> contract_json) {
  Value params = session(std::move(*session_id));
  if (*contract_json) params.set("contract", daemon::parse(**contract_json, "invalid contract JSON: {}"));
  return daemon::call_json(self, "coder.confirm_contract", std::move(params));
}

Output coder_list(Self self) { return daemon::call_json(self, "coder.list", Value::object()); }

Output coder_get(Self self, Text<"session_id"> session_id) {
  return daemon::call_json(self, "coder.get", session(std::move(*session_id)));
}

Output coder_respond(Self self, Text<"session_id"> session_id, Text<"text"> text) {
  Value params = session(std::move(*session_id));
  params.set("text", Value(std::move(*text)));
  return daemon::call_json(self, "coder.respond", std::move(params));
}

Output coder_approve_merge(Self self, Text<"session_id"> session_id, Bool<"approve"> approve) {
  Value params = session(std::move(*session_id));
  params.set("approve", Value(*approve));
  return daemon::call_json(self, "coder.approve_merge", std::move(params));
}

Output coder_cancel(Self self, Text<"session_id"> session_id) {
  return daemon::call_json(self, "coder.cancel", session(std::move(*session_id)));
}

Output project_create(Self self, Text<"name"> name, OptionalText<"kind"> kind) {
  Value params = Value::object({{"name", Value(std::move(*name))}});
  put(params, "kind", std::move(*kind));
  return daemon::call_json(self, "coder.projects.create", std::move(params));
}

Output project_list(Self self) { return daemon::call_json(self, "coder.projects.list", Value::object()); }

Output project_get(Self self, Text<"slug"> slug) {
  return daemon::call_json(self, "coder.projects.get", Value::object({{"slug", Value(std::move(*slug))}}));
}

// ---- hosted workspace documents ----------------------------------------------------------------

Output zembrix_capabilities(Self self) { return daemon::call_json(self, "zembrix.capabilities", Value::object()); }

Output zembrix_m365_generate_document(Self self, Text<"content_brief"> content_brief,
                                      Path<"output_file_path"> output_file_path,
                                      OptionalText<"document_type"> document_type, OptionalText<"title"> title,
                                      OptionalText<"author"> author) {
  Value params = Value::object();
  params.set("content_brief", Value(std::move(*content_brief)));
  params.set("output_file_path", Value(std::move(*output_file_path)));
  put(params, "document_type", std::move(*document_type));
  put(params, "title", std::move(*title));
  put(params, "author", std::move(*author));
  return daemon::call_json(self, "zembrix.m365.generate_document", std::move(params));
}

// ---- declarative agents and discovery --------------------------------------------------------

Output declagent_list(Self self) { return daemon::call_json(self, "declagents.list", Value::object()); }

Output declagent_get(Self self, Text<"id"> id) {
  return daemon::call_json(self, "declagents.get", Value::object({{"id", Value(std::move(*id))}}));
}

Output declagent_remove(Self self, Text<"id"> id) {
  return daemon::call_json(self, "declagents.remove", Value::object({{"id", Value(std::move(*id))}}));
}

Output declagent_set_enabled(Self self, Text<"id"> id, Bool<"enabled"> enabled) {
  return daemon::call_json(self, "declagents.set_enabled",
                           Value::object({{"id", Value(std::move(*id))}, {"enabled", Value(*enabled)}}));
}

// The input travels as a string, never parsed.
Output declagent_invoke(Self self, Text<"id"> id, Text<"input"> input) {
  return daemon::call_json(self, "declagents.invoke",
                           Value::object({{"id", Value(std::move(*id))}, {"input", Value(std::move(*input))}}));
}

Output declagent_route(Self self, Text<"need"> need, Bool<"invoke"> invoke) {
  return daemon::call_json(self, "declagents.route",
                           Value::object({{"need", Value(std::move(*need))}, {"invoke", Value(*invoke)}}));
}

Output declagent_route_split(Self self, Text<"need"> need, Bool<"invoke"> invoke,
                             OptionalU32<"max_subtasks"> max_subtasks,
                             OptionalText<"decomposition_mode"> decomposition_mode, OptionalU32<"sad_hints"> sad_hints,
                             OptionalU32<"sad_iterations"> sad_iterations,
                             OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard) {
  Value params = Value::object({{"need", Value(std::move(*need))}, {"invoke", Value(*invoke)}});
  put_split_options(params, *max_subtasks, std::move(*decomposition_mode), *sad_hints, *sad_iterations,
                    *sad_convergence_jaccard);
  return daemon::call_json(self, "declagents.route_split", std::move(params));
}

Output declagent_routing_stats(Self self) {
  return daemon::call_json(self, "declagents.routing_stats", Value::object());
}

Output discovery_resolve(Self self, Text<"need"> need, OptionalU32<"limit"> limit) {
  Value params = Value::object({{"need", Value(std::move(*need))}});
  put(params, "limit", *limit);
  return daemon::call_json(self, "discovery.resolve", std::move(params));
}

Output discovery_report(Self self, Text<"identifier"> identifier, Text<"outcome"> outcome) {
  return daemon::call_json(
      self, "discovery.report",
      Value::object({{"identifier", Value(std::move(*identifier))}, {"outcome", Value(std::move(*outcome))}}));
}

Output discovery_route_compose(Self self, Text<"need"> need, OptionalU32<"max_subtasks"> max_subtasks,
                               OptionalText<"decomposition_mode"> decomposition_mode,
                               OptionalU32<"sad_hints"> sad_hints, OptionalU32<"sad_iterations"> sad_iterations,
                               OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard,
                               OptionalU32<"candidates_per_step"> candidates_per_step, BoolOr<"rerank", false> rerank) {
  Value params = Value::object({{"need", Value(std::move(*need))}, {"rerank", Value(*rerank)}});
  put_split_options(params, *max_subtasks, std::move(*decomposition_mode), *sad_hints, *sad_iterations,
                    *sad_convergence_jaccard);
  put(params, "candidates_per_step", *candidates_per_step);
  return daemon::call_json(self, "discovery.route_compose", std::move(params));
}

// ---- meetings --------------------------------------------------------------------------------

Output start_meeting(Self self, Text<"request_json"> request_json) {
  return daemon::call_json(self, "meeting.start",
                           daemon::parse(*request_json, "invalid meeting.start request JSON: {}"));
}

Output stop_meeting(Self self, Text<"meeting_id"> meeting_id, BoolOr<"summarize", true> summarize) {
  return daemon::call_json(
      self, "meeting.stop",
      Value::object({{"meeting_id", Value(std::move(*meeting_id))}, {"summarize", Value(*summarize)}}));
}

Output list_meetings(Self self, OptionalPath<"root_override"> root_override) {
  Value params = Value::object();
  put(params, "root", std::move(*root_override));
  return daemon::call_json(self, "meeting.list", std::move(params));
}

Output get_meeting(Self self, Text<"meeting_id"> meeting_id, OptionalPath<"root_override"> root_override) {
  Value params = Value::object({{"meeting_id", Value(std::move(*meeting_id))}});
  put(params, "root", std::move(*root_override));
  return daemon::call_json(self, "meeting.get", std::move(params));
}

// ---- speech ------------------------------------------------------------------------------------

Output synthesize(Self self, Text<"text"> text, OptionalText<"model"> model, OptionalText<"voice"> voice,
                  OptionalText<"language"> language, OptionalF64<"speed"> speed, OptionalPath<"output_path"> output_path,
                  OptionalText<"format"> format, OptionalPath<"reference_audio_path"> reference_audio_path,
                  OptionalText<"reference_text"> reference_text, OptionalText<"voice_instruction"> voice_instruction) {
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
}

Output transcribe(Self self, Path<"audio_path"> audio_path, OptionalText<"model"> model,
                  OptionalText<"language"> language, OptionalText<"prompt"> prompt,
                  OptionalBool<"timestamps"> timestamps) {
  Value request = Value::object();
  request.set("audio_path", Value(std::move(*audio_path)));
  request.set("model", optional_text(std::move(*model)));
  request.set("language", optional_text(std::move(*language)));
  request.set("prompt", optional_text(std::move(*prompt)));
  request.set("timestamps", Value(timestamps->value_or(false)));
  return daemon::run<proxy::transcribe>(self, kiv::json::to_string(request));
}

// The speech runtime's root path when the daemon answers a string, else "".
Output prepare_speech_runtime(Self self) {
  Value result = daemon::parse(daemon::call_row<proxy::speech_prepare>(self), "{}");
  return result.is_string() ? result.as_string() : std::string();
}

}  // namespace kiv::ffi_python::body
