// Every method proxy against the fake daemon (testing/fake_daemon.py): the exact frame each one
// sends, the conversion of a scripted result, the message for a result of the wrong shape, and
// arguments refused before anything is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "env_support.hpp"
#include "fake_daemon_process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/daemon_client/methods.hpp"
#include "kiv/json/value.hpp"

namespace kiv::daemon_client {
namespace proxy_test {

using json::Value;
using testing::FakeDaemon;
using testing::ScopedEnv;
using testing::TempHome;
namespace p = proxy;

// Drives the proxies from one table. A row holds a bound call, the params text it should send, a
// scripted reply and the expected outcome as text; the fixture keeps one connected client and one
// daemon for the rows, and the main test compares whole frames character by character. Rows marked
// as refused run on a new client instead, to show that a bad argument opens no connection.
// Separate tests cover the helpers that write params and calls that fail. Since the daemon counts
// frames and connections over its whole life, checks compare with counts taken just before a call.
// kNaN stands in for a number that JSON cannot express.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stands for an optional argument that is not given. It differs from an empty string, which some
// proxies send and others treat as not given; the rows below fix which.
const std::nullopt_t absent = std::nullopt;

// The JSON reader's text for `text`, as the parse messages carry it.
std::string reader_error(std::string_view text) {
  // Parsing is done for its exception only. Building expected messages from the reader itself
  // keeps its wording out of the table.
  try {
    json::parse(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  // Reached only if a row's bad text is in fact valid JSON. The expected message then ends in
  // "(parsed)", which makes the mistake in the row easy to spot.
  return "(parsed)";
}

// A proxy's success value as comparable text.
std::string render(const std::string& text) { return text; }
// The prefix records which overload ran, so a proxy that changes its return type between 32 and 64
// bits fails even when the digits are the same.
std::string render(std::uint32_t n) { return "u32 " + std::to_string(n); }
std::string render(std::uint64_t n) { return "u64 " + std::to_string(n); }
std::string render(bool b) { return b ? "true" : "false"; }
// "some " followed by nothing is an empty string, which must stay distinct from "absent".
std::string render(const std::optional<std::string>& text) { return text ? "some " + *text : "absent"; }
// Written as a JSON array, so that order, duplicates and quoting can be compared as text.
std::string render(const std::vector<std::string>& texts) {
  json::Array items(texts.begin(), texts.end());
  return "list " + json::to_string(Value(std::move(items)));
}

// Runs one proxy call to its end on the calling thread: the rendered value, "done" for a proxy
// without a value, or "error: " and the failure text.
using Invoke = std::function<std::string(base::AsyncRuntime&, const DaemonClient&)>;

// Binds a proxy to its arguments for a later run. The arguments are copied into the closure and
// passed as copies held there, so one Invoke can run more than once; the proxy is held by
// reference and must outlive it.
template <class Proxy, class... Args>
Invoke call(const Proxy& proxy, Args... args) {
  return [&proxy, args...](base::AsyncRuntime& runtime, const DaemonClient& client) -> std::string {
    try {
      // A proxy without a value cannot be rendered, so its completion is reported as "done".
      if constexpr (std::is_void_v<typename Proxy::Value>) {
        runtime.block_on(proxy(client, args...));
        return "done";
      } else {
        return render(runtime.block_on(proxy(client, args...)));
      }
    } catch (const DaemonError& e) {
      return std::string("error: ") + e.what();
    }
  };
}

// One call and all that is expected of it. method is used both to script the daemon's answer and
// to build the expected frame, so it must be the wire name and not the name of the proxy function.
struct Case {
  std::string method;  // the daemon method on the frame
  Invoke run;
  std::string params;  // the exact params text sent; "-" when nothing may be sent
  std::string result;  // the scripted result, raw JSON text as the daemon writes it
  std::string expected;
};

// A lone minus is not valid JSON, so it can never be mistaken for the params text of a real row.
const std::string kNothingSent = "-";

std::vector<Case> cases() {
  std::vector<Case> c;
  // Adds a row for an argument that does not parse. bad_text must be the same text that was bound
  // into the call, as the end of the expected message is produced by parsing it again. The "null"
  // result is a filler, since such a row scripts no reply.
  auto refused = [&](std::string method, Invoke run, std::string message, std::string_view bad_text) {
    c.push_back({std::move(method), std::move(run), kNothingSent, "null", "error: " + message + reader_error(bad_text)});
  };

  // ---- Inference, media and speech: whole requests sent as parsed, results re-written ----
  c.push_back({"infer", call(p::infer, "{}"), "{}", R"({"text": "hi", "model": "m"})", R"({"model":"m","text":"hi"})"});
  // The request text is parsed and written again, so keys are sorted and the trailing space goes,
  // but a field that is null stays. A null result is a success and comes back as the text "null".
  c.push_back({"infer", call(p::infer, R"({"prompt":"p","params":{"max_tokens":4096},"intent":null} )"),
               R"({"intent":null,"params":{"max_tokens":4096},"prompt":"p"})", "null", "null"});
  // Empty text is not valid JSON and is refused, not sent as null or {}.
  refused("infer", call(p::infer, ""), "invalid GenerateRequest JSON: ", "");
  c.push_back({"rerank", call(p::rerank, R"({"query":"q","documents":["a"],"top_n":null})"),
               R"({"documents":["a"],"query":"q","top_n":null})", "[0.5]", "[0.5]"});
  refused("rerank", call(p::rerank, "{"), "invalid RerankRequest JSON: ", "{");
  // An array passes, and further down so does the number 42: the argument must be JSON, but its
  // kind is left for the daemon to judge.
  c.push_back({"search", call(p::search, "[1, 2]\n"), "[1,2]", R"({"results": []})", R"({"results":[]})"});
  // A second value after the first is refused, so the argument must be exactly one JSON value.
  refused("search", call(p::search, "1 2"), "invalid SearchRequest JSON: ", "1 2");
  c.push_back({"web_fetch", call(p::web_fetch, R"({"url":"https://x"})"), R"({"url":"https://x"})", "{}", "{}"});
  refused("web_fetch", call(p::web_fetch, "x"), "invalid FetchRequest JSON: ", "x");
  c.push_back({"synthesize", call(p::synthesize, R"({"text":"t","voice":null})"), R"({"text":"t","voice":null})",
               R"({"path":"/a.wav"})", R"({"path":"/a.wav"})"});
  refused("synthesize", call(p::synthesize, ""), "invalid SynthesizeRequest JSON: ", "");
  c.push_back({"transcribe", call(p::transcribe, R"({"audio_path":"/a","timestamps":false})"),
               R"({"audio_path":"/a","timestamps":false})", R"({"text":"hello"})", R"({"text":"hello"})"});
  refused("transcribe", call(p::transcribe, ""), "invalid TranscribeRequest JSON: ", "");
  c.push_back({"cascade.run", call(p::cascade_run, "42"), "42", R"({"run":{}})", R"({"run":{}})"});
  refused("cascade.run", call(p::cascade_run, "[1,"), "invalid cascade.run request: ", "[1,");
  c.push_back({"builder.build", call(p::builder_build, R"({"goal":"g"})"), R"({"goal":"g"})", R"({"valid":true})",
               R"({"valid":true})"});
  refused("builder.build", call(p::builder_build, ""), "invalid builder.build request JSON: ", "");
  c.push_back({"image.generate", call(p::image_generate, R"({"prompt":"cat"})"), R"({"prompt":"cat"})",
               R"({"images":[]})", R"({"images":[]})"});
  refused("image.generate", call(p::image_generate, ""), "invalid GenerateImageRequest JSON: ", "");
  // The text "null" is valid JSON and is sent, while "nul" is refused before sending.
  c.push_back({"video.generate", call(p::video_generate, "null"), "null", R"({"video":"v"})", R"({"video":"v"})"});
  refused("video.generate", call(p::video_generate, "nul"), "invalid GenerateVideoRequest JSON: ", "nul");

  // Only the list is JSON here; the proxy wraps it as "texts". With no model given, the key is
  // left out.
  c.push_back({"embed", call(p::embed, R"(["a","b"])", absent), R"({"texts":["a","b"]})", "[[0.5]]", "[[0.5]]"});
  // An empty model is still a given one and is sent as "".
  c.push_back({"embed", call(p::embed, "[]", std::string()), R"({"model":"","texts":[]})", "[]", "[]"});
  refused("embed", call(p::embed, "[", "m"), "invalid texts JSON: ", "[");
  // The text and the model are plain strings, and only the labels argument is parsed, so only it
  // can be refused.
  c.push_back({"classify", call(p::classify, "t", R"(["x","y"])", "m"), R"({"labels":["x","y"],"model":"m","text":"t"})",
               R"({"label": "x"})", R"({"label":"x"})"});
  c.push_back({"classify", call(p::classify, "", "[]", absent), R"({"labels":[],"text":""})", "{}", "{}"});
  refused("classify", call(p::classify, "t", "x", absent), "invalid labels JSON: ", "x");
  c.push_back({"tokenize", call(p::tokenize, "m", "hello"), R"({"model":"m","text":"hello"})", R"({"tokens":[1,2]})",
               R"({"tokens":[1,2]})"});
  c.push_back({"detokenize", call(p::detokenize, "m", std::vector<std::uint32_t>{}), R"({"model":"m","tokens":[]})",
               R"({"text":""})", R"({"text":""})"});
  // 4294967295 is the largest 32-bit token and must be sent as that number, not as -1.
  c.push_back({"detokenize", call(p::detokenize, "m", std::vector<std::uint32_t>{7, 4294967295u}),
               R"({"model":"m","tokens":[7,4294967295]})", R"({"text":"hi"})", R"({"text":"hi"})"});
  c.push_back({"verify", call(p::verify, R"({"proposal": {"actions": []}})"), R"({"proposal":{"actions":[]}})",
               R"({"valid": true, "issues": []})", R"({"issues":[],"valid":true})"});
  refused("verify", call(p::verify, ""), "invalid verify params JSON: ", "");
  // A call without arguments sends null params. The string result keeps its quotes, because the
  // proxy returns JSON text and not the decoded string.
  c.push_back({"speech.prepare", call(p::speech_prepare), "null", R"("/opt/speech")", R"("/opt/speech")"});
  c.push_back({"voice.prepare_diarizer", call(p::voice_prepare_diarizer), "null", R"({"ready": true})",
               R"({"ready":true})"});
  c.push_back({"voice.prepare_parakeet", call(p::voice_prepare_parakeet), "null", "null", "null"});

  // ---- Models and outcomes ----
  c.push_back({"models.list", call(p::models_list), "null", R"([{"id":"a"}])", R"([{"id":"a"}])"});
  c.push_back({"models.stats", call(p::models_stats), "null", "{}", "{}"});
  c.push_back({"models.list_unified", call(p::models_list_unified), "null", "[]", "[]"});
  c.push_back({"outcomes.scoreboard", call(p::outcomes_scoreboard), "null", "null", "null"});
  // An empty name is sent as it is; the proxy makes no check of its own on plain string arguments.
  c.push_back({"models.pull", call(p::models_pull, ""), R"({"name":""})", R"({"path":"/m"})", R"({"path":"/m"})"});
  c.push_back({"models.route", call(p::models_route, "p", absent), R"({"prompt":"p"})", R"({"model":"m"})",
               R"({"model":"m"})"});
  // The intent is passed on as given, so a key such as "zz" survives and only the key order
  // changes.
  c.push_back({"models.route", call(p::models_route, "p", Value::object({{"zz", 1}, {"exclude_models", Value::array({"r"})}})),
               R"({"intent":{"exclude_models":["r"],"zz":1},"prompt":"p"})", "{}", "{}"});

  // ---- Memory ----
  c.push_back({"memory.add_fact", call(p::memory_add_fact, "s", "b", absent, absent), R"({"body":"b","subject":"s"})",
               "4294967301", "u64 4294967301"});
  // NaN has no JSON form and is sent as null, whereas an absent confidence in the row above drops
  // the key. An empty kind is kept as "".
  c.push_back({"memory.add_fact", call(p::memory_add_fact, "s", "b", std::string(), kNaN),
               R"({"body":"b","confidence":null,"kind":"","subject":"s"})", "7", "u64 7"});
  // 3.0 is a whole number but not written as an integer, so it is refused. The message keeps the
  // "3.0" spelling.
  c.push_back({"memory.add_fact", call(p::memory_add_fact, "", "", "k", 0.5),
               R"({"body":"","confidence":0.5,"kind":"k","subject":""})", "3.0",
               "error: memory.add_fact returned non-u64: 3.0"});
  c.push_back({"memory.add_fact", call(p::memory_add_fact, "s", "b", absent, absent), R"({"body":"b","subject":"s"})",
               "-1", "error: memory.add_fact returned non-u64: -1"});
  // 0 is a real limit and is sent; the absent one in the next row drops the key.
  c.push_back({"memory.query", call(p::memory_query, "q", 0u), R"({"k":0,"query":"q"})", R"([{"b": 1, "a": 2}])",
               R"([{"a":2,"b":1}])"});
  c.push_back({"memory.query", call(p::memory_query, "q", absent), R"({"query":"q"})", "[]", "[]"});
  c.push_back({"memory.fact_count", call(p::memory_fact_count), "null", "12", "u32 12"});
  // The largest value that fits the 32-bit result. The loop below has 4294967296, one more, which
  // must be an error and not wrap to 0.
  c.push_back({"memory.fact_count", call(p::memory_fact_count), "null", "4294967295", "u32 4294967295"});
  // Wrong results, as the daemon writes them and as the message shows them.
  for (auto [wrong, shown] : {std::pair{"12.0", "12.0"}, {"-1", "-1"}, {R"("12")", R"("12")"}, {"null", "null"},
                              {"1e2", "100.0"}, {"4294967296", "4294967296"}}) {
    // The message shows the parsed value written again and not the daemon's raw text, which is why
    // 1e2 appears as 100.0.
    c.push_back({"memory.fact_count", call(p::memory_fact_count), "null", wrong,
                 std::string("error: memory.fact_count returned non-u64: ") + shown});
  }
  // A long wrong result is shown by its start and length.
  c.push_back({"memory.fact_count", call(p::memory_fact_count), "null", "\"" + std::string(5000, 'w') + "\"",
               "error: memory.fact_count returned non-u64: \"" + std::string(199, 'w') + " (first 200 of 5002 bytes)"});
  // The result is the decoded string, so the escape \n in the reply becomes a real line break and
  // there are no quotes.
  c.push_back({"memory.build_context", call(p::memory_build_context, "q"), R"({"query":"q"})", R"("line\nnext")",
               "line\nnext"});
  // A reply that is not a string gives empty text and no error, so a caller cannot tell it from an
  // empty context.
  for (const char* other : {"null", R"({"a":1})", "5"}) {
    c.push_back({"memory.build_context", call(p::memory_build_context, "q"), R"({"query":"q"})", other, ""});
  }
  c.push_back({"memory.build_context_fast", call(p::memory_build_context_fast, "q", 8192u),
               R"({"model_context_window":8192,"query":"q"})", R"("ctx")", "ctx"});
  c.push_back({"memory.build_context_fast", call(p::memory_build_context_fast, "q", absent), R"({"query":"q"})", "[]",
               ""});
  c.push_back({"memory.consolidate", call(p::memory_consolidate), "null", R"({"merged":2})", R"({"merged":2})"});
  c.push_back({"memory.utility_get", call(p::memory_utility_get), "null", R"({"utility_weight":0.3})",
               R"({"utility_weight":0.3})"});
  c.push_back({"memory.utility_set", call(p::memory_utility_set, 0.5, absent), R"({"utility_weight":0.5})", "{}", "{}"});
  // The same rule for NaN as in memory.add_fact: the key stays, with null as its value.
  c.push_back({"memory.utility_set", call(p::memory_utility_set, kNaN, 0.25),
               R"({"utility_exploration":0.25,"utility_weight":null})", "{}", "{}"});
  c.push_back({"memory.persist", call(p::memory_persist, "/m"), R"({"path":"/m"})", "3", "u32 3"});
  // 4294967301 is 2^32 + 5. Cut to 32 bits it would look like a plausible 5, so it has to be an
  // error.
  c.push_back({"memory.persist", call(p::memory_persist, "/m"), R"({"path":"/m"})", "4294967301",
               "error: memory.persist returned non-numeric: 4294967301"});
  // Zero loaded facts is a success, and so is sending an empty path.
  c.push_back({"memory.load", call(p::memory_load, ""), R"({"path":""})", "0", "u32 0"});
  c.push_back({"memory.load", call(p::memory_load, "/m"), R"({"path":"/m"})", "4294967301",
               "error: memory.load returned non-numeric: 4294967301"});
  // The offending reply is shown in full, as compact JSON.
  c.push_back({"memory.load", call(p::memory_load, "/m"), R"({"path":"/m"})", R"({"n":1})",
               R"(error: memory.load returned non-numeric: {"n":1})"});
  c.push_back({"memory.delete", call(p::memory_delete, R"({"id": "f1"})"), R"({"id":"f1"})", R"({"deleted": 1})",
               R"({"deleted":1})"});
  refused("memory.delete", call(p::memory_delete, ""), "invalid memory.delete params JSON: ", "");
  // These pass-through calls accept any JSON value, here an array, and below an object and a
  // number.
  c.push_back({"memory.evaluate", call(p::memory_evaluate, "[]"), "[]", "{}", "{}"});
  c.push_back({"memory.maintain", call(p::memory_maintain, "{}"), "{}", "null", "null"});
  c.push_back({"memory.intervene", call(p::memory_intervene, "1"), "1", "true", "true"});
  c.push_back({"memory.update_status", call(p::memory_update_status, R"({"s":"x"})"), R"({"s":"x"})", "{}", "{}"});
  c.push_back({"memory.save_knowledge", call(p::memory_save_knowledge, "{}"), "{}", "{}", "{}"});
  c.push_back({"memory.save_procedural", call(p::memory_save_procedural, "{}"), "{}", "{}", "{}"});

  // ---- State, leases and runs ----
  c.push_back({"state.get", call(p::state_get, "k", std::string()), R"({"key":"k"})", R"({"b": 1, "a": null})",
               R"({"a":null,"b":1})"});
  // An empty key is sent, but the empty tenant in the row above is left out of the frame, as if
  // none had been given.
  c.push_back({"state.get", call(p::state_get, "", "t1"), R"({"key":"","tenant_id":"t1"})", "null", "null"});
  // The value argument is JSON text, so "42\n" is sent as the number 42 and not as a string. The
  // reply is ignored.
  c.push_back({"state.set", call(p::state_set, "k", "42\n", absent), R"({"key":"k","value":42})", "null", "done"});
  // A reply of any shape counts as done; only a failed call is an error.
  c.push_back({"state.set", call(p::state_set, "k", "[1]", "t"), R"({"key":"k","tenant_id":"t","value":[1]})",
               R"({"any":"thing"})", "done"});
  refused("state.set", call(p::state_set, "k", "42 43", absent), "invalid value JSON for state.set: ", "42 43");
  // Only the JSON value true gives true. The loop below shows that other replies, even "true" in
  // quotes or 1, are read as false and not reported as errors.
  c.push_back({"state.exists", call(p::state_exists, "k", absent), R"({"key":"k"})", "true", "true"});
  for (const char* other : {"false", R"("true")", "1", "null", R"({"exists":true})"}) {
    c.push_back({"state.exists", call(p::state_exists, "k", ""), R"({"key":"k"})", other, "false"});
  }
  // With no tenant the params are an empty object here, while calls that take no arguments, such
  // as memory.fact_count, send null.
  c.push_back({"state.keys", call(p::state_keys, absent), "{}", "[]", "list []"});
  // Order and duplicates are kept as the daemon sent them.
  c.push_back({"state.keys", call(p::state_keys, "t"), R"({"tenant_id":"t"})", R"(["b","a","b"])",
               R"(list ["b","a","b"])"});
  // A null reply is an error, not an empty list.
  c.push_back({"state.keys", call(p::state_keys, absent), "{}", "null",
               "error: parse state.keys: invalid type: unit value, expected a sequence"});
  // One element of the wrong type fails the whole list; the good "a" before it is not returned.
  c.push_back({"state.keys", call(p::state_keys, absent), "{}", R"(["a",1])",
               "error: parse state.keys: invalid type: integer `1`, expected a string"});
  c.push_back({"state.keys", call(p::state_keys, absent), "{}", R"({"a":"b"})",
               "error: parse state.keys: invalid type: map, expected a sequence"});
  // An empty tenant is dropped here too, so the params come out as {}.
  c.push_back({"state.snapshot", call(p::state_snapshot, std::string()), "{}", R"({"k": 1})", R"({"k":1})"});
  c.push_back({"lease.acquire", call(p::lease_acquire, "[]"), "[]", R"({"epoch":1})", R"({"epoch":1})"});
  refused("lease.acquire", call(p::lease_acquire, ""), "invalid lease.acquire request: ", "");
  c.push_back({"lease.renew", call(p::lease_renew, R"({"agent":"a"})"), R"({"agent":"a"})", "{}", "{}"});
  refused("lease.renew", call(p::lease_renew, "{} x"), "invalid lease.renew request: ", "{} x");
  c.push_back({"lease.release", call(p::lease_release, "{}"), "{}", "true", "true"});
  refused("lease.release", call(p::lease_release, ""), "invalid lease.release request: ", "");
  c.push_back({"lease.status", call(p::lease_status, "{}"), "{}", "null", "null"});
  // The object itself is complete, but the bracket after it makes the text invalid, so nothing is
  // sent.
  refused("lease.status", call(p::lease_status, R"({"a":1}])"), "invalid lease.status request: ", R"({"a":1}])");
  c.push_back({"runs.start", call(p::runs_start, R"({"intent":"i"})"), R"({"intent":"i"})",
               R"({"run_id":"r1","agent_id":"a"})", R"({"agent_id":"a","run_id":"r1"})"});
  refused("runs.start", call(p::runs_start, ""), "invalid runs.start params JSON: ", "");
  c.push_back({"runs.complete", call(p::runs_complete, R"({"run_id":"r1","outcome":{}})"),
               R"({"outcome":{},"run_id":"r1"})", R"({"ok":true,"run_id":"r1"})", R"({"ok":true,"run_id":"r1"})"});

  // ---- Skills ----
  c.push_back({"skill.find", call(p::skill_find, "dev", "https://x", "t", absent), R"({"persona":"dev","task":"t","url":"https://x"})",
               "[]", "[]"});
  // Empty strings and a limit of 0 are sent as given; only the absent limit of the row above is
  // left out.
  c.push_back({"skill.find", call(p::skill_find, "", "", "", 0u), R"({"max_results":0,"persona":"","task":"","url":""})",
               "null", "null"});
  c.push_back({"skill.meta", call(p::skill_meta, "k"), R"({"key":"k"})", "null", "null"});
  // null means there is no such export and gives no value. The rows below separate that from an
  // empty string, which is a value, and from an object, which is an error.
  c.push_back({"skill.export", call(p::skill_export, "k"), R"({"key":"k"})", "null", "absent"});
  c.push_back({"skill.export", call(p::skill_export, "k"), R"({"key":"k"})", R"("# Skill\n")", "some # Skill\n"});
  c.push_back({"skill.export", call(p::skill_export, "k"), R"({"key":"k"})", R"("")", "some "});
  c.push_back({"skill.export", call(p::skill_export, "k"), R"({"key":"k"})", R"({"md": "x"})",
               R"(error: skill.export returned unexpected shape: {"md":"x"})"});
  // The proxy reads one field out of the reply, and as with state.exists only a real true counts.
  // A bare true without the object, as in the loop below, gives false.
  c.push_back({"skill.import", call(p::skill_import, "# md"), R"({"markdown":"# md"})", R"({"imported":true})", "true"});
  for (const char* other : {R"({"imported":1})", R"({"imported":"true"})", R"({"imported":false})", "{}", "true", "null"}) {
    c.push_back({"skill.import", call(p::skill_import, "# md"), R"({"markdown":"# md"})", other, "false"});
  }
  c.push_back({"skill.ingest", call(p::skill_ingest, R"({"name":"n"})"), R"({"name":"n"})", "7", "7"});
  refused("skill.ingest", call(p::skill_ingest, "{"), "invalid skill.ingest params JSON: ", "{");
  // Takes the code out of the reply. An empty code is still a value, as the next row shows.
  c.push_back({"skill.repair", call(p::skill_repair, "s"), R"({"skill_name":"s"})", R"({"code":"fixed"})",
               "some fixed"});
  c.push_back({"skill.repair", call(p::skill_repair, "s"), R"({"skill_name":"s"})", R"({"code":""})", "some "});
  // A null, missing or misplaced code means there is nothing to apply and is not an error; the
  // bare string "code" is not taken for the code itself.
  for (const char* other : {"null", R"({"code":null})", "{}", R"("code")"}) {
    c.push_back({"skill.repair", call(p::skill_repair, "s"), R"({"skill_name":"s"})", other, "absent"});
  }
  c.push_back({"skill.report", call(p::skill_report, "s", "success"), R"({"outcome":"success","skill_name":"s"})",
               R"({"ok":true})", R"({"ok":true})"});
  c.push_back({"skill.gate_deployment", call(p::skill_gate_deployment, R"({"skill_name":"s"})"), R"({"skill_name":"s"})",
               R"({"outcome":"allow"})", R"({"outcome":"allow"})"});
  refused("skill.gate_deployment", call(p::skill_gate_deployment, ""), "invalid skill.gate_deployment request: ", "");
  c.push_back({"skill.ingest_governed", call(p::skill_ingest_governed, "[]"), "[]", R"({"ingested":true})",
               R"({"ingested":true})"});
  refused("skill.ingest_governed", call(p::skill_ingest_governed, ""), "invalid skill.ingest_governed request: ", "");
  c.push_back({"skill.enforce_deployment", call(p::skill_enforce_deployment, "{}"), "{}", "{}", "{}"});
  refused("skill.enforce_deployment", call(p::skill_enforce_deployment, ""), "invalid skill.enforce_deployment request: ",
          "");

  // ---- Skill library, evolution and metrics ----
  c.push_back({"skills.gate", call(p::skills_gate), "{}", R"({"promoted":[],"rejected":[]})",
               R"({"promoted":[],"rejected":[]})"});
  // Without params the call sends null, not {}. The argument is a whole JSON text here, so an
  // empty one is refused further down and not treated as absent.
  c.push_back({"skills.list", call(p::skills_list, absent), "null", "[]", "[]"});
  c.push_back({"skills.list", call(p::skills_list, "[]"), "[]", "[]", "[]"});
  // write_params builds the argument text from typed values, and it keeps an empty domain as "".
  c.push_back({"skills.list", call(p::skills_list, p::write_params<p::SkillsListParams>("")), R"({"domain":""})", "[]",
               "[]"});
  refused("skills.list", call(p::skills_list, ""), "invalid skills.list params JSON: ", "");
  // The event list is parsed and wrapped together with the domain, so its error speaks of events
  // and not of the whole request.
  c.push_back({"skills.evolve", call(p::skills_evolve, R"([{"e":1}])", "web"), R"({"domain":"web","events":[{"e":1}]})",
               "{}", "{}"});
  refused("skills.evolve", call(p::skills_evolve, "", "web"), "invalid events JSON: ", "");
  c.push_back({"skills.distill", call(p::skills_distill, "[]"), R"({"events":[]})", "[]", "[]"});
  refused("skills.distill", call(p::skills_distill, "]"), "invalid events JSON: ", "]");
  // The caller gets the number in "ingested" and not the reply object.
  c.push_back({"skills.ingest_distilled", call(p::skills_ingest_distilled, "[]"), R"({"skills":[]})",
               R"({"ingested":3})", "u32 3"});
  c.push_back({"skills.ingest_distilled", call(p::skills_ingest_distilled, "[]"), R"({"skills":[]})",
               R"({"ingested":0})", "u32 0"});
  // The field must be an integer that fits 32 bits: 3.0, -1 and 4294967296 fail, as do a missing
  // field and a bare 3. No default of 0 is used, so a malformed reply cannot pass for "nothing
  // ingested".
  for (const char* wrong : {R"({"ingested":3.0})", R"({"ingested":-1})", "{}", "3", R"({"ingested":4294967296})"}) {
    c.push_back({"skills.ingest_distilled", call(p::skills_ingest_distilled, "[]"), R"({"skills":[]})", wrong,
                 std::string("error: ingest_distilled returned unexpected shape: ") + wrong});
  }
  refused("skills.ingest_distilled", call(p::skills_ingest_distilled, ""), "invalid skills JSON: ", "");
  c.push_back({"skills.ingest_provisional", call(p::skills_ingest_provisional, "[1]", absent), R"({"skills":[1]})",
               R"({"ingested":1})", "u32 1"});
  // An empty tenant is sent as "" here, unlike in the state calls, where it is dropped.
  c.push_back({"skills.ingest_provisional", call(p::skills_ingest_provisional, "[1]", ""), R"({"skills":[1],"tenant":""})",
               R"({"ingested":"1"})", R"(error: ingest_provisional returned unexpected shape: {"ingested":"1"})"});
  refused("skills.ingest_provisional", call(p::skills_ingest_provisional, "", "t"), "invalid skills JSON: ", "");
  c.push_back({"skills.domains_needing_evolution", call(p::skills_domains_needing_evolution, absent), "{}",
               R"(["a","b"])", R"(list ["a","b"])"});
  c.push_back({"skills.domains_needing_evolution", call(p::skills_domains_needing_evolution, 0.5),
               R"({"threshold":0.5})", "[]", "list []"});
  // Covers two things at once: the NaN threshold goes out as null, and a number among the names
  // fails the whole list.
  c.push_back({"skills.domains_needing_evolution", call(p::skills_domains_needing_evolution, kNaN),
               R"({"threshold":null})", R"(["a",1])",
               "error: parse domains: invalid type: integer `1`, expected a string"});
  c.push_back({"skills.domains_needing_evolution", call(p::skills_domains_needing_evolution, absent), "{}", "null",
               "error: parse domains: invalid type: unit value, expected a sequence"});
  c.push_back({"evolution.plan", call(p::evolution_plan, "{}"), "{}", R"({"spent":0})", R"({"spent":0})"});
  refused("evolution.plan", call(p::evolution_plan, ""), "invalid evolution.plan request: ", "");
  c.push_back({"evolution.run", call(p::evolution_run, R"({"dry_run":true})"), R"({"dry_run":true})", "{}", "{}"});
  refused("evolution.run", call(p::evolution_run, ""), "invalid evolution.run request: ", "");
  // No thresholds means null params; given ones are sent as the params themselves, without a
  // wrapping key.
  c.push_back({"metrics.alerts", call(p::metrics_alerts, absent), "null", R"({"alerts":[]})", R"({"alerts":[]})"});
  c.push_back({"metrics.alerts", call(p::metrics_alerts, "{}"), "{}", "{}", "{}"});
  refused("metrics.alerts", call(p::metrics_alerts, "x"), "invalid metrics.alerts thresholds JSON: ", "x");
  c.push_back({"metrics.summary", call(p::metrics_summary), "null", R"({"calls":1})", R"({"calls":1})"});

  // ---- Sync ----
  struct SyncRow {
    // Rows for calls that share one shape: good sends {} and returns the reply as sorted JSON, bad
    // is the same proxy with empty text.
    const char* method;
    Invoke good;
    Invoke bad;
  } sync_rows[] = {
      {"sync.status", call(p::sync_status, "{}"), call(p::sync_status, "")},
      {"sync.append", call(p::sync_append, "{}"), call(p::sync_append, "")},
      {"sync.record_turn", call(p::sync_record_turn, "{}"), call(p::sync_record_turn, "")},
      {"sync.record_intent", call(p::sync_record_intent, "{}"), call(p::sync_record_intent, "")},
      {"sync.pump", call(p::sync_pump, "{}"), call(p::sync_pump, "")},
      {"sync.checkpoint", call(p::sync_checkpoint, "{}"), call(p::sync_checkpoint, "")},
      {"sync.rebase", call(p::sync_rebase, "{}"), call(p::sync_rebase, "")},
      {"sync.transcript", call(p::sync_transcript, "{}"), call(p::sync_transcript, "")},
      {"sync.resume", call(p::sync_resume, "{}"), call(p::sync_resume, "")},
      {"sync.fence_check", call(p::sync_fence_check, "{}"), call(p::sync_fence_check, "")},
  };
  for (const SyncRow& row : sync_rows) {
    c.push_back({row.method, row.good, "{}", R"({"z": 1, "a": [true]})", R"({"a":[true],"z":1})"});
    // The error prefix is built from the method name, so a call that follows another wording does
    // not belong in this table.
    refused(row.method, row.bad, std::string("invalid ") + row.method + " request: ", "");
  }
  c.push_back({"sync.pump", call(p::sync_pump, "[1, 2]\n"), "[1,2]", "null", "null"});
  refused("sync.pump", call(p::sync_pump, "{} {}"), "invalid sync.pump request: ", "{} {}");

  // ---- Event log ----
  c.push_back({"events.count", call(p::events_count), "null", "0", "u32 0"});
  // The same 32-bit rule as for memory.fact_count. 4294967301 would turn into 5 if it were cut
  // down.
  for (auto [wrong, shown] : {std::pair{"3.0", "3.0"}, {"-1", "-1"}, {R"("3")", R"("3")"}, {"null", "null"},
                              {"[]", "[]"}, {"4294967301", "4294967301"}}) {
    c.push_back({"events.count", call(p::events_count), "null", wrong,
                 std::string("error: events.count returned non-u64: ") + shown});
  }
  c.push_back({"events.query", call(p::events_query, "[1]"), "[1]", R"({"count":0,"events":[]})",
               R"({"count":0,"events":[]})"});
  refused("events.query", call(p::events_query, ""), "invalid events.query JSON: ", "");
  c.push_back({"events.retention", call(p::events_retention, absent), "null", R"({"max_events":10})",
               R"({"max_events":10})"});
  // The text "null" is a policy that was given, so it is sent as {"policy":null}. An absent
  // policy, in the row above, sends null params without the key.
  c.push_back({"events.retention", call(p::events_retention, "null"), R"({"policy":null})", "{}", "{}"});
  c.push_back({"events.retention", call(p::events_retention, R"({"max_events":5})"), R"({"policy":{"max_events":5}})",
               "{}", "{}"});
  refused("events.retention", call(p::events_retention, ""), "invalid retention policy JSON: ", "");
  // The content of the reply is ignored, as the null reply in the next row shows.
  c.push_back({"events.chain.enable", call(p::events_chain_enable), "null", R"({"any":1})", "done"});
  c.push_back({"events.chain.enable", call(p::events_chain_enable), "null", "null", "done"});
  c.push_back({"events.chain.verify", call(p::events_chain_verify), "null", R"({"verified":4})", R"({"verified":4})"});
  c.push_back({"events.cost_by_agent", call(p::events_cost_by_agent), "null", "[]", "[]"});

  // ---- Tools, policies, replanning, agents and the foreman ----
  c.push_back({"tools.poll", call(p::tools_poll, "h1"), R"({"handle":"h1"})", "null", "absent"});
  // Only null means that there is nothing yet; false is a value and must be returned.
  c.push_back({"tools.poll", call(p::tools_poll, "h1"), R"({"handle":"h1"})", "false", "some false"});
  c.push_back({"tools.poll", call(p::tools_poll, "h1"), R"({"handle":"h1"})", R"({"status": "running", "chunks": []})",
               R"(some {"chunks":[],"status":"running"})"});
  c.push_back({"tools.cancel", call(p::tools_cancel, "h1"), R"({"handle":"h1"})", R"({"cancelled":true})", "true"});
  c.push_back({"tools.cancel", call(p::tools_cancel, "h1"), R"({"handle":"h1"})", R"({"cancelled":false})", "false"});
  // Cancelling is strict where state.exists is lenient: a reply without a real boolean is an
  // error, so false always means that the daemon said so.
  for (const char* wrong : {R"({"cancelled":"true"})", "{}", "null", "true"}) {
    c.push_back({"tools.cancel", call(p::tools_cancel, "h1"), R"({"handle":"h1"})", wrong,
                 std::string("error: tools.cancel returned unexpected shape: ") + wrong});
  }
  c.push_back({"tools.register", call(p::tools_register, "grep"), R"([{"name":"grep"}])", "null", "done"});
  // The daemon takes a list of tools, so the single schema is wrapped in an array. Registering by
  // name, above, sends a list with just {"name": ...}.
  c.push_back({"tools.register", call(p::tools_register_schema, R"({"name":"grep","idempotent":true})"),
               R"([{"idempotent":true,"name":"grep"}])", R"({"registered":1})", "done"});
  c.push_back({"tools.register", call(p::tools_register_schema, "7"), "[7]", "{}", "done"});
  refused("tools.register", call(p::tools_register_schema, ""), "invalid ToolSchema JSON: ", "");
  c.push_back({"policy.list", call(p::policy_list), "{}", R"({"policies":[{"name":"p"}]})", R"([{"name":"p"}])"});
  // A "policies" field that is there but null is returned as null. Only a missing field, or a
  // reply that is not an object, gives the empty list of the next two rows.
  c.push_back({"policy.list", call(p::policy_list), "{}", R"({"policies":null})", "null"});
  c.push_back({"policy.list", call(p::policy_list), "{}", R"({"other":1})", "[]"});
  c.push_back({"policy.list", call(p::policy_list), "{}", "[1]", "[]"});
  c.push_back({"policy.register", call(p::policy_register, R"({"name":"p","rule":"deny_tool"})"),
               R"({"name":"p","rule":"deny_tool"})", R"({"ok":true})", "done"});
  refused("policy.register", call(p::policy_register, ""), "invalid policy params JSON: ", "");
  c.push_back({"policy.unregister", call(p::policy_unregister, "p"), R"({"name":"p"})", R"({"removed":2})", "u32 2"});
  // Replies without a usable count are read as 0 removed, and not as errors.
  for (const char* other : {R"({"removed":-1})", R"({"removed":2.5})", R"({"removed":"2"})", "{}", "null"}) {
    c.push_back({"policy.unregister", call(p::policy_unregister, "p"), R"({"name":"p"})", other, "u32 0"});
  }
  // The exception to that rule: 4294967296 is a valid count that does not fit 32 bits. Reporting
  // it as 0 would hide a removal, so it is an error.
  c.push_back({"policy.unregister", call(p::policy_unregister, "p"), R"({"name":"p"})", R"({"removed":4294967296})",
               R"(error: policy.unregister returned unexpected shape: {"removed":4294967296})"});
  c.push_back({"foreman.plan", call(p::foreman_plan, "g", absent, absent), R"({"goal":"g"})", R"({"plan":[]})",
               R"({"plan":[]})"});
  // The same call with both optional values given; compare the row above, where they leave no
  // trace in the params.
  c.push_back({"foreman.plan", call(p::foreman_plan, "g", "/r", 3u), R"({"goal":"g","max_attempts":3,"repo":"/r"})",
               "null", "null"});
  c.push_back({"foreman.run", call(p::foreman_run, "g", absent, absent, absent, absent, absent), R"({"goal":"g"})",
               R"({"ran":false})", R"({"ran":false})"});
  // Empty and absent differ for each optional argument: the empty repo goes out as "" and the
  // empty command list as [], while the absent ones above drop their keys.
  c.push_back({"foreman.run",
               call(p::foreman_run, "g", std::string(), "codex", std::vector<std::string>{},
                    std::vector<std::string>{"make", "test"}, 2u),
               R"({"adapter":"codex","goal":"g","max_attempts":2,"repo":"","union_verify_command":["make","test"],"verify_command":[]})",
               "{}", "{}"});
  // The delay is the largest 64-bit value and must arrive with all its digits. A detour through a
  // signed number or a double would change it.
  c.push_back({"replan.set_config", call(p::replan_set_config, 3u, std::uint64_t{18446744073709551615u}, true, false),
               R"({"delay_ms":18446744073709551615,"max_replans":3,"replan_on_rejected":false,"verify_before_execute":true})",
               "null", "done"});
  // The number registered is not passed on; the caller only learns that the call succeeded.
  c.push_back({"agents.register_basics", call(p::agents_register_basics), "null", R"({"registered":4})", "done"});
  c.push_back({"models.recommend", call(p::models_recommend, "chat", "", false),
               R"({"cloud_ok":false,"tier":"","use_case":"chat"})", R"({"models":[]})", R"({"models":[]})"});
  c.push_back({"models.detect_upgrades", call(p::models_detect_upgrades), "{}", "[]", "[]"});
  refused("models.register", call(p::models_register, "{"), "invalid ModelSchema JSON: ", "{");
  // A channel selector: absent or blank sends {}, other text the parsed value, whatever its kind.
  c.push_back({"messaging.status", call(p::messaging_status, absent), "{}", R"({"ok":true})", R"({"ok":true})"});
  // U+2003 is a Unicode space, so trimming only ASCII white space would leave text here and then
  // refuse it as JSON.
  c.push_back({"messaging.status", call(p::messaging_status, std::string(" \t\u2003\n")), "{}", "[]", "[]"});
  // Spaces around real content do no harm, as the text is parsed and written again.
  c.push_back({"messaging.config.get", call(p::messaging_config_get, std::string(R"( {"channel":"mail"} )")),
               R"({"channel":"mail"})", "null", "null"});
  c.push_back({"messaging.test_send", call(p::messaging_test_send, std::string("[1]")), "[1]", "{}", "{}"});
  refused("messaging.pairing.start", call(p::messaging_pairing_start, std::string("{")),
          "invalid messaging channel JSON: ", "{");
  // ---- Agent-to-agent and agent-to-UI ----
  c.push_back({"a2a.send", call(p::a2a_send, R"({"endpoint": "e"})"), R"({"endpoint":"e"})", "{}", "{}"});
  refused("a2a.start", call(p::a2a_start, "x"), "invalid a2a.start params JSON: ", "x");
  c.push_back({"a2a.status", call(p::a2a_status), "null", R"({"running": false})", R"({"running":false})"});
  c.push_back({"a2ui.apply", call(p::a2ui_apply, "42"), "42", R"({"applied": true})", R"({"applied":true})"});
  // The A2UI calls each have their own wording for bad input, so these rows state it in full.
  refused("a2ui.apply", call(p::a2ui_apply, "x"), "invalid A2UI envelope: ", "x");
  refused("a2ui.ingest", call(p::a2ui_ingest, ""), "invalid A2UI payload: ", "");
  refused("a2ui.action", call(p::a2ui_action, "{"), "invalid A2UI action JSON: ", "{");
  // An empty surface id is sent on and not checked here.
  c.push_back({"a2ui.get", call(p::a2ui_get, ""), R"({"surface_id":""})", "null", "null"});
  c.push_back({"a2ui.reap", call(p::a2ui_reap), "null", "[]", "[]"});
  return c;
}

// Keeps one daemon and one connected client for the rows of a test. The members depend on each
// other in the order they are declared: home uses env, and client needs the address that daemon
// knows once it is listening. Destruction runs the other way, so the client goes before the daemon
// and the runtime.
class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    // Members are built before this body runs, so the variable is set after the client exists but
    // before its first call makes it connect and compare versions.
    env.set("KIV_NO_VERSION_WARNING", "1");
    // Connected once up front, so that every later frame is one proxy's request.
    runtime.block_on(client.call("ping", Value()));
  }

  ScopedEnv env;
  TempHome home{env};
  base::AsyncRuntime runtime{base::AsyncRuntimeOptions{.worker_threads = 2}};
  FakeDaemon daemon;
  // daemon.url() is usable at once, because the FakeDaemon constructor waits for the port to be
  // reported.
  DaemonClient client{daemon.url()};
};

TEST_F(ProxyTest, EveryProxySendsItsFrameAndConvertsItsResult) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.method + " params " + c.params + " result " + c.result);
    // Takes in what the previous row may still have caused, so that the counts below start from a
    // settled state.
    daemon.settle();
    const std::size_t frames_before = daemon.frames().size();
    const int connections_before = daemon.connections();
    if (c.params == kNothingSent) {
      // A refused argument: a client that never connected stays unconnected.
      DaemonClient fresh(daemon.url());
      EXPECT_EQ(c.run(runtime, fresh), c.expected);
      // Without this the counts could be read before a wrongly sent frame or a new connection had
      // been reported, and the check would pass by luck.
      daemon.settle();
      EXPECT_EQ(daemon.frames().size(), frames_before);
      EXPECT_EQ(daemon.connections(), connections_before);
      continue;
    }
    // The result is spliced into a raw reply as text, so spellings such as 3.0 or 1e2 and the
    // spacing reach the client as the row has them.
    daemon.on(c.method, Value::array({Value::object(
                            {{"raw", R"({"id":$ID,"jsonrpc":"2.0","result":)" + c.result + "}"}})}));
    EXPECT_EQ(c.run(runtime, client), c.expected);
    // Needed before reading the frame: the call may return before the reader thread has stored it.
    // An ASSERT here ends the whole loop, since later rows would compare against a count that is
    // off.
    ASSERT_TRUE(daemon.wait_frames(frames_before + 1));
    // wait_frames is content with at least one new frame. Settling and then asking for the exact
    // count also catches a second one.
    daemon.settle();
    const std::vector<std::string> frames = daemon.frames();
    ASSERT_EQ(frames.size(), frames_before + 1);
    // The client picks the request id, so it is taken from the frame itself. The rest of the text,
    // key order included, must then match exactly.
    const std::string id = json::to_string(json::parse(frames.back())["id"]);
    EXPECT_EQ(frames.back(), R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":")" + c.method + R"(","params":)" +
                                 c.params + "}");
  }
}

// The params texts that callers write for request and pass-through rows.
TEST(ProxyParams, WrittenParamsTexts) {
  // An empty keyword list is written as [], but an absent last argument leaves no key at all. The
  // next check gives it and finds it as "supersedes_skill", in its alphabetical place.
  EXPECT_EQ(p::write_params<p::SkillIngestParams>("n", "c", "web", "dev", "*", std::vector<std::string>{}, "d", absent),
            R"({"code":"c","description":"d","name":"n","persona":"dev","platform":"web","task_keywords":[],"url_pattern":"*"})");
  EXPECT_EQ(p::write_params<p::SkillIngestParams>("n", "c", "web", "dev", "*", std::vector<std::string>{"a", "b"}, "d",
                                                  "old"),
            R"({"code":"c","description":"d","name":"n","persona":"dev","platform":"web","supersedes_skill":"old",)"
            R"("task_keywords":["a","b"],"url_pattern":"*"})");
  EXPECT_EQ(p::write_params<p::PolicyRegisterParams>("p", "deny_tool", absent, absent, absent, absent),
            R"({"name":"p","rule":"deny_tool"})");
  // The last argument is JSON text and is embedded as an object, not as a quoted string. The empty
  // key is kept, in contrast to the absent fields of the check above.
  EXPECT_EQ(p::write_params<p::PolicyRegisterParams>("p", "require_state", "t", "", "x*", R"( {"b": 1} )"),
            R"({"key":"","name":"p","pattern":"x*","rule":"require_state","target":"t","value":{"b":1}})");
  // A value that is not JSON is refused with the reader's text, never sent as null.
  for (const char* bad : {"", "{", "1 2", "nope"}) {
    try {
      p::write_params<p::PolicyRegisterParams>("p", "deny_tool", absent, absent, absent, std::string(bad));
      // Reached only when write_params did not throw, which the test would otherwise miss.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ParamsError& e) {
      // The exception carries the reader's text alone; prefixes such as "invalid policy params
      // JSON: " do not belong to this function.
      EXPECT_EQ(std::string(e.what()), reader_error(bad));
    }
  }
}

// A failed call is an error, never a value: the state reads included.
TEST_F(ProxyTest, FailedCallsAreErrorsNotValues) {
  // A scripted JSON-RPC error in place of a result; its code and message must reappear in the text
  // of the failure.
  const Value refusal = Value::array({Value::object({{"error", Value::object({{"code", -32000}, {"message", "no"}})}})});
  // Calls whose normal results make a failure easy to lose: state.exists reads odd replies as
  // false, memory.build_context_fast reads them as empty text, and state.set ignores its reply.
  struct Row {
    std::string method;
    Invoke run;
  } rows[] = {
      {"state.get", call(p::state_get, "k", absent)},
      {"state.exists", call(p::state_exists, "k", absent)},
      {"state.keys", call(p::state_keys, absent)},
      {"memory.build_context_fast", call(p::memory_build_context_fast, "q", absent)},
      {"state.set", call(p::state_set, "k", "1", absent)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    daemon.on(row.method, refusal);
    // For state.get this is "error: rpc state.get: -32000 no": the method, then code and message
    // as the daemon gave them.
    EXPECT_EQ(row.run(runtime, client), "error: rpc " + row.method + ": -32000 no");
  }
  // Nobody listening.
  DaemonClient nowhere("ws://127.0.0.1:1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // Only the prefix is compared, since the rest depends on how the connection failed. The second
    // run, in the message, takes place only if the check fails.
    EXPECT_TRUE(row.run(runtime, nowhere).starts_with("error: ")) << row.run(runtime, nowhere);
  }
}

}  // namespace
}  // namespace kiv::daemon_client
