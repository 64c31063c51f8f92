// Remote endpoints: the protocol handler names, the Gemini and Vertex AI request URLs, the
// certificate-store notice and the web client's construction (the Anthropic cache-control marker
// is the Anthropic protocol's, protocol/anthropic.hpp).
//
// There is no process-wide client: the inference service builds its web client when it is made
// and hands it to the web and speech routes; a caller of those routes without a service passes
// its own or gets one built for the call. Client handles may be used from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "kiv/base/expected.hpp"
#include "kiv/http/client.hpp"
#include "kiv/inference/remote/settings.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

// Handler names in the order of the protocol enumeration: open_ai_compat, open_router,
// open_ai_responses, anthropic, google, azure_open_ai, vertex_ai, bedrock.
inline constexpr std::array<std::string_view, 8> kProtocolHandlerNames = {
    "openai", "openrouter", "openai-responses", "anthropic",
    "google-gemini", "azure-openai", "vertex-ai", "bedrock"};

// "{base}/v1beta/models/{model}:generateContent?key={key}", trailing "/" of base removed, no
// escaping.
std::string gemini_generate_url(std::string_view base, std::string_view model, std::string_view key);
// "{base}/publishers/google/models/{model}:generateContent", trailing "/" of base removed.
std::string vertex_generate_url(std::string_view base, std::string_view model);

// The note that an HTTP client could not use the operating system's certificate store. Also
// known as the TLS trust warning.
struct CertStoreNotice {
  std::string os_store_error;
  std::string detail;
  bool bundle_failed = false;
};
using TlsTrustWarning = CertStoreNotice;

std::string cert_store_notice_text(const CertStoreNotice& notice);

// A web client: defaults plus the whole-request limit and the CA file of `settings`. Throws
// http::Error when it cannot be built.
http::Client make_web_client(const InferenceSettings& settings);
// The same, or the text of the error that kept it from being built.
base::Expected<http::Client, std::string> build_web_client(const InferenceSettings& settings);

}  // namespace kiv::inference
