// AgentManifest: one contributed agent bundle (`agents/<id>/manifest.toml` under ~/.kiv, or the
// JSON text an install receives): who the agent is, its publisher's key and signature, the runtime
// it needs, its lifecycle, how it is reached or started (`TransportSpec`) and the host
// capabilities it asks for.
//
// JSON (kiv::json record descriptions, one per record): objects with the members in declaration
// order; unknown members ignored at every level, a member given twice refused, null reads as
// absence for optional members, which are left out on writing when absent; maps are ordered by
// key (a key repeated in one map keeps its last value). The transport is tagged by "kind"
// ("pure_data" or "external_process"), written first. Each section can be written on its own as
// compact JSON (the signed sections). Writing fails only when `cwd` is not valid UTF-8.
// `read_manifest_json` reads one whole text and throws kiv::json::Error with the reader's message
// (callers wrap it: "invalid AgentManifest JSON: {}").
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/outcome.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/registry/agent_process.hpp"
#include "kiv/base/expected.hpp"

namespace kiv::registry {

struct AgentIdentity {
  std::string id;
  std::string name;
  std::optional<std::string> namespace_;  // "namespace"
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> license;
  std::optional<std::string> homepage;

  bool operator==(const AgentIdentity&) const = default;
};

// Standard Base64 texts: the publisher's Ed25519 public key and the signature over the signed
// sections. Their lengths are checked by the signature check, not here.
struct PublisherInfo {
  std::optional<std::string> key_id;
  std::optional<std::string> signature;

  bool operator==(const PublisherInfo&) const = default;
};

struct RuntimeRequirements {
  std::optional<std::string> kiv_min_version;
  std::uint32_t bundle_format_version = 1;

  bool operator==(const RuntimeRequirements&) const = default;
};

// Carried, written and signed; nothing here acts on it.
struct LifecyclePolicy {
  bool stateful = false;
  std::optional<std::string> persistence;
  std::optional<std::string> default_inference_complexity;

  bool operator==(const LifecyclePolicy&) const = default;
};

// Capability namespace -> feature names.
using CapabilityMap = std::map<std::string, std::vector<std::string>>;

struct CapabilityDeclarations {
  CapabilityMap required;
  CapabilityMap optional;
  CapabilityMap denied;

  bool operator==(const CapabilityDeclarations&) const = default;
};

// A bundle of data that no process serves.
struct PureData {
  bool operator==(const PureData&) const = default;
};

// An agent served by a process that the supervisor starts and watches.
struct ExternalProcessTransport {
  std::optional<std::string> command;      // absolute path
  std::optional<std::string> interpreter;  // looked up on PATH
  std::optional<std::string> sha256;
  std::optional<std::string> binary_url;
  std::optional<std::string> health_url;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  RestartPolicy restart = RestartPolicy::on_failure;
  std::uint32_t max_restarts = 10;
  std::uint64_t backoff_secs = 5;
  bool auto_start = false;
  std::string token;  // empty: an install makes one
  std::vector<std::string> capabilities;

  bool operator==(const ExternalProcessTransport&) const = default;
};

using TransportSpec = std::variant<PureData, ExternalProcessTransport>;

struct AgentManifest {
  AgentIdentity agent;
  std::optional<PublisherInfo> publisher;
  std::optional<RuntimeRequirements> runtime;
  std::optional<LifecyclePolicy> lifecycle;
  TransportSpec transport;
  std::optional<CapabilityDeclarations> capabilities;

  bool operator==(const AgentManifest&) const = default;
};

KIV_JSON_DECLARE(AgentIdentity);
KIV_JSON_DECLARE(PublisherInfo);
KIV_JSON_DECLARE(RuntimeRequirements);
KIV_JSON_DECLARE(LifecyclePolicy);
KIV_JSON_DECLARE(CapabilityDeclarations);
KIV_JSON_DECLARE(PureData);
KIV_JSON_DECLARE(ExternalProcessTransport);
KIV_JSON_DECLARE(TransportSpec);
KIV_JSON_DECLARE(AgentManifest);

AgentManifest read_manifest_json(std::string_view text);

// ---- TOML form, signing payload and signature ------------------------------------------------
//
// The same descriptions serve the TOML file (`manifest.toml`): `parse_manifest_toml` walks the
// root table in document order (unknown keys skipped, the first failing section ends decoding,
// then a missing `agent`, then a missing `transport`); a date-time is read as a one-entry table
// under a marker key; a section may also be given positionally as an array. Every failure is
// `invalid_toml` with the reader's message and " at line L column C" of the section (or of the
// syntax error). `manifest_to_toml` writes each present section as a table, keys in member order,
// maps as sub-tables after the plain keys; it fails (`invalid_toml`) on a `cwd` that is not UTF-8
// and on a `backoff_secs` of 2^63 or more, which TOML integers cannot hold.
//
// The signing payload is the compact JSON form of the manifest without the publisher's
// `signature` (so comments, layout, ignored keys and keys equal to their defaults never change
// it). `verify_manifest_signature` checks an Ed25519 signature (RFC 8032, no small-order checks)
// over it with the key in `key_id`; the steps and their order are those of `ManifestError` below.
// All functions are pure; thread-safe.

enum class ManifestErrorKind : std::uint8_t {
  invalid_toml,       // "manifest is not valid TOML: {}"
  invalid_json,       // "manifest is not valid JSON: {}"
  validation,         // "manifest validation failed: {}"
  signature,          // "signature verification failed: {}"
  publisher_key,      // "publisher key is malformed: {}"
  missing_publisher,  // "missing publisher info on signed manifest"
  bundle_io,          // "bundle I/O error: {}"
};

struct ManifestError {
  ManifestErrorKind kind;
  std::string message;  // empty for missing_publisher

  std::string display() const;
  bool operator==(const ManifestError&) const = default;
};

// A value or a ManifestError.
template <class T>
using ManifestResult = base::Expected<T, ManifestError>;

// The section a key of the manifest's root table names, compared byte for byte; `skip` for any
// other key (its value is passed over).
enum class ManifestSection : std::uint8_t { agent, publisher, runtime, lifecycle, transport, capabilities, skip };
ManifestSection match_manifest_section_key(std::string_view key);

ManifestResult<AgentManifest> parse_manifest_toml(std::string_view text);
ManifestResult<std::string> manifest_to_toml(const AgentManifest& manifest);
ManifestResult<std::string> manifest_signing_payload(const AgentManifest& manifest);

// Strict standard base64 of a `key_id` or `signature`: the bytes, or the decoder's message
// ("Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset
// {}.", "Invalid padding").
kiv::base::Outcome<std::string> decode_publisher_base64(std::string_view text);

// Nothing when the signature holds; else the first failure: missing_publisher; publisher_key
// "missing key_id"; signature "missing signature"; publisher_key "key_id base64: {}", "key_id must
// be 32 bytes", "signature error: Cannot decompress Edwards point"; signature "signature base64:
// {}", "signature must be 64 bytes"; invalid_json from the payload; signature "signature error:
// Cannot use scalar with high-bit set" (S not below the group order) or "signature error:
// Verification equation was not satisfied".
std::optional<ManifestError> verify_manifest_signature(const AgentManifest& manifest);

}  // namespace kiv::registry
