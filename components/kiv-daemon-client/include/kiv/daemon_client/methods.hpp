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
// The text in Request is the wording for a params text that cannot be parsed, and the one in
// JsonText the wording for a result that cannot be rendered; the braces stand for the underlying
// error. Parsing looks at JSON syntax alone: an empty object parses and goes to the daemon, which
// has to judge whether it is a usable request, while a text cut off in the middle is refused
// before anything is sent.
inline constexpr Proxy<"rerank", Request<"invalid RerankRequest JSON: {}">, JsonText<"serialize rerank result: {}">> rerank{};
// The row is initialized with no values; what sets it apart from its neighbours is the template
// arguments of its type. Being inline, it is one object across the source files that include this
// header, so after an edit they must all be rebuilt against the same text.
inline constexpr Proxy<"search", Request<"invalid SearchRequest JSON: {}">, JsonText<"serialize search result: {}">> search{};
// The underscore is part of the daemon's method name here, whereas the one in cascade_run stands
// for a dot. An object name therefore cannot be turned back into a method name; the string in the
// template argument is the one that counts.
inline constexpr Proxy<"web_fetch", Request<"invalid FetchRequest JSON: {}">, JsonText<"serialize web_fetch result: {}">>
    web_fetch{};
// The record name in the error is only text: no C++ type called SynthesizeRequest is needed here.
// A new field in the record calls for no change to this row.
inline constexpr Proxy<"synthesize", Request<"invalid SynthesizeRequest JSON: {}">,
                       JsonText<"serialize synthesize result: {}">>
    synthesize{};
// A client connects on its first call, so on a fresh client this can fail with a connect error as
// well as with the texts given here. Catching DaemonError covers both, since ParamsError derives
// from it.
inline constexpr Proxy<"transcribe", Request<"invalid TranscribeRequest JSON: {}">,
                       JsonText<"serialize transcribe result: {}">>
    transcribe{};
// This wording says "request" where the rows above name a record and "JSON". Callers show what()
// as it is, so making the texts uniform would change what their users see.
inline constexpr Proxy<"cascade.run", Request<"invalid cascade.run request: {}">,
                       JsonText<"serialize cascade.run result: {}">>
    cascade_run{};
// The result error says "builder" and not "builder.build". The texts cannot be derived from the
// method name, which is why a row spells out its own.
inline constexpr Proxy<"builder.build", Request<"invalid builder.build request JSON: {}">,
                       JsonText<"serialize builder result: {}">>
    builder_build{};
// The request is one text, so its fields are the caller's matter. The embed row below is built
// with Object instead, and there a new member means a new argument in the row.
inline constexpr Proxy<"image.generate", Request<"invalid GenerateImageRequest JSON: {}">,
                       JsonText<"serialize image result: {}">>
    image_generate{};
// The wait has no fixed total length. Its limit is a stretch of silence, and an "infer.progress"
// notification naming this call's id starts it again, so a long generation is not cut off while
// progress keeps arriving within that stretch.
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

// Called with the client alone, as in co_await proxy::speech_prepare(client). There is no argument
// to parse, so the one error text concerns the result.
inline constexpr Proxy<"speech.prepare", NoParams, JsonText<"serialize speech.prepare result: {}">> speech_prepare{};
// Rendered takes no error text, unlike JsonText, so the row has no wording of its own for the
// result. A call that fails still throws DaemonError.
inline constexpr Proxy<"voice.prepare_diarizer", NoParams, Rendered> voice_prepare_diarizer{};
// This call and voice_prepare_diarizer may be in flight together on one client. Replies are
// matched to calls by id, so it does not matter which of the two ends first.
inline constexpr Proxy<"voice.prepare_parakeet", NoParams, Rendered> voice_prepare_parakeet{};

// ---- Models and outcomes --------------------------------------------------------------------

inline constexpr Proxy<"models.list", NoParams, JsonText<"serialize models.list result: {}">> models_list{};
// The result stays JSON text and its fields are not described here. The caller parses what it
// needs, and a field added by the daemon passes through without a change to this row.
inline constexpr Proxy<"models.stats", NoParams, JsonText<"serialize models.stats result: {}">> models_stats{};
// Only dots are replaced, so "models.list_unified" gives models_list_unified. A method named
// "models.list.unified" would give the same object name, and the two rows could not both stand in
// this namespace.
inline constexpr Proxy<"models.list_unified", NoParams, JsonText<"serialize models.list_unified result: {}">>
    models_list_unified{};
// Rows do not refer to one another, so the section a row stands in has no effect on calls; this
// one sits among the models although its method has another prefix.
inline constexpr Proxy<"outcomes.scoreboard", NoParams, JsonText<"serialize outcomes.scoreboard result: {}">>
    outcomes_scoreboard{};
// (name)
inline constexpr Proxy<"models.pull", Object<Text<"name">>, JsonText<"serialize models.pull result: {}">> models_pull{};
// (prompt, intent?) -- the intent already parsed by the caller
inline constexpr Proxy<"models.route", Object<Text<"prompt">, OptionalValue<"intent">>,
                       JsonText<"serialize models.route result: {}">>
    models_route{};
// (schema_json)
inline constexpr Proxy<"models.register", Object<JsonArg<"schema", "invalid ModelSchema JSON: {}">>,
                       JsonText<"serialize models.register result: {}">>
    models_register{};
// (use_case, tier, cloud_ok)
inline constexpr Proxy<"models.recommend", Object<Text<"use_case">, Text<"tier">, Bool<"cloud_ok">>,
                       JsonText<"serialize models.recommend result: {}">>
    models_recommend{};
// use_case and tier are both Text and stand side by side, so swapped arguments compile and go out
// under the wrong names. Called with "chat", "high" and true, the params are
// {"use_case":"chat","tier":"high","cloud_ok":true}.
inline constexpr Proxy<"models.setup_plan", Object<Text<"use_case">, Text<"tier">, Bool<"cloud_ok">>,
                       JsonText<"serialize models.setup_plan result: {}">>
    models_setup_plan{};
// The params are an object without members, not absent params. The call looks the same as for a
// NoParams row, with the client as its only argument, so the difference shows only in the shape
// and must be kept when a row is copied.
inline constexpr Proxy<"models.detect_upgrades", EmptyObject, JsonText<"serialize models.detect_upgrades result: {}">>
    models_detect_upgrades{};
// (inference_active)
inline constexpr Proxy<"models.check_upgrade_nudge", Object<Bool<"inference_active">>,
                       JsonText<"serialize models.check_upgrade_nudge result: {}">>
    models_check_upgrade_nudge{};
// (dismiss_key)
inline constexpr Proxy<"models.dismiss_upgrade", Object<Text<"dismiss_key">>,
                       JsonText<"serialize models.dismiss_upgrade result: {}">>
    models_dismiss_upgrade{};
// The setter below sends its argument as the whole params, not under a member. Neither row merges
// anything, so a caller that wants to change one preference must decide itself what to send for
// the others.
inline constexpr Proxy<"models.update_prefs_get", EmptyObject,
                       JsonText<"serialize models.update_prefs_get result: {}">>
    models_update_prefs_get{};
// (prefs_json) -- the whole params
inline constexpr Proxy<"models.update_prefs_set", Request<"invalid preferences JSON: {}">,
                       JsonText<"serialize models.update_prefs_set result: {}">>
    models_update_prefs_set{};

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
// The count is converted to 32 bits, while memory_add_fact gives a 64-bit id. Keep the two in
// variables of the matching width.
inline constexpr Proxy<"memory.fact_count", NoParams, U32Number<"memory.fact_count returned non-u64: {}">>
    memory_fact_count{};
// (query)
inline constexpr Proxy<"memory.build_context", Object<Text<"query">>, StringOrEmpty> memory_build_context{};
// (query, model_context_window?)
inline constexpr Proxy<"memory.build_context_fast", Object<Text<"query">, OptionalU32<"model_context_window">>,
                       StringOrEmpty>
    memory_build_context_fast{};
// The error text leaves out the "memory." prefix that memory_query keeps, so a search for the full
// method name does not lead from the message to this row.
inline constexpr Proxy<"memory.consolidate", NoParams, JsonText<"serialize consolidate result: {}">>
    memory_consolidate{};
// Gives one JSON text, while memory_utility_set takes numbers, the weight required and the
// exploration optional. The result cannot be handed back as it stands; the caller has to pick the
// numbers out first.
inline constexpr Proxy<"memory.utility_get", NoParams, JsonText<"serialize utility_get result: {}">>
    memory_utility_get{};
// (utility_weight, utility_exploration?)
inline constexpr Proxy<"memory.utility_set", Object<F64<"utility_weight">, OptionalF64<"utility_exploration">>,
                       JsonText<"serialize utility_set result: {}">>
    memory_utility_set{};
// (path)
inline constexpr Proxy<"memory.persist", Object<Text<"path">>, U32Number<"memory.persist returned non-numeric: {}">>
    memory_persist{};
// Takes the same single path as memory_persist and also gives a number. The path goes to the
// daemon as plain text, so a relative one is not resolved by this row. The method name in the
// error tells which of the two calls got a reply that was not a number.
inline constexpr Proxy<"memory.load", Object<Text<"path">>, U32Number<"memory.load returned non-numeric: {}">>
    memory_load{};
// (params_json)
inline constexpr PassThroughProxy<"memory.delete"> memory_delete{};
// A pass-through row has a method name and nothing else, neither a params shape nor error texts.
// The caller writes the whole params text, member names included, so a misspelt name compiles and
// is sent; an Object row fixes the names here instead.
inline constexpr PassThroughProxy<"memory.evaluate"> memory_evaluate{};
// The end of this header declares no params shape for this method, as it does for skill_ingest.
// The text the caller builds is the only place where its members are named.
inline constexpr PassThroughProxy<"memory.maintain"> memory_maintain{};
// To build these params from typed arguments, a shape can be declared at the end of the header and
// the text from write_params<Shape>(args...) handed to the row, as with SkillIngestParams. The row
// itself stays as it is.
inline constexpr PassThroughProxy<"memory.intervene"> memory_intervene{};
// Changing this to a Proxy with Request and JsonText would leave the call looking the same, but it
// would bring error texts of its own and so change what callers show on a failure.
inline constexpr PassThroughProxy<"memory.update_status"> memory_update_status{};
// Knowledge and procedural saves are separate methods. The caller chooses between them by the row
// it calls, and both take one params text, so the compiler does not notice a mix-up.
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
// Has the same params as state_keys, the tenant being the only argument. There the reply becomes a
// list of strings; here it stays one JSON text for the caller to parse.
inline constexpr Proxy<"state.snapshot", Object<Tenant<"tenant_id">>, JsonText<"serialize state.snapshot: {}">>
    state_snapshot{};
// (request_json)
inline constexpr Proxy<"lease.acquire", Request<"invalid lease.acquire request: {}">,
                       JsonText<"serialize lease.acquire result: {}">>
    lease_acquire{};
// Unlike the state rows, the lease rows have no tenant argument. Whatever the daemon needs to find
// the lease must be in the request text, because a row is a constant and remembers nothing from
// lease_acquire.
inline constexpr Proxy<"lease.renew", Request<"invalid lease.renew request: {}">,
                       JsonText<"serialize lease.renew result: {}">>
    lease_renew{};
// No C++ object here owns a lease. A caller that leaves early, through an exception or a cancelled
// wait, has to make this call itself if the lease is to be released.
inline constexpr Proxy<"lease.release", Request<"invalid lease.release request: {}">,
                       JsonText<"serialize lease.release result: {}">>
    lease_release{};
// CallInterrupted on another lease call says only that the wait ended. The request may already
// have reached the daemon, and its late reply is dropped, so the outcome has to be asked for with
// a new call.
inline constexpr Proxy<"lease.status", Request<"invalid lease.status request: {}">,
                       JsonText<"serialize lease.status result: {}">>
    lease_status{};
// (params_json)
inline constexpr PassThroughProxy<"runs.start"> runs_start{};
// The row keeps nothing from runs_start. Whatever ties the completion to its run must be put into
// this params text by the caller.
inline constexpr PassThroughProxy<"runs.complete"> runs_complete{};

// ---- Skills ---------------------------------------------------------------------------------

// (persona, url, task, max_results?)
inline constexpr Proxy<"skill.find",
                       Object<Text<"persona">, Text<"url">, Text<"task">, OptionalU32<"max_results">>,
                       JsonText<"serialize skill.find result: {}">>
    skill_find{};
// (key)
inline constexpr Proxy<"skill.meta", Object<Text<"key">>, JsonText<"serialize skill.meta result: {}">> skill_meta{};
// (key): null gives absent, a string its markdown
inline constexpr Proxy<"skill.export", Object<Text<"key">>,
                       OptionalString<"skill.export returned unexpected shape: {}">>
    skill_export{};
// (markdown): true only for {"imported": true}
inline constexpr Proxy<"skill.import", Object<Text<"markdown">>, MemberIsTrue<"imported">> skill_import{};
// (params_json)
inline constexpr PassThroughProxy<"skill.ingest"> skill_ingest{};
// (skill_name): the repaired "code", or absent
inline constexpr Proxy<"skill.repair", Object<Text<"skill_name">>, OptionalStringMember<"code">> skill_repair{};
// (skill_name, outcome)
inline constexpr Proxy<"skill.report", Object<Text<"skill_name">, Text<"outcome">>,
                       JsonText<"serialize skill.report result: {}">>
    skill_report{};
// (request_json)
inline constexpr Proxy<"skill.gate_deployment", Request<"invalid skill.gate_deployment request: {}">,
                       JsonText<"serialize skill.gate_deployment result: {}">>
    skill_gate_deployment{};
// SkillIngestParams is the shape for skill_ingest, which is a pass-through row. This method takes
// a request text of its own and has its own error wording for it.
inline constexpr Proxy<"skill.ingest_governed", Request<"invalid skill.ingest_governed request: {}">,
                       JsonText<"serialize skill.ingest_governed result: {}">>
    skill_ingest_governed{};
// Looks the same in C++ as skill_gate_deployment, one request text in and one JSON text out, so
// calling the wrong one compiles. The method name in the error texts is what tells them apart.
inline constexpr Proxy<"skill.enforce_deployment", Request<"invalid skill.enforce_deployment request: {}">,
                       JsonText<"serialize skill.enforce_deployment result: {}">>
    skill_enforce_deployment{};

// ---- Skill library, evolution and metrics ---------------------------------------------------

inline constexpr Proxy<"skills.gate", EmptyObject, JsonText<"serialize skills.gate result: {}">> skills_gate{};
// (params_json?): null when absent
inline constexpr Proxy<"skills.list", OptionalRequest<"invalid skills.list params JSON: {}">,
                       JsonText<"serialize skills.list result: {}">>
    skills_list{};
// (events_json, domain)
inline constexpr Proxy<"skills.evolve", Object<JsonArg<"events", "invalid events JSON: {}">, Text<"domain">>,
                       JsonText<"serialize skills.evolve result: {}">>
    skills_evolve{};
// (events_json)
inline constexpr Proxy<"skills.distill", Object<JsonArg<"events", "invalid events JSON: {}">>,
                       JsonText<"serialize skills.distill result: {}">>
    skills_distill{};
// (skills_json): the "ingested" count
inline constexpr Proxy<"skills.ingest_distilled", Object<JsonArg<"skills", "invalid skills JSON: {}">>,
                       CountMember<"ingested", "ingest_distilled returned unexpected shape: {}">>
    skills_ingest_distilled{};
// (skills_json, tenant?): the "ingested" count
inline constexpr Proxy<"skills.ingest_provisional",
                       Object<JsonArg<"skills", "invalid skills JSON: {}">, OptionalText<"tenant">>,
                       CountMember<"ingested", "ingest_provisional returned unexpected shape: {}">>
    skills_ingest_provisional{};
// (threshold?)
inline constexpr Proxy<"skills.domains_needing_evolution", Object<OptionalF64<"threshold">>,
                       TextList<"parse domains: {}">>
    skills_domains_needing_evolution{};
// (request_json)
inline constexpr Proxy<"evolution.plan", Request<"invalid evolution.plan request: {}">,
                       JsonText<"serialize evolution.plan result: {}">>
    evolution_plan{};
// Takes a full request and no plan object. If a run is to follow an earlier evolution_plan, the
// caller carries the details over into this text.
inline constexpr Proxy<"evolution.run", Request<"invalid evolution.run request: {}">,
                       JsonText<"serialize evolution.run result: {}">>
    evolution_run{};
// (thresholds_json?): null when absent
inline constexpr Proxy<"metrics.alerts", OptionalRequest<"invalid metrics.alerts thresholds JSON: {}">,
                       JsonText<"serialize metrics.alerts result: {}">>
    metrics_alerts{};
// NoParams leaves no place for thresholds or a filter. metrics_alerts is the row with an optional
// text, and it sends null when that is absent.
inline constexpr Proxy<"metrics.summary", NoParams, JsonText<"serialize metrics.summary result: {}">> metrics_summary{};

// ---- Sync (request_json each) ---------------------------------------------------------------

inline constexpr Proxy<"sync.status", Request<"invalid sync.status request: {}">,
                       JsonText<"serialize sync.status result: {}">>
    sync_status{};
// Each call is a request with its own id, and replies may come in any order. Where one append must
// come before another, wait for the first to end before starting the second.
inline constexpr Proxy<"sync.append", Request<"invalid sync.append request: {}">,
                       JsonText<"serialize sync.append result: {}">>
    sync_append{};
// If this fails with "rpc channel closed for sync.record_turn", the daemon may or may not have
// recorded the turn, since the connection can end after the request was handled. The next call
// reconnects, but the failed one has to be repeated by the caller if it is wanted.
inline constexpr Proxy<"sync.record_turn", Request<"invalid sync.record_turn request: {}">,
                       JsonText<"serialize sync.record_turn result: {}">>
    sync_record_turn{};
// The parsed value is not compared with a record type. A request written for sync_record_turn
// would parse here too and go out under this method, and only the daemon could refuse it.
inline constexpr Proxy<"sync.record_intent", Request<"invalid sync.record_intent request: {}">,
                       JsonText<"serialize sync.record_intent result: {}">>
    sync_record_intent{};
// One call sends one request. The row starts no loop or timer, so repeated pumping is up to the
// caller.
inline constexpr Proxy<"sync.pump", Request<"invalid sync.pump request: {}">, JsonText<"serialize sync.pump result: {}">>
    sync_pump{};
// The request text cannot be left out, and a blank text is not a JSON value. A caller with nothing
// to specify still has to pass a value such as an empty object, unlike with skills_list, whose
// text may be absent.
inline constexpr Proxy<"sync.checkpoint", Request<"invalid sync.checkpoint request: {}">,
                       JsonText<"serialize sync.checkpoint result: {}">>
    sync_checkpoint{};
// A caller that needs no details may ignore the returned text without missing a failed call,
// because failures are thrown and not reported in the result.
inline constexpr Proxy<"sync.rebase", Request<"invalid sync.rebase request: {}">,
                       JsonText<"serialize sync.rebase result: {}">>
    sync_rebase{};
// The result arrives as one text, not in pieces, so the caller must be ready to hold all of it in
// memory.
inline constexpr Proxy<"sync.transcript", Request<"invalid sync.transcript request: {}">,
                       JsonText<"serialize sync.transcript result: {}">>
    sync_transcript{};
// Reconnecting is not the same as resuming. After a lost connection the next call connects,
// authenticates and does the handshake, but that sequence does not include "sync.resume"; the
// caller makes this call when it wants it.
inline constexpr Proxy<"sync.resume", Request<"invalid sync.resume request: {}">,
                       JsonText<"serialize sync.resume result: {}">>
    sync_resume{};
// Gives JSON text and not a bool as state_exists does, so the caller has to read the answer out of
// the text before it can branch on it.
inline constexpr Proxy<"sync.fence_check", Request<"invalid sync.fence_check request: {}">,
                       JsonText<"serialize sync.fence_check result: {}">>
    sync_fence_check{};

// ---- Event log ------------------------------------------------------------------------------

inline constexpr Proxy<"events.count", NoParams, U32Number<"events.count returned non-u64: {}">> events_count{};
// (query_json)
inline constexpr Proxy<"events.query", Request<"invalid events.query JSON: {}">,
                       JsonText<"serialize events.query result: {}">>
    events_query{};
// (policy_json?): null reads the policy in force, {"policy": ...} installs one
inline constexpr Proxy<"events.retention", OptionalWrappedRequest<"policy", "invalid retention policy JSON: {}">,
                       JsonText<"serialize events.retention result: {}">>
    events_retention{};
// Both dots become underscores. Nothing as the result means that the reply's value is not handed
// on: the call ending without an exception is the only sign that the daemon accepted it.
inline constexpr Proxy<"events.chain.enable", NoParams, Nothing> events_chain_enable{};
// What the daemon found is in the returned text, and the row does not turn it into an exception. A
// caller that ignores the text learns only that the request was answered, not whether the chain
// holds.
inline constexpr Proxy<"events.chain.verify", NoParams, JsonText<"serialize events.chain.verify result: {}">>
    events_chain_verify{};
// There is no argument by which to narrow the result. events_query does take a request text, but
// it is another method with its own result.
inline constexpr Proxy<"events.cost_by_agent", NoParams, JsonText<"serialize events.cost_by_agent result: {}">>
    events_cost_by_agent{};

// ---- Tools, policies, replanning, agents and the foreman ------------------------------------

// (handle): null gives absent
inline constexpr Proxy<"tools.poll", Object<Text<"handle">>, OptionalJsonText<"serialize tools.poll result: {}">>
    tools_poll{};
// (handle)
inline constexpr Proxy<"tools.cancel", Object<Text<"handle">>,
                       BoolMember<"cancelled", "tools.cancel returned unexpected shape: {}">>
    tools_cancel{};
// (name): [{"name": name}]
inline constexpr Proxy<"tools.register", OneElementArray<Object<Text<"name">>>, Nothing> tools_register{};
// (schema_json): [the parsed schema]
inline constexpr Proxy<"tools.register", OneElementArray<Request<"invalid ToolSchema JSON: {}">>, Nothing>
    tools_register_schema{};
// The result is taken from the "policies" member and not from the reply as a whole. The error text
// is the placeholder alone, so a message from here does not name the method, and a caller that
// wants it named must add it.
inline constexpr Proxy<"policy.list", EmptyObject, MemberOrEmptyArray<"policies", "{}">> policy_list{};
// (params_json)
inline constexpr Proxy<"policy.register", Request<"invalid policy params JSON: {}">, Nothing> policy_register{};
// (name): the "removed" count, 0 when there is none
inline constexpr Proxy<"policy.unregister", Object<Text<"name">>,
                       CountMemberOrZero<"removed", "policy.unregister returned unexpected shape: {}">>
    policy_unregister{};
// (goal, repo?, max_attempts?)
inline constexpr Proxy<"foreman.plan", Object<Text<"goal">, OptionalText<"repo">, OptionalU32<"max_attempts">>,
                       JsonText<"serialize plan: {}">>
    foreman_plan{};
// (goal, repo?, adapter?, verify_command?, union_verify_command?, max_attempts?)
inline constexpr Proxy<"foreman.run",
                       Object<Text<"goal">, OptionalText<"repo">, OptionalText<"adapter">,
                              OptionalTexts<"verify_command">, OptionalTexts<"union_verify_command">,
                              OptionalU32<"max_attempts">>,
                       JsonText<"serialize run: {}">>
    foreman_run{};
// (max_replans, delay_ms, verify_before_execute, replan_on_rejected)
inline constexpr Proxy<"replan.set_config",
                       Object<U32<"max_replans">, U64<"delay_ms">, Bool<"verify_before_execute">,
                              Bool<"replan_on_rejected">>,
                       Nothing>
    replan_set_config{};
// With neither arguments nor a result value, the caller cannot learn from this row what was
// registered, only that the daemon answered without an error.
inline constexpr Proxy<"agents.register_basics", NoParams, Nothing> agents_register_basics{};

// ---- Coder sessions, projects, documents, declarative agents, discovery, meetings -----------

// (repo, intent, engine?, max_iterations?, model?, repair_invokes?, transient_retries?)
inline constexpr Proxy<"coder.start",
                       Object<Text<"repo">, Text<"intent">, OptionalText<"engine">, OptionalU32<"max_iterations">,
                              OptionalText<"model">, OptionalU32<"repair_invokes">, OptionalU32<"transient_retries">>,
                       JsonText<"serialize coder.start result: {}">>
    coder_start{};
// This client keeps no table of sessions. The caller holds the session_id and passes it as text to
// the coder rows that work on one session, and a mistyped id is found out by the daemon, not here.
inline constexpr Proxy<"coder.list", EmptyObject, JsonText<"serialize coder.list result: {}">> coder_list{};
// (session_id)
inline constexpr Proxy<"coder.get", Object<Text<"session_id">>, JsonText<"serialize coder.get result: {}">> coder_get{};
// (session_id, contract_json?)
inline constexpr Proxy<"coder.confirm_contract",
                       Object<Text<"session_id">, OptionalJsonArg<"contract", "invalid contract JSON: {}">>,
                       JsonText<"serialize coder.confirm_contract result: {}">>
    coder_confirm_contract{};
// (session_id, text)
inline constexpr Proxy<"coder.respond", Object<Text<"session_id">, Text<"text">>,
                       JsonText<"serialize coder.respond result: {}">>
    coder_respond{};
// (session_id, approve)
inline constexpr Proxy<"coder.approve_merge", Object<Text<"session_id">, Bool<"approve">>,
                       JsonText<"serialize coder.approve_merge result: {}">>
    coder_approve_merge{};
// (session_id)
inline constexpr Proxy<"coder.cancel", Object<Text<"session_id">>, JsonText<"serialize coder.cancel result: {}">>
    coder_cancel{};
// (name, kind?)
inline constexpr Proxy<"coder.projects.create", Object<Text<"name">, OptionalText<"kind">>,
                       JsonText<"serialize coder.projects.create result: {}">>
    coder_projects_create{};
// Differs from coder.list by the middle part of the method name, which the object name keeps:
// coder_projects_list against coder_list. Both are called with the client alone, so the compiler
// does not catch one used for the other.
inline constexpr Proxy<"coder.projects.list", EmptyObject, JsonText<"serialize coder.projects.list result: {}">>
    coder_projects_list{};
// (slug)
inline constexpr Proxy<"coder.projects.get", Object<Text<"slug">>, JsonText<"serialize coder.projects.get result: {}">>
    coder_projects_get{};

// Needs no arguments, while the document row below requires content_brief and output_file_path, in
// that order. Those two are both texts, so swapping them there would compile.
inline constexpr Proxy<"zembrix.capabilities", EmptyObject, JsonText<"serialize zembrix.capabilities result: {}">>
    zembrix_capabilities{};
// (content_brief, output_file_path, document_type?, title?, author?)
inline constexpr Proxy<"zembrix.m365.generate_document",
                       Object<Text<"content_brief">, Text<"output_file_path">, OptionalText<"document_type">,
                              OptionalText<"title">, OptionalText<"author">>,
                       JsonText<"serialize zembrix.m365.generate_document result: {}">>
    zembrix_m365_generate_document{};

// The rows below that work on one agent take its id as plain text. The list is returned as JSON
// text too, so the caller parses it to get at the entries.
inline constexpr Proxy<"declagents.list", EmptyObject, JsonText<"serialize declagents.list result: {}">> declagents_list{};
// (id)
inline constexpr Proxy<"declagents.get", Object<Text<"id">>, JsonText<"serialize declagents.get result: {}">>
    declagents_get{};
// (id)
inline constexpr Proxy<"declagents.remove", Object<Text<"id">>, JsonText<"serialize declagents.remove result: {}">>
    declagents_remove{};
// (id, enabled)
inline constexpr Proxy<"declagents.set_enabled", Object<Text<"id">, Bool<"enabled">>,
                       JsonText<"serialize declagents.set_enabled result: {}">>
    declagents_set_enabled{};
// (id, input) -- the input travels as a string, never parsed
inline constexpr Proxy<"declagents.invoke", Object<Text<"id">, Text<"input">>,
                       JsonText<"serialize declagents.invoke result: {}">>
    declagents_invoke{};
// (need, invoke)
inline constexpr Proxy<"declagents.route", Object<Text<"need">, Bool<"invoke">>,
                       JsonText<"serialize declagents.route result: {}">>
    declagents_route{};
// The split options of route_split and route_compose, each only when given (a convergence that
// is not finite goes in as null).
template <class... Before>
using SplitOptions = Object<Before..., OptionalU32<"max_subtasks">, OptionalText<"decomposition_mode">,
                            OptionalU32<"sad_hints">, OptionalU32<"sad_iterations">,
                            OptionalF64<"sad_convergence_jaccard">>;
// (need, invoke, max_subtasks?, decomposition_mode?, sad_hints?, sad_iterations?, sad_convergence_jaccard?)
inline constexpr Proxy<"declagents.route_split", SplitOptions<Text<"need">, Bool<"invoke">>,
                       JsonText<"serialize declagents.route_split result: {}">>
    declagents_route_split{};
// The params are an empty object, so the statistics cannot be asked for by id in the way
// declagents_get asks for one entry.
inline constexpr Proxy<"declagents.routing_stats", EmptyObject, JsonText<"serialize declagents.routing_stats result: {}">>
    declagents_routing_stats{};
// (need, limit?)
inline constexpr Proxy<"discovery.resolve", Object<Text<"need">, OptionalU32<"limit">>,
                       JsonText<"serialize discovery.resolve result: {}">>
    discovery_resolve{};
// (identifier, outcome)
inline constexpr Proxy<"discovery.report", Object<Text<"identifier">, Text<"outcome">>,
                       JsonText<"serialize discovery.report result: {}">>
    discovery_report{};
// (need, rerank, max_subtasks?, decomposition_mode?, sad_hints?, sad_iterations?,
// sad_convergence_jaccard?, candidates_per_step?)
inline constexpr Proxy<"discovery.route_compose",
                       Object<Text<"need">, Bool<"rerank">, OptionalU32<"max_subtasks">,
                              OptionalText<"decomposition_mode">, OptionalU32<"sad_hints">,
                              OptionalU32<"sad_iterations">, OptionalF64<"sad_convergence_jaccard">,
                              OptionalU32<"candidates_per_step">>,
                       JsonText<"serialize discovery.route_compose result: {}">>
    discovery_route_compose{};

// Starting takes a whole request text, while meeting_stop and meeting_get take a meeting_id. The
// rows keep no current meeting, so the caller has to hold on to the id between the calls.
inline constexpr Proxy<"meeting.start", Request<"invalid meeting.start request JSON: {}">,
                       JsonText<"serialize meeting.start result: {}">>
    meeting_start{};
// (meeting_id, summarize)
inline constexpr Proxy<"meeting.stop", Object<Text<"meeting_id">, Bool<"summarize">>,
                       JsonText<"serialize meeting.stop result: {}">>
    meeting_stop{};
// (root?)
inline constexpr Proxy<"meeting.list", Object<OptionalText<"root">>, JsonText<"serialize meeting.list result: {}">>
    meeting_list{};
// (meeting_id, root?)
inline constexpr Proxy<"meeting.get", Object<Text<"meeting_id">, OptionalText<"root">>,
                       JsonText<"serialize meeting.get result: {}">>
    meeting_get{};

// (request?) -- the channel selector; absent or blank selects all
inline constexpr Proxy<"messaging.config.get", OptionalSelector<"invalid messaging channel JSON: {}">,
                       JsonText<"serialize messaging.config.get result: {}">>
    messaging_config_get{};
// The selector is optional, so leaving it out is not refused: it addresses all channels. A caller
// that means one channel must make sure its text is not blank when it gets here.
inline constexpr Proxy<"messaging.pairing.start", OptionalSelector<"invalid messaging channel JSON: {}">,
                       JsonText<"serialize messaging.pairing.start result: {}">>
    messaging_pairing_start{};
// Starting and asking for the status are separate requests, and this row does not wait for a
// pairing to finish. A caller that wants to follow one asks again, with the same selector.
inline constexpr Proxy<"messaging.pairing.status", OptionalSelector<"invalid messaging channel JSON: {}">,
                       JsonText<"serialize messaging.pairing.status result: {}">>
    messaging_pairing_status{};
// The five selector rows share one params error text, which names no method. The message alone
// does not tell which of them was given the bad selector.
inline constexpr Proxy<"messaging.status", OptionalSelector<"invalid messaging channel JSON: {}">,
                       JsonText<"serialize messaging.status result: {}">>
    messaging_status{};
// Here too an absent or blank selector stands for all channels, so an empty input field passed on
// unchecked widens the test instead of failing it.
inline constexpr Proxy<"messaging.test_send", OptionalSelector<"invalid messaging channel JSON: {}">,
                       JsonText<"serialize messaging.test_send result: {}">>
    messaging_test_send{};
// Uses Request and not OptionalSelector: the text is the configuration request itself and is
// required. A blank text selects all in the rows above, but here it is not a JSON value and is
// refused before anything is sent.
inline constexpr Proxy<"messaging.config.set", Request<"invalid messaging.config.set JSON: {}">,
                       JsonText<"serialize messaging.config.set result: {}">>
    messaging_config_set{};

// ---- Agent-to-agent and agent-to-UI ---------------------------------------------------------

// (params_json)
inline constexpr PassThroughProxy<"a2a.start"> a2a_start{};
// Send and start are both pass-through rows, so the params text is written by the caller and has
// no error wording of its own here.
inline constexpr PassThroughProxy<"a2a.send"> a2a_send{};
// Has no argument to name a target, and gives back JSON text where a row such as tools_register
// gives nothing, so the daemon's answer can be looked at.
inline constexpr Proxy<"a2a.stop", NoParams, JsonText<"serialize a2a.stop result: {}">> a2a_stop{};
// The text shows the state at the time of the reply. A stop or start made from another thread
// meanwhile is not reflected in it.
inline constexpr Proxy<"a2a.status", NoParams, JsonText<"serialize a2a.status result: {}">> a2a_status{};
// The digit stays as it is and only the dot changes. The prefixes a2a and a2ui differ by little,
// but they belong to different daemon methods.
inline constexpr Proxy<"a2ui.capabilities", NoParams, JsonText<"serialize a2ui.capabilities result: {}">>
    a2ui_capabilities{};
// Takes no arguments, while a2ui_get needs a surface_id. The caller keeps the ids it works with,
// since the rows store none.
inline constexpr Proxy<"a2ui.surfaces", NoParams, JsonText<"serialize a2ui.surfaces result: {}">> a2ui_surfaces{};
// There is no surface_id to pass, so the caller cannot limit this to one surface; what was done
// can be learned only from the returned text.
inline constexpr Proxy<"a2ui.reap", NoParams, JsonText<"serialize a2ui.reap result: {}">> a2ui_reap{};
// (envelope_json)
inline constexpr Proxy<"a2ui.apply", Request<"invalid A2UI envelope: {}">, JsonText<"serialize a2ui.apply result: {}">>
    a2ui_apply{};
// (payload_json)
inline constexpr Proxy<"a2ui.ingest", Request<"invalid A2UI payload: {}">,
                       JsonText<"serialize a2ui.ingest result: {}">>
    a2ui_ingest{};
// (surface_id)
inline constexpr Proxy<"a2ui.get", Object<Text<"surface_id">>, JsonText<"serialize a2ui.get result: {}">> a2ui_get{};
// (action_json)
inline constexpr Proxy<"a2ui.action", Request<"invalid A2UI action JSON: {}">,
                       JsonText<"serialize a2ui.action result: {}">>
    a2ui_action{};

// ---- Params texts written by the callers of request and pass-through rows -------------------
// write_params<Shape>(args...) gives the text to hand to the row.

// For skill_ingest: (name, code, platform, persona, url_pattern, task_keywords, description,
// supersedes?); the supersedes argument travels as "supersedes_skill".
using SkillIngestParams =
    Object<Text<"name">, Text<"code">, Text<"platform">, Text<"persona">, Text<"url_pattern">, Texts<"task_keywords">,
           Text<"description">, OptionalText<"supersedes_skill">>;
// For skills_list: (domain), the empty domain included; no domain sends no params text.
using SkillsListParams = Object<Text<"domain">>;
// For policy_register: (name, rule, target?, key?, pattern?, value_json?). A value_json that is
// not one JSON value is refused with ParamsError holding the reader's text alone, before
// anything is sent: a policy never goes out with a value other than the one given.
using PolicyRegisterParams = Object<Text<"name">, Text<"rule">, OptionalText<"target">, OptionalText<"key">,
                                    OptionalText<"pattern">, OptionalJsonArg<"value", "{}">>;

}  // namespace kiv::daemon_client::proxy
