// Credentials out of texts that are shown: log events, error messages.
//
// A URL may carry a credential in two places: its user info (`ws://user:password@host`, or a
// token alone before the "@", as `https://<token>@host`) and its query (`?key=...`,
// `&access_token=...`, the signature of a signed URL). `redact_credentials` writes a text with
// both replaced, wherever a URL stands in it (a field that holds one URL, or an error message
// that names one), so that the host, port and path stay readable and the secret does not.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// `text` scanned once from its start, with
//   - the user info of each URL authority (what follows "://" up to the first white space, "#",
//     ")", "/" or "?") replaced by "REDACTED@", the host kept: the whole user info goes, since
//     the part before the "@" may itself be a token;
//   - the value of each credential parameter replaced by "REDACTED", its name kept as written: a
//     name of kCredentialParameters (ASCII case ignored) directly followed by "=", at the start
//     of the text or after "?" or "&", its value running up to the first white space, "&" or ")".
// Everything else is copied unchanged.
std::string redact_credentials(std::string_view text);

// The query parameter names whose values are credentials: API keys, tokens, passwords and the
// signatures of signed URLs (Azure's sig, CloudFront's Signature, S3's and Cloud Storage's).
inline constexpr std::string_view kCredentialParameters[] = {
    "key",       "api_key",   "apikey", "access_token",     "token",
    "password",  "secret",    "signature", "sig",           "x-amz-signature",
    "x-amz-security-token",   "x-goog-signature"};

}  // namespace kiv::base
