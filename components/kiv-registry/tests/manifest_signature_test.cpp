/*
 * Pins the exact bytes that a manifest signature covers and the errors that verification gives.
 * Verification does not depend on the file's layout: TOML is parsed into an AgentManifest, a
 * compact JSON payload is built from its fields, and the signature is checked over that.
 * signed_file() signs the parsed text and appends the result to it, so parsing the whole again
 * must lead to the bytes that were signed. A change to the payload's member order, defaults or
 * escapes would invalidate signatures already issued.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "kiv/json/base64.hpp"
#include "kiv/registry/manifest.hpp"
#include "kiv/testing/manifest_publisher.hpp"

namespace kiv::registry {
namespace manifest_signature_test {

std::string payload(const AgentManifest& m) {
  const auto result = manifest_signing_payload(m);
  EXPECT_TRUE(result.ok());
  return result.ok() ? result.value() : "";
}

AgentManifest echo() {
  return {.agent = {.id = "echo", .name = "Echo"},
          .transport = ExternalProcessTransport{.command = "/opt/echo/bin/echo-agent"}};
}

TEST(ManifestPayload, Bytes) {
  // Defaults such as the empty args and token are written out, while unset fields such as cwd,
  // namespace and capabilities are left out.
  EXPECT_EQ(payload(echo()),
            R"({"agent":{"id":"echo","name":"Echo"},"transport":{"kind":"external_process",)"
            R"("command":"/opt/echo/bin/echo-agent","args":[],"env":{},"restart":"on_failure","max_restarts":10,)"
            R"("backoff_secs":5,"auto_start":false,"token":""}})");

  AgentManifest signed_pure{.agent = {.id = "a", .name = "A"},
                            .publisher = PublisherInfo{.key_id = "KEY", .signature = "SIG"},
                            .transport = PureData{}};
  EXPECT_EQ(payload(signed_pure), R"({"agent":{"id":"a","name":"A"},"publisher":{"key_id":"KEY"},"transport":{"kind":"pure_data"}})");
  AgentManifest unsigned_pure = signed_pure;
  // A signer builds the payload before the signature exists and a verifier afterwards, so the
  // signature must not appear in it. The key_id does, which ties the signed bytes to that key.
  unsigned_pure.publisher->signature.reset();
  EXPECT_EQ(payload(unsigned_pure), payload(signed_pure));

  struct Case {
    const char* what;
    void (*change)(AgentManifest&);
    const char* contains;
  };
  const Case cases[] = {
      {"escapes", [](AgentManifest& m) { m.agent.name = "\"\\\t\x01/\x7f\xc3\xa9\x1f\b\f\r\n"; },
       "\"name\":\"\\\"\\\\\\t\\u0001/\x7f\xc3\xa9\\u001f\\b\\f\\r\\n\""},
      {"empty namespace is present", [](AgentManifest& m) { m.agent.namespace_ = ""; }, R"("name":"Echo","namespace":""})"},
      {"env in byte order", [](AgentManifest& m) {
         // Upper case sorts before lower case in byte order, and a prefix before the longer key:
         // A, AB, B, a.
         std::get<ExternalProcessTransport>(m.transport).env = {{"B", "1"}, {"a", "2"}, {"AB", "3"}, {"A", "4"}};
       }, R"("env":{"A":"4","AB":"3","B":"1","a":"2"})"},
      {"largest u64", [](AgentManifest& m) { std::get<ExternalProcessTransport>(m.transport).backoff_secs = 18446744073709551615u; },
       R"("backoff_secs":18446744073709551615,)"},
      {"zero", [](AgentManifest& m) { std::get<ExternalProcessTransport>(m.transport).max_restarts = 0; }, R"("max_restarts":0,)"},
      {"capabilities list only when not empty",
       [](AgentManifest& m) { std::get<ExternalProcessTransport>(m.transport).capabilities = {"x"}; },
       R"("token":"","capabilities":["x"]}})"},
      {"empty capability section", [](AgentManifest& m) { m.capabilities.emplace(); }, R"("token":""},"capabilities":{}})"},
      {"empty group kept", [](AgentManifest& m) { m.capabilities = CapabilityDeclarations{.required = {{"inference", {}}}}; },
       R"("capabilities":{"required":{"inference":[]}}})"},
      {"section order", [](AgentManifest& m) {
         // Filled in reverse; the payload still gives publisher, runtime, lifecycle, then
         // transport.
         m.lifecycle.emplace();
         m.runtime.emplace();
         m.publisher.emplace();
       }, R"({"agent":{"id":"echo","name":"Echo"},"publisher":{},"runtime":{"bundle_format_version":1},"lifecycle":{"stateful":false},"transport")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentManifest m = echo();
    c.change(m);
    const std::string bytes = payload(m);
    EXPECT_NE(bytes.find(c.contains), std::string::npos) << bytes;
    // No case uses a value with a space, so one found here would come from the JSON layout.
    EXPECT_EQ(bytes.find(' '), std::string::npos);
  }
}

using kiv::testing::Publisher;

// The keys stand in another order than in the payload (token before args), and restart,
// max_restarts and backoff_secs are left to their defaults.
constexpr const char* kSignedToml = R"(# published manifest
[agent]
id = "echo"
name = "Echo"

[transport]
kind = "external_process"
command = "/opt/echo/bin/echo-agent"
token = "tok"
args = ["--serve"]

[transport.env]
LEVEL = "info"

[capabilities.required]
inference = ["text-generation"]
)";

AgentManifest parse(const std::string& text) {
  const auto result = parse_manifest_toml(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  return result.ok() ? result.value() : AgentManifest{};
}

// The file as the publisher ships it, with its [publisher] table appended.
std::string signed_file(const Publisher& publisher, const std::string& text) {
  // The signature is made while the text has no [publisher] table yet. Appending the table at the
  // end works because a TOML header closes the table before it.
  const AgentManifest signed_manifest = publisher.sign(parse(text));
  return text + "\n[publisher]\nkey_id = \"" + *signed_manifest.publisher->key_id + "\"\nsignature = \"" +
         *signed_manifest.publisher->signature + "\"\n";
}

const std::string kUnsatisfied = "signature error: Verification equation was not satisfied";

TEST(ManifestSignature, VerifiesWhatWasSigned) {
  const Publisher publisher;
  const std::string file = signed_file(publisher, kSignedToml);
  EXPECT_EQ(verify_manifest_signature(parse(file)), std::nullopt);

  // Works on a copy and changes the first match only. A missing match is reported, and replace()
  // then throws on npos, so a stale pattern cannot pass unnoticed.
  const auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Layout, comments, key order, ignored keys and keys equal to their defaults change nothing.
  const std::string still_valid[] = {
      replace(file, "id = \"echo\"\nname = \"Echo\"", "  name   =   'Echo'  # shown\n\tid=\"echo\""),
      replace(file, "token = \"tok\"", "token = \"tok\"\nrestart = \"on_failure\"\nmax_restarts = 10\nunknown = [1, 2]"),
      replace(file, "[transport.env]\nLEVEL = \"info\"", "env = { LEVEL = \"info\" }"),
      "extra_root = true\n" + file,
  };
  for (const std::string& text : still_valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(verify_manifest_signature(parse(text)), std::nullopt);
  }
  const Publisher other;
  const std::string broken[] = {
      replace(file, "token = \"tok\"", "token = \"tok2\""),
      replace(file, "LEVEL = \"info\"", "LEVEL = \"debug\""),
      replace(file, "[\"text-generation\"]", "[\"text-generation\", \"vision\"]"),
      replace(file, "args = [\"--serve\"]", "args = [\"--serve\", \"-v\"]"),
      replace(file, "[capabilities.required]\ninference = [\"text-generation\"]\n", ""),
      file + "[lifecycle]\n",
      replace(file, *parse(file).publisher->key_id, other.key_id()),
  };
  // Each edit alters the payload: the bare [lifecycle] header alone adds
  // "lifecycle":{"stateful":false}. The other publisher's key is well-formed, so it fails in the
  // equation and not in decoding. The message is the same whichever field differs.
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_EQ(verify_manifest_signature(parse(text)), (ManifestError{ManifestErrorKind::signature, kUnsatisfied}));
  }
}

TEST(ManifestSignature, MalformedKeysAndSignaturesInOrder) {
  const Publisher publisher;
  const AgentManifest good = publisher.sign(echo());
  const std::string key = *good.publisher->key_id;
  const std::string sig = *good.publisher->signature;
  using enum ManifestErrorKind;
  // Where both fields are bad, as with a cut key and "!" for a signature, the key's error is the
  // one expected. An empty message marks the pair that must verify.
  struct Case {
    std::optional<std::string> key_id;
    std::optional<std::string> signature;
    ManifestErrorKind kind;
    std::string message;
  };
  // A point that is not on the curve: y = 2 has no x.
  const std::string off_curve = kiv::json::base64_encode(std::string("\x02") + std::string(31, '\0'));
  // S = L, the group order, is not canonical.
  std::string high_s = kiv::json::base64_decode(sig);
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // An Ed25519 signature is 32 bytes of R followed by 32 bytes of S, so only S is overwritten.
  for (int i = 0; i < 32; ++i) high_s[32 + i] = static_cast<char>(order[i]);
  // A 32-byte key takes 44 base64 characters, the last being "=", so cutting at 43 loses only the
  // padding. A 64-byte signature takes 88, which puts the added LF at offset 88.
  const Case cases[] = {
      {std::nullopt, std::nullopt, publisher_key, "missing key_id"},
      {std::nullopt, sig, publisher_key, "missing key_id"},
      {key, std::nullopt, signature, "missing signature"},
      {key.substr(0, 43), "!", publisher_key, "key_id base64: Invalid padding"},
      {key.substr(0, 20) + " " + key.substr(21), sig, publisher_key, "key_id base64: Invalid symbol 32, offset 20."},
      {"", sig, publisher_key, "key_id must be 32 bytes"},
      {kiv::json::base64_encode(std::string(31, 'k')), sig, publisher_key, "key_id must be 32 bytes"},
      {kiv::json::base64_encode(std::string(33, 'k')), sig, publisher_key, "key_id must be 32 bytes"},
      {off_curve, "!", publisher_key, "signature error: Cannot decompress Edwards point"},
      {key, sig + "\n", signature, "signature base64: Invalid symbol 10, offset 88."},
      {key, "", signature, "signature must be 64 bytes"},
      {key, kiv::json::base64_encode(std::string(63, 's')), signature, "signature must be 64 bytes"},
      {key, kiv::json::base64_encode(std::string(65, 's')), signature, "signature must be 64 bytes"},
      {key, kiv::json::base64_encode(high_s), signature, "signature error: Cannot use scalar with high-bit set"},
      {key, sig, signature, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    AgentManifest m = good;
    m.publisher = PublisherInfo{.key_id = c.key_id, .signature = c.signature};
    const auto found = verify_manifest_signature(m);
    if (c.message.empty()) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    EXPECT_EQ(found, (ManifestError{c.kind, c.message}));
  }
  // No publisher table at all has its own error, unlike a table without key_id above.
  AgentManifest none = echo();
  EXPECT_EQ(verify_manifest_signature(none)->display(), "missing publisher info on signed manifest");
  AgentManifest bad_cwd = good;
  // Key and signature are still well-formed here; it is the payload that cannot be built.
  std::get<ExternalProcessTransport>(bad_cwd.transport).cwd = std::string("\xff");
  EXPECT_EQ(verify_manifest_signature(bad_cwd)->display(),
            "manifest is not valid JSON: path contains invalid UTF-8 characters");
  EXPECT_EQ(decode_publisher_base64(key.substr(0, 43)).error(), "Invalid padding");
  // 41 characters leave one over after ten groups of four. Its 6 bits are less than a byte, so no
  // padding could complete it, and the length is reported instead.
  EXPECT_EQ(decode_publisher_base64(key.substr(0, 41)).error(), "Invalid input length: 41");
}

TEST(ManifestErrors, DisplayTexts) {
  using enum ManifestErrorKind;
  // missing_publisher has a fixed text; the other kinds append their message to a prefix.
  const std::pair<ManifestError, const char*> texts[] = {
      {{invalid_toml, "m"}, "manifest is not valid TOML: m"},
      {{invalid_json, "m"}, "manifest is not valid JSON: m"},
      {{validation, "m"}, "manifest validation failed: m"},
      {{signature, "m"}, "signature verification failed: m"},
      {{publisher_key, "m"}, "publisher key is malformed: m"},
      {{missing_publisher, ""}, "missing publisher info on signed manifest"},
      {{bundle_io, "No such file or directory (os error 2)"}, "bundle I/O error: No such file or directory (os error 2)"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace kiv::registry
