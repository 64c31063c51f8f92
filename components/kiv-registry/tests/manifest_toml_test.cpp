/*
 * Checks the TOML side of the manifest: decoding, refusals with their positions, and writing.
 * Decoding tests go through two helpers, one that expects success and returns the manifest, and
 * one that expects failure and returns the message. Most inputs are built from a shared three-line
 * agent section, which fixes the line numbers that the expected messages quote. The writer is
 * tested by decoding its output and comparing it with the manifest it came from, so those cases
 * rest on the reader as well.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kiv/registry/manifest.hpp"

namespace kiv::registry {
namespace manifest_toml_test {

// Returns the message of a failed decode after checking that its kind is invalid_toml. A text that
// decodes gives "(decoded)", so an unexpected success shows up as an ordinary string mismatch in
// the caller.
std::string decode_error(std::string_view text) {
  const auto result = parse_manifest_toml(text);
  if (result.ok()) return "(decoded)";
  EXPECT_EQ(result.error().kind, ManifestErrorKind::invalid_toml);
  return result.error().message;
}

// Uses EXPECT_TRUE because the fatal ASSERT macros need a function returning void. On failure the
// error is recorded and a default manifest is returned, so the caller never reads the value of a
// failed result.
AgentManifest decoded(std::string_view text) {
  const auto result = parse_manifest_toml(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  return result.ok() ? result.value() : AgentManifest{};
}

constexpr const char* kAgent = "[agent]\nid = \"a\"\nname = \"A\"\n";

// The body follows the `kind` line inside the transport table. It may end with a sub-table such as
// [transport.env], but plain transport keys have to come before that header, because TOML assigns
// later keys to the newest table.
std::string with_transport(std::string_view body) {
  return std::string(kAgent) + "[transport]\nkind = \"external_process\"\n" + std::string(body);
}

TEST(ManifestToml, Decodes) {
  const AgentManifest smallest = decoded(std::string(kAgent) + "[transport]\nkind = \"pure_data\"\n");
  EXPECT_EQ(smallest, (AgentManifest{.agent = {.id = "a", .name = "A"}, .transport = PureData{}}));

  const AgentManifest defaults = decoded(with_transport(""));
  // With nothing but `kind` given, the decoded transport must equal a default-constructed one,
  // which ties the reader's defaults to those of the struct.
  EXPECT_EQ(std::get<ExternalProcessTransport>(defaults.transport), ExternalProcessTransport{});

  // Keys of any type beside a pure-data kind, misspelt and unknown keys and tables are skipped.
  EXPECT_EQ(decoded(std::string("extra = 1\n[unknown]\nx = [1]\n") + kAgent +
                    "license2 = 3\n[transport]\ncommand = 5\nkind = \"pure_data\"\n"),
            smallest);
  // Key names match exactly. `max-restarts` has a hyphen and `Restart` a capital, so both are
  // skipped as unknown and the defaults remain, with no error raised.
  const auto misspelt = decoded(with_transport("max-restarts = 1\nRestart = \"never\"\n"));
  EXPECT_EQ(std::get<ExternalProcessTransport>(misspelt.transport), ExternalProcessTransport{});

  // Inline, dotted and sub-table forms read alike; env in key order; restart in both forms.
  const auto inline_form = decoded(
      R"(agent = { id = "a", name = "A" }
transport = { kind = "external_process", env = { B = "2", A = "1" }, restart = { never = {} }, max_restarts = 4294967295, backoff_secs = 0 })");
  // 4294967295 is the largest u32 and must be accepted; the refusal table tries the next value up.
  // `restart` is a plain string here and a table with the single key `never` in the inline form,
  // and both give the same policy.
  const auto table_form = decoded(with_transport(
      "restart = \"never\"\nmax_restarts = 4294967295\nbackoff_secs = 0\n[transport.env]\nA = \"1\"\nB = \"2\"\n"));
  EXPECT_EQ(inline_form, table_form);
  const auto& t = std::get<ExternalProcessTransport>(table_form.transport);
  EXPECT_EQ(t.restart, RestartPolicy::never);
  EXPECT_EQ(t.max_restarts, 4294967295u);
  // The inline form lists B before A, so finding A first shows that the map sorts by key.
  EXPECT_EQ(t.env.begin()->first, "A");

  // Present but empty sections are kept, with their defaults.
  const auto empty_sections = decoded(std::string(kAgent) + "[runtime]\n[publisher]\n[lifecycle]\n[capabilities]\n" +
                                      "[transport]\nkind = \"pure_data\"\n");
  EXPECT_EQ(empty_sections.runtime, RuntimeRequirements{});
  EXPECT_EQ(empty_sections.publisher, PublisherInfo{});
  EXPECT_EQ(empty_sections.lifecycle, LifecyclePolicy{});
  EXPECT_EQ(empty_sections.capabilities, CapabilityDeclarations{});
  // An empty [publisher] still counts as a publisher section, so the signature check gets as far
  // as asking for the key and reports that it is missing.
  EXPECT_EQ(verify_manifest_signature(empty_sections)->message, "missing key_id");

  // Positional forms.
  const auto positional = decoded(R"(agent = ["a", "A", "ns"]
runtime = ["0.3", 2, "beyond", 4]
transport = ["external_process", "/bin/a"])");
  // Array elements fill the fields in declaration order, and fields past the end of the array keep
  // their defaults. Elements beyond the last field are ignored for `runtime`, here "beyond" and 4,
  // whereas an extra element after a positional "pure_data" is refused.
  EXPECT_EQ(positional.runtime, (RuntimeRequirements{.kiv_min_version = "0.3", .bundle_format_version = 2}));
  EXPECT_EQ(positional.agent.namespace_, "ns");
  EXPECT_EQ(std::get<ExternalProcessTransport>(positional.transport).command, "/bin/a");

  // A date-time as a section reads as a table holding only an unknown key.
  const auto dated = decoded(std::string("runtime = 1979-05-27T07:32:00Z\n") + kAgent + "[transport]\nkind = \"pure_data\"\n");
  // The unknown key is skipped, so the section is present and holds defaults. For `agent` the same
  // kind of value fails instead, because `id` is required there.
  EXPECT_EQ(dated.runtime, RuntimeRequirements{});

  // Capability groups keep their order of names; empty groups stay.
  const auto caps = decoded(std::string(kAgent) + "[transport]\nkind = \"pure_data\"\n[capabilities.required]\n" +
                            "inference = [\"text-generation\", \"a\"]\nempty = []\n");
  EXPECT_EQ(caps.capabilities->required.at("inference"), (std::vector<std::string>{"text-generation", "a"}));
  EXPECT_TRUE(caps.capabilities->required.at("empty").empty());
}

TEST(ManifestToml, SectionKeys) {
  EXPECT_EQ(match_manifest_section_key("transport"), ManifestSection::transport);
  EXPECT_EQ(match_manifest_section_key("capabilities"), ManifestSection::capabilities);
  // Near misses map to `skip`: a different case, a trailing blank, an empty text, a longer word,
  // and `signature`, which is a field of the publisher section and not a section itself.
  for (const char* other : {"Agent", "agent ", "", "signature", "publishers"}) {
    EXPECT_EQ(match_manifest_section_key(other), ManifestSection::skip) << other;
  }
}

TEST(ManifestToml, Refusals) {
  const std::string restart_names = "expected one of `never`, `on_failure`, `always`";
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing field `agent`"},
      {kAgent, "missing field `transport`"},
      {"[transport]\nkind = \"pure_data\"\n", "missing field `agent`"},
      {"[agent]\n[transport]\nkind = \"pure_data\"\n", "missing field `id` at line 1 column 1"},
      {"[agent]\nid = \"a\"\n[transport]\nkind = \"pure_data\"\n", "missing field `name` at line 1 column 1"},
      // A section failing before a missing agent is reported first.
      {"[transport]\nkind = \"PURE_DATA\"\n", "unknown variant `PURE_DATA`, expected `pure_data` or `external_process` at line 1 column 1"},
      {std::string(kAgent) + "[transport]\ncommand = \"/x\"\n", "missing field `kind` at line 4 column 1"},
      {std::string(kAgent) + "[transport]\nkind = \"PureData\"\n",
       "unknown variant `PureData`, expected `pure_data` or `external_process` at line 4 column 1"},
      {std::string(kAgent) + "[transport]\nkind = \"External_process\"\n",
       "unknown variant `External_process`, expected `pure_data` or `external_process` at line 4 column 1"},
      {std::string(kAgent) + "[transport]\nkind = 1\n", "invalid type: integer `1`, expected variant identifier at line 4 column 1"},
      {with_transport("max_restarts = 4294967296\n"), "invalid value: integer `4294967296`, expected u32 at line 4 column 1"},
      {with_transport("max_restarts = -1\n"), "invalid value: integer `-1`, expected u32 at line 4 column 1"},
      {with_transport("max_restarts = 3.0\n"), "invalid type: floating point `3.0`, expected u32 at line 4 column 1"},
      {with_transport("backoff_secs = -1\n"), "invalid value: integer `-1`, expected u64 at line 4 column 1"},
      {with_transport("auto_start = \"true\"\n"), "invalid type: string \"true\", expected a boolean at line 4 column 1"},
      {with_transport("restart = \"Never\"\n"), "unknown variant `Never`, " + restart_names + " at line 4 column 1"},
      {with_transport("restart = 1\n"), "invalid type: integer `1`, expected string or map at line 4 column 1"},
      {with_transport("restart = {}\n"), "invalid value: map, expected map with a single key at line 4 column 1"},
      {with_transport("restart = { never = {}, always = {} }\n"),
       "invalid value: map, expected map with a single key at line 4 column 1"},
      {with_transport("restart = { never = [] }\n"), "invalid type: sequence, expected unit at line 4 column 1"},
      {with_transport("restart = { never = { a = 1 } }\n"), "invalid type: map, expected unit at line 4 column 1"},
      {with_transport("env = { K = 1 }\n"), "invalid type: integer `1`, expected a string at line 4 column 1"},
      {with_transport("command = 1979-05-27T07:32:00Z\n"), "invalid type: map, expected a string at line 4 column 1"},
      {with_transport("args = [\"a\", 1]\n"), "invalid type: integer `1`, expected a string at line 4 column 1"},
      {std::string("[agent]\nid = \"a\"\nname = \"A\"\n[lifecycle]\nstateful = 1\n[transport]\nkind = \"pure_data\"\n"),
       "invalid type: integer `1`, expected a boolean at line 4 column 1"},
      {"agent = 1979-05-27T07:32:00Z\n", "missing field `id` at line 1 column 9"},
      {"agent = \"a\"\n", "invalid type: string \"a\", expected struct AgentIdentity at line 1 column 9"},
      {"agent = [\"a\"]\n", "invalid length 1, expected struct AgentIdentity with 7 elements at line 1 column 9"},
      {"transport = []\n[agent]\nid = \"a\"\nname = \"A\"\n", "missing field `kind` at line 1 column 13"},
      {"transport = [\"pure_data\", 1]\n[agent]\nid = \"a\"\nname = \"A\"\n",
       "invalid length 1, expected 0 elements in sequence at line 1 column 13"},
  };
  for (const auto& [text, message] : cases) {
    // Adds the input text to a failure report, since the loop gives the cases no names.
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_error(text), message);
  }
  // Syntax errors, a key defined twice among them, come from the TOML reader with their position.
  EXPECT_NE(decode_error("[agent]\nid = \"a\"\nid = \"b\"\n").find("at line 3"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  // display() puts that prefix in front, while the `message` compared above comes without it.
  EXPECT_EQ(parse_manifest_toml("[agent").error().display().rfind("manifest is not valid TOML: ", 0), 0u);
}

// Fills the manifest with values that are hard to write: quotes, a backslash, a tab, a line break,
// control characters, an environment key containing a blank, an empty argument and an empty
// capability group. The empty `namespace_` is set and must not come back as absent. `backoff_secs`
// is the largest signed 64-bit integer, the highest value the TOML writer accepts.
AgentManifest every_section() {
  AgentManifest m{.agent = {.id = "a", .name = "A \"quoted\" \\ é\t", .namespace_ = "", .version = "1",
                            .description = "line\nbreak\x01\x7f", .license = "MIT", .homepage = "https://h"},
                  .publisher = PublisherInfo{.key_id = "k", .signature = "s"},
                  .runtime = RuntimeRequirements{.kiv_min_version = "0.1", .bundle_format_version = 2},
                  .lifecycle = LifecyclePolicy{.stateful = true, .persistence = "disk", .default_inference_complexity = "low"},
                  .transport = ExternalProcessTransport{.command = "/bin/a", .interpreter = "python3", .sha256 = "ab",
                                                        .binary_url = "u", .health_url = "h", .args = {"-v", ""},
                                                        .cwd = "/w", .env = {{"K", "V"}, {"odd key", "x"}},
                                                        .restart = RestartPolicy::always, .max_restarts = 0,
                                                        .backoff_secs = 9223372036854775807u, .auto_start = true,
                                                        .token = "t", .capabilities = {"c"}},
                  .capabilities = CapabilityDeclarations{.required = {{"inference", {"text"}}, {"e", {}}},
                                                         .optional = {{"ui", {"n"}}},
                                                         .denied = {{"net", {"raw"}}}}};
  return m;
}

TEST(ManifestToml, WrittenFormReadsBackEqual) {
  // Holds 33 manifests in the end: 16 section masks times 2 transports, plus one made of defaults.
  std::vector<AgentManifest> manifests;
  // Every combination of the four optional sections, over both transports.
  for (int mask = 0; mask < 16; ++mask) {
    for (int pure = 0; pure < 2; ++pure) {
      AgentManifest m = every_section();
      // A set bit keeps its section and a clear bit removes it. Mask 5, for example, keeps
      // publisher and lifecycle and drops runtime and capabilities.
      if (!(mask & 1)) m.publisher.reset();
      if (!(mask & 2)) m.runtime.reset();
      if (!(mask & 4)) m.lifecycle.reset();
      if (!(mask & 8)) m.capabilities.reset();
      if (pure) m.transport = PureData{};
      manifests.push_back(m);
    }
  }
  // Sections of defaults stay present.
  manifests.push_back(AgentManifest{.agent = {.id = "a", .name = "A"}, .publisher = PublisherInfo{},
                                    .runtime = RuntimeRequirements{}, .lifecycle = LifecyclePolicy{},
                                    .transport = ExternalProcessTransport{}, .capabilities = CapabilityDeclarations{}});
  for (const AgentManifest& m : manifests) {
    const auto toml = manifest_to_toml(m);
    // A fatal check, because the lines below read the value, which a failed result does not have.
    ASSERT_TRUE(toml.ok()) << toml.error().display();
    SCOPED_TRACE(toml.value());
    EXPECT_EQ(decoded(toml.value()), m);
  }
  // The defaults manifest was pushed last, so back() must stay that one. The text shows that empty
  // sections are written as bare headers, which lets them read back as present. [transport.env]
  // comes after the plain transport keys, since a key written below it would belong to the env
  // table.
  EXPECT_EQ(manifest_to_toml(manifests.back()).value(),
            "[agent]\nid = \"a\"\nname = \"A\"\n\n[publisher]\n\n[runtime]\nbundle_format_version = 1\n\n"
            "[lifecycle]\nstateful = false\n\n[transport]\nkind = \"external_process\"\nargs = []\n"
            "restart = \"on_failure\"\nmax_restarts = 10\nbackoff_secs = 5\nauto_start = false\ntoken = \"\"\n"
            "[transport.env]\n\n[capabilities]\n");
}

TEST(ManifestToml, WriterRefusals) {
  AgentManifest big = every_section();
  // One above the largest signed 64-bit integer. The field is unsigned and can hold it, but the
  // TOML writer refuses it.
  std::get<ExternalProcessTransport>(big.transport).backoff_secs = 9223372036854775808u;
  EXPECT_EQ(manifest_to_toml(big).error(),
            (ManifestError{ManifestErrorKind::invalid_toml, "out-of-range value for u64 type"}));
  // The signing payload does not share the TOML integer limit, so the same manifest can still
  // produce one.
  EXPECT_TRUE(manifest_signing_payload(big).ok());

  AgentManifest bad_cwd = every_section();
  // The byte 0xff cannot occur anywhere in UTF-8.
  std::get<ExternalProcessTransport>(bad_cwd.transport).cwd = std::string("/w\xff");
  EXPECT_EQ(manifest_to_toml(bad_cwd).error(),
            (ManifestError{ManifestErrorKind::invalid_toml, "path contains invalid UTF-8 characters"}));
  // The message is the same for both outputs, but the kind tells them apart: invalid_toml from the
  // TOML writer and invalid_json from the signing payload.
  EXPECT_EQ(manifest_signing_payload(bad_cwd).error(),
            (ManifestError{ManifestErrorKind::invalid_json, "path contains invalid UTF-8 characters"}));
}

}  // namespace
}  // namespace kiv::registry
