/*
 * Checks how an agent manifest is read from JSON, written back and refused. The round-trip table
 * pairs an input text with the text expected after a read and a write, so it pins defaults,
 * dropped keys and output order together. The refusal table pairs a text with the message its
 * failure should carry. The remaining tests call the writer directly, on single sections and on a
 * path it cannot encode. The tests share no state, so their order does not matter.
 */
#include "kiv/registry/manifest.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/record_cases.hpp"

namespace kiv::registry {
namespace manifest_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// Sections come out in the fixed order agent, publisher, runtime, lifecycle, transport,
// capabilities, whatever order the input used. Map keys are sorted but lists are not: in the last
// case `required` goes from z, fs to fs, z, while z keeps its names as b, a. A null `publisher`
// reads as absent, whereas an empty one stays present as an empty object.
TEST(ManifestJson, RoundTrips) {
  expect_round_trips<AgentManifest>({
      // The smallest manifest, unknown keys at every level dropped.
      {R"({"x":1,"agent":{"id":"a","name":"A","y":2},"transport":{"kind":"pure_data","command":"/ignored"}})",
       R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"pure_data"}})"},
      // An external process with only its kind takes every default; absent sections stay absent.
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process"},"publisher":null})",
       R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","args":[],"env":{},)"
       R"("restart":"on_failure","max_restarts":10,"backoff_secs":5,"auto_start":false,"token":""}})"},
      // Empty sections: the runtime gains its format version, the capabilities stay empty.
      {R"({"capabilities":{"required":{},"optional":{},"denied":{}},"runtime":{},"lifecycle":{},"publisher":{},)"
       R"("transport":{"kind":"pure_data"},"agent":{"name":"A","id":"a"}})",
       R"({"agent":{"id":"a","name":"A"},"publisher":{},"runtime":{"bundle_format_version":1},)"
       R"("lifecycle":{"stateful":false},"transport":{"kind":"pure_data"},"capabilities":{}})"},
      // Everything, maps written in key order whatever the order read.
      {R"({"agent":{"homepage":"h","license":"l","description":"d","version":"1.0","namespace":"ns","name":"A","id":"a"},)"
       R"("publisher":{"signature":"c2ln","key_id":"a2V5"},"runtime":{"bundle_format_version":2,"kiv_min_version":"0.3"},)"
       R"("lifecycle":{"default_inference_complexity":"low","persistence":"disk","stateful":true},)"
       R"("transport":{"capabilities":["c"],"token":"t","auto_start":true,"backoff_secs":1,"max_restarts":2,)"
       R"("restart":"always","env":{"Z":"1","A":"2"},"cwd":"/w","args":["x"],"health_url":"http://h",)"
       R"("binary_url":"http://b","sha256":"ab","interpreter":"python3","command":"/bin/a","kind":"external_process"},)"
       R"("capabilities":{"denied":{"net":["raw"]},"optional":{"ui":["notify"]},"required":{"z":["b","a"],"fs":["read"]}}})",
       R"({"agent":{"id":"a","name":"A","namespace":"ns","version":"1.0","description":"d","license":"l","homepage":"h"},)"
       R"("publisher":{"key_id":"a2V5","signature":"c2ln"},"runtime":{"kiv_min_version":"0.3","bundle_format_version":2},)"
       R"("lifecycle":{"stateful":true,"persistence":"disk","default_inference_complexity":"low"},)"
       R"("transport":{"kind":"external_process","command":"/bin/a","interpreter":"python3","sha256":"ab",)"
       R"("binary_url":"http://b","health_url":"http://h","args":["x"],"cwd":"/w","env":{"A":"2","Z":"1"},)"
       R"("restart":"always","max_restarts":2,"backoff_secs":1,"auto_start":true,"token":"t","capabilities":["c"]},)"
       R"("capabilities":{"required":{"fs":["read"],"z":["b","a"]},"optional":{"ui":["notify"]},"denied":{"net":["raw"]}}})"},
  });
}

TEST(ManifestJson, SectionsWriteCompactOnTheirOwn) {
  const AgentManifest manifest = read_manifest_json(
      R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","env":{"K":"V"}}})");
  EXPECT_EQ(kiv::json::write(manifest.agent), R"({"id":"a","name":"A"})");
  // Unset optional texts such as `command` and `cwd` are left out, and so is the empty
  // `capabilities` list, but an empty `args` and an empty `token` are still written.
  EXPECT_EQ(kiv::json::write(manifest.transport),
            R"({"kind":"external_process","args":[],"env":{"K":"V"},"restart":"on_failure","max_restarts":10,)"
            R"("backoff_secs":5,"auto_start":false,"token":""})");
  // An enum value on its own becomes a quoted name, in the same spelling the reader accepts.
  EXPECT_EQ(kiv::json::write(RestartPolicy::always), R"("always")");
}

// Numbers are tried just outside both ends of u32: -1, and 4294967296, which is one above the
// largest value. Names must match exactly, so a capital letter or a hyphen in `on_failure` is
// refused. A null `bundle_format_version` is refused too, although leaving the key out gives the
// default of 1.
TEST(ManifestJson, Refusals) {
  constexpr const char* kRestartNames = "expected one of `never`, `on_failure`, `always`";
  // The messages built with std::string are temporaries. Their c_str() pointers stay valid until
  // this whole statement ends, which covers the call but nothing that outlives it.
  expect_failures<AgentManifest>({
      {R"({"transport":{"kind":"pure_data"}})", "missing field `agent`"},
      {R"({"agent":{"id":"a","name":"A"}})", "missing field `transport`"},
      {R"({"agent":{"id":"a"},"transport":{"kind":"pure_data"}})", "missing field `name`"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{}})", "missing field `kind`"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"wasm"}})",
       "unknown variant `wasm`, expected `pure_data` or `external_process`"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","max_restarts":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","max_restarts":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","restart":"On_failure"}})",
       std::string("unknown variant `On_failure`, ").append(kRestartNames).c_str()},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","restart":"on-failure"}})",
       std::string("unknown variant `on-failure`, ").append(kRestartNames).c_str()},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","env":{"K":1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"pure_data"},"capabilities":{"required":{"fs":"read"}}})",
       R"(invalid type: string "read", expected a sequence)"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"pure_data"},"runtime":{"bundle_format_version":null}})",
       "invalid type: unit value, expected u32"},
      {R"({"agent":{"id":"a","id":"b","name":"A"},"transport":{"kind":"pure_data"}})", "duplicate field `id`", true},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"pure_data"}} x)", "trailing characters", true},
  });
}

TEST(ManifestJson, CwdThatIsNotUtf8FailsToWrite) {
  // The byte 0xc3 opens a two-byte UTF-8 sequence, and here nothing follows it, so the path cannot
  // be put into JSON text.
  AgentManifest manifest{.agent = {.id = "a", .name = "A"},
                         .transport = ExternalProcessTransport{.cwd = std::string("/\xc3")}};
  // The JSON writer reports this by throwing, whereas manifest_to_toml returns an error for the
  // same kind of path.
  EXPECT_THROW((void)kiv::json::write(manifest), kiv::json::Error);
}

}  // namespace
}  // namespace kiv::registry
