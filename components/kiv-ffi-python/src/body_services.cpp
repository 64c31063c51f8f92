// Declarative agent, discovery, coder, project, document, meeting, workflow-building and speech
// methods of KivRuntime, each over its daemon row (kiv/daemon_client/methods.hpp).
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

using kiv::json::optional_text;

// An option text trimmed of white space; absent when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = base::utf8::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// ---- coder sessions and projects -------------------------------------------------------------

Output coder_start(Self self, Text<"repo"> repo, Text<"intent"> intent, KeywordOnly<OptionalText<"engine">> engine,
                   KeywordOnly<OptionalU32<"max_iterations">> max_iterations, KeywordOnly<OptionalText<"model">> model,
                   KeywordOnly<OptionalU32<"repair_invokes">> repair_invokes,
                   KeywordOnly<OptionalU32<"transient_retries">> transient_retries) {
  // The engine and model go out trimmed, and not at all when blank.
  return daemon::run<proxy::coder_start>(self, std::move(*repo), std::move(*intent), trimmed(*engine), *max_iterations,
                                         trimmed(*model), *repair_invokes, *transient_retries);
}

Output coder_confirm_contract(Self self, Text<"session_id"> session_id, OptionalText<"contract_json"> contract_json) {
  return daemon::run<proxy::coder_confirm_contract>(self, std::move(*session_id), std::move(*contract_json));
}

Output coder_get(Self self, Text<"session_id"> session_id) {
  return daemon::run<proxy::coder_get>(self, std::move(*session_id));
}

Output coder_respond(Self self, Text<"session_id"> session_id, Text<"text"> text) {
  return daemon::run<proxy::coder_respond>(self, std::move(*session_id), std::move(*text));
}

Output coder_approve_merge(Self self, Text<"session_id"> session_id, Bool<"approve"> approve) {
  return daemon::run<proxy::coder_approve_merge>(self, std::move(*session_id), *approve);
}

Output coder_cancel(Self self, Text<"session_id"> session_id) {
  return daemon::run<proxy::coder_cancel>(self, std::move(*session_id));
}

Output project_create(Self self, Text<"name"> name, OptionalText<"kind"> kind) {
  return daemon::run<proxy::coder_projects_create>(self, std::move(*name), std::move(*kind));
}

Output project_get(Self self, Text<"slug"> slug) {
  return daemon::run<proxy::coder_projects_get>(self, std::move(*slug));
}

// ---- hosted workspace documents ----------------------------------------------------------------

Output zembrix_m365_generate_document(Self self, Text<"content_brief"> content_brief,
                                      Path<"output_file_path"> output_file_path,
                                      OptionalText<"document_type"> document_type, OptionalText<"title"> title,
                                      OptionalText<"author"> author) {
  return daemon::run<proxy::zembrix_m365_generate_document>(self, std::move(*content_brief), std::move(*output_file_path),
                                                            std::move(*document_type), std::move(*title),
                                                            std::move(*author));
}

// ---- declarative agents and discovery --------------------------------------------------------

Output declagent_get(Self self, Text<"id"> id) { return daemon::run<proxy::declagents_get>(self, std::move(*id)); }

Output declagent_remove(Self self, Text<"id"> id) {
  return daemon::run<proxy::declagents_remove>(self, std::move(*id));
}

Output declagent_set_enabled(Self self, Text<"id"> id, Bool<"enabled"> enabled) {
  return daemon::run<proxy::declagents_set_enabled>(self, std::move(*id), *enabled);
}

// The input travels as a string, never parsed.
Output declagent_invoke(Self self, Text<"id"> id, Text<"input"> input) {
  return daemon::run<proxy::declagents_invoke>(self, std::move(*id), std::move(*input));
}

Output declagent_route(Self self, Text<"need"> need, Bool<"invoke"> invoke) {
  return daemon::run<proxy::declagents_route>(self, std::move(*need), *invoke);
}

Output declagent_route_split(Self self, Text<"need"> need, Bool<"invoke"> invoke,
                             OptionalU32<"max_subtasks"> max_subtasks,
                             OptionalText<"decomposition_mode"> decomposition_mode, OptionalU32<"sad_hints"> sad_hints,
                             OptionalU32<"sad_iterations"> sad_iterations,
                             OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard) {
  return daemon::run<proxy::declagents_route_split>(self, std::move(*need), *invoke, *max_subtasks,
                                                    std::move(*decomposition_mode), *sad_hints, *sad_iterations,
                                                    *sad_convergence_jaccard);
}

Output discovery_resolve(Self self, Text<"need"> need, OptionalU32<"limit"> limit) {
  return daemon::run<proxy::discovery_resolve>(self, std::move(*need), *limit);
}

Output discovery_report(Self self, Text<"identifier"> identifier, Text<"outcome"> outcome) {
  return daemon::run<proxy::discovery_report>(self, std::move(*identifier), std::move(*outcome));
}

Output discovery_route_compose(Self self, Text<"need"> need, OptionalU32<"max_subtasks"> max_subtasks,
                               OptionalText<"decomposition_mode"> decomposition_mode,
                               OptionalU32<"sad_hints"> sad_hints, OptionalU32<"sad_iterations"> sad_iterations,
                               OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard,
                               OptionalU32<"candidates_per_step"> candidates_per_step, BoolOr<"rerank", false> rerank) {
  return daemon::run<proxy::discovery_route_compose>(self, std::move(*need), *rerank, *max_subtasks,
                                                     std::move(*decomposition_mode), *sad_hints, *sad_iterations,
                                                     *sad_convergence_jaccard, *candidates_per_step);
}

// ---- meetings --------------------------------------------------------------------------------

Output stop_meeting(Self self, Text<"meeting_id"> meeting_id, BoolOr<"summarize", true> summarize) {
  return daemon::run<proxy::meeting_stop>(self, std::move(*meeting_id), *summarize);
}

Output list_meetings(Self self, OptionalPath<"root_override"> root_override) {
  return daemon::run<proxy::meeting_list>(self, std::move(*root_override));
}

Output get_meeting(Self self, Text<"meeting_id"> meeting_id, OptionalPath<"root_override"> root_override) {
  return daemon::run<proxy::meeting_get>(self, std::move(*meeting_id), std::move(*root_override));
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
