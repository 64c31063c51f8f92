// The daemon's methods, one proxy row each (the shape is in proxy.hpp): method name, params
// shape, result conversion. A row's object is named after its method with every dot replaced by
// an underscore, and is called with the client and the arguments of its params shape:
//
//   std::uint64_t id = co_await proxy::memory_add_fact(client, subject, body, kind, confidence);
//
// Request records of the inference service (generate, search, fetch, speech, image and video
// requests) travel as JSON text: the caller writes its record and the proxy sends the parsed
// value unchanged, so this client needs none of their types.
//
// Thread safety: the rows are constants; see proxy.hpp.
#pragma once

#include "kiv/daemon_client/proxy.hpp"

namespace kiv::daemon_client::proxy {

// ---- Inference, media and speech ------------------------------------------------------------

inline constexpr Proxy<"infer", Request<"invalid GenerateRequest JSON: {}">, JsonText<"serialize infer result: {}">> infer{};
inline constexpr Proxy<"rerank", Request<"invalid RerankRequest JSON: {}">, JsonText<"serialize rerank result: {}">> rerank{};
inline constexpr Proxy<"search", Request<"invalid SearchRequest JSON: {}">, JsonText<"serialize search result: {}">> search{};
inline constexpr Proxy<"web_fetch", Request<"invalid FetchRequest JSON: {}">, JsonText<"serialize web_fetch result: {}">>
    web_fetch{};
inline constexpr Proxy<"synthesize", Request<"invalid SynthesizeRequest JSON: {}">,
                       JsonText<"serialize synthesize result: {}">>
    synthesize{};
inline constexpr Proxy<"transcribe", Request<"invalid TranscribeRequest JSON: {}">,
                       JsonText<"serialize transcribe result: {}">>
    transcribe{};
inline constexpr Proxy<"cascade.run", Request<"invalid cascade.run request: {}">,
                       JsonText<"serialize cascade.run result: {}">>
    cascade_run{};
inline constexpr Proxy<"builder.build", Request<"invalid builder.build request JSON: {}">,
                       JsonText<"serialize builder result: {}">>
    builder_build{};
inline constexpr Proxy<"image.generate", Request<"invalid GenerateImageRequest JSON: {}">,
                       JsonText<"serialize image result: {}">>
    image_generate{};
inline constexpr Proxy<"video.generate", Request<"invalid GenerateVideoRequest JSON: {}">,
                       JsonText<"serialize video result: {}">>
    video_generate{};

// (texts_json, model?)
inline constexpr Proxy<"embed", Object<JsonArg<"texts", "invalid texts JSON: {}">, OptionalText<"model">>,
                       JsonText<"serialize embed result: {}">>
    embed{};
// (text, labels_json, model?)
inline constexpr Proxy<"classify",
                       Object<Text<"text">, JsonArg<"labels", "invalid labels JSON: {}">, OptionalText<"model">>,
                       JsonText<"serialize classify result: {}">>
    classify{};
// (model, text)
inline constexpr Proxy<"tokenize", Object<Text<"model">, Text<"text">>, JsonText<"serialize tokenize result: {}">>
    tokenize{};
// (model, tokens)
inline constexpr Proxy<"detokenize", Object<Text<"model">, U32List<"tokens">>,
                       JsonText<"serialize detokenize result: {}">>
    detokenize{};
// (params_json)
inline constexpr PassThroughProxy<"verify"> verify{};

inline constexpr Proxy<"speech.prepare", NoParams, JsonText<"serialize speech.prepare result: {}">> speech_prepare{};
inline constexpr Proxy<"voice.prepare_diarizer", NoParams, Rendered> voice_prepare_diarizer{};
inline constexpr Proxy<"voice.prepare_parakeet", NoParams, Rendered> voice_prepare_parakeet{};

// ---- Models and outcomes --------------------------------------------------------------------

inline constexpr Proxy<"models.list", NoParams, JsonText<"serialize models.list result: {}">> models_list{};
inline constexpr Proxy<"models.stats", NoParams, JsonText<"serialize models.stats result: {}">> models_stats{};
inline constexpr Proxy<"models.list_unified", NoParams, JsonText<"serialize models.list_unified result: {}">>
    models_list_unified{};
inline constexpr Proxy<"outcomes.scoreboard", NoParams, JsonText<"serialize outcomes.scoreboard result: {}">>
    outcomes_scoreboard{};
// (name)
inline constexpr Proxy<"models.pull", Object<Text<"name">>, JsonText<"serialize models.pull result: {}">> models_pull{};
// (prompt, intent?) -- the intent already parsed by the caller
inline constexpr Proxy<"models.route", Object<Text<"prompt">, OptionalValue<"intent">>,
                       JsonText<"serialize models.route result: {}">>
    models_route{};

// ---- Memory ---------------------------------------------------------------------------------

// (subject, body, kind?, confidence?)
inline constexpr Proxy<"memory.add_fact",
                       Object<Text<"subject">, Text<"body">, OptionalText<"kind">, OptionalF64<"confidence">>,
                       U64Number<"memory.add_fact returned non-u64: {}">>
    memory_add_fact{};
// (query, k?)
inline constexpr Proxy<"memory.query", Object<Text<"query">, OptionalU32<"k">>,
                       JsonText<"serialize memory.query result: {}">>
    memory_query{};
inline constexpr Proxy<"memory.fact_count", NoParams, U32Number<"memory.fact_count returned non-u64: {}">>
    memory_fact_count{};
// (query)
inline constexpr Proxy<"memory.build_context", Object<Text<"query">>, StringOrEmpty> memory_build_context{};
// (query, model_context_window?)
inline constexpr Proxy<"memory.build_context_fast", Object<Text<"query">, OptionalU32<"model_context_window">>,
                       StringOrEmpty>
    memory_build_context_fast{};
inline constexpr Proxy<"memory.consolidate", NoParams, JsonText<"serialize consolidate result: {}">>
    memory_consolidate{};
inline constexpr Proxy<"memory.utility_get", NoParams, JsonText<"serialize utility_get result: {}">>
    memory_utility_get{};
// (utility_weight, utility_exploration?)
inline constexpr Proxy<"memory.utility_set", Object<F64<"utility_weight">, OptionalF64<"utility_exploration">>,
                       JsonText<"serialize utility_set result: {}">>
    memory_utility_set{};
// (path)
inline constexpr Proxy<"memory.persist", Object<Text<"path">>, U32Number<"memory.persist returned non-numeric: {}">>
    memory_persist{};
inline constexpr Proxy<"memory.load", Object<Text<"path">>, U32Number<"memory.load returned non-numeric: {}">>
    memory_load{};
// (params_json)
inline constexpr PassThroughProxy<"memory.delete"> memory_delete{};
inline constexpr PassThroughProxy<"memory.evaluate"> memory_evaluate{};
inline constexpr PassThroughProxy<"memory.maintain"> memory_maintain{};
inline constexpr PassThroughProxy<"memory.intervene"> memory_intervene{};
inline constexpr PassThroughProxy<"memory.update_status"> memory_update_status{};
inline constexpr PassThroughProxy<"memory.save_knowledge"> memory_save_knowledge{};
inline constexpr PassThroughProxy<"memory.save_procedural"> memory_save_procedural{};

// ---- State, leases and runs -----------------------------------------------------------------

// (key, tenant?)
inline constexpr Proxy<"state.get", Object<Text<"key">, Tenant<"tenant_id">>, Rendered> state_get{};
// (key, value_json, tenant?)
inline constexpr Proxy<"state.set",
                       Object<Text<"key">, JsonArg<"value", "invalid value JSON for state.set: {}">, Tenant<"tenant_id">>,
                       Nothing>
    state_set{};
// (key, tenant?)
inline constexpr Proxy<"state.exists", Object<Text<"key">, Tenant<"tenant_id">>, IsTrue> state_exists{};
// (tenant?)
inline constexpr Proxy<"state.keys", Object<Tenant<"tenant_id">>, TextList<"parse state.keys: {}">> state_keys{};
inline constexpr Proxy<"state.snapshot", Object<Tenant<"tenant_id">>, JsonText<"serialize state.snapshot: {}">>
    state_snapshot{};
// (request_json)
inline constexpr Proxy<"lease.acquire", Request<"invalid lease.acquire request: {}">,
                       JsonText<"serialize lease.acquire result: {}">>
    lease_acquire{};
inline constexpr Proxy<"lease.renew", Request<"invalid lease.renew request: {}">,
                       JsonText<"serialize lease.renew result: {}">>
    lease_renew{};
inline constexpr Proxy<"lease.release", Request<"invalid lease.release request: {}">,
                       JsonText<"serialize lease.release result: {}">>
    lease_release{};
inline constexpr Proxy<"lease.status", Request<"invalid lease.status request: {}">,
                       JsonText<"serialize lease.status result: {}">>
    lease_status{};
// (params_json)
inline constexpr PassThroughProxy<"runs.start"> runs_start{};
inline constexpr PassThroughProxy<"runs.complete"> runs_complete{};

}  // namespace kiv::daemon_client::proxy
