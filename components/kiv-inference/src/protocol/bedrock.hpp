// The AWS Bedrock Converse protocol and what authenticates a Converse call: the credentials from
// the environment (or the keychain), the path encoding of model ids and AWS Signature Version 4
// over kiv-base's SHA-256 and HMAC-SHA256.
//
// Pure functions except `aws_credentials_from_env`, which reads the environment and the keychain
// at call time; the handler is a static object shared by all threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/records/credentials.hpp"

namespace kiv::inference {

// The handler of ApiProtocol::bedrock ("bedrock"). It streams nothing.
const ProtocolHandler& bedrock_handler() noexcept;

json::Value bedrock_build_body(const ProviderRequest& request);

struct AwsCredentials {
  std::string access_key_id;       // not empty
  std::string secret_access_key;   // not empty
  std::optional<std::string> session_token;  // not empty when present
  bool operator==(const AwsCredentials&) const = default;
};

// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (both needed) and AWS_SESSION_TOKEN (optional; an
// empty value counts as missing), each looked up anew.
std::optional<AwsCredentials> aws_credentials_from_env(const CredentialLookup& lookup);
// The same with the environment lookup.
std::optional<AwsCredentials> aws_credentials_from_env();

// Each byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex), "/" and "%" included.
std::string encode_path_segment(std::string_view text);

// What one signature covers.
struct SigV4Request {
  AwsCredentials credentials;
  std::string region;
  std::string service;
  std::string method;
  std::string path;   // holds the already encoded model id; each segment is encoded once more
  std::string query;
  HeaderPairs headers;  // e.g. ("host", ...), ("content-type", "application/json")
  std::string body;     // the exact bytes sent
  std::string amz_date;    // "%Y%m%dT%H%M%SZ"
  std::string date_stamp;  // "%Y%m%d"
};

// The headers to send: the given pairs unchanged, then "x-amz-date", "x-amz-security-token"
// when there is a session token, and "authorization".
HeaderPairs sign_aws_sigv4(const SigV4Request& request);

// The canonical request that `sign_aws_sigv4` signs (for checks against published vectors).
std::string sigv4_canonical_request(const SigV4Request& request);

}  // namespace kiv::inference
