/*
 * Gathers settings from the environment and builds the request URLs, the certificate notice and
 * the web client that remote calls use. Environment values override the built-in defaults only
 * when they are usable, so a malformed number leaves its default in place without an error.
 */
#include "kiv/inference/remote/endpoints.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "kiv/inference/remote/settings.hpp"
#include "protocol/gemini.hpp"
#include "remote/request_helpers.hpp"

namespace kiv::inference {

namespace {

// Accepts a whole decimal number above zero: "1500" gives 1500 ms, while "1500ms", "0", "-5" and
// an empty value give nothing.
std::optional<std::chrono::milliseconds> positive_ms(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  // `end` must have reached the end of the string, otherwise the leading digits of "10s" would
  // pass as 10.
  if (*end != '\0' || n <= 0) return std::nullopt;
  return std::chrono::milliseconds(n);
}

}  // namespace

InferenceSettings InferenceSettings::from_environment() {
  InferenceSettings s;
  if (const char* v = std::getenv("HF_ENDPOINT"); v != nullptr && *v != 0) s.hub_endpoint = v;
  if (const char* v = std::getenv("HF_TOKEN"); v != nullptr && *v != 0) s.hub_token = v;
  if (auto v = positive_ms("KIV_HUB_HEAD_TIMEOUT_MS")) s.hub_head_timeout = *v;
  if (auto v = positive_ms("KIV_HUB_STALL_TIMEOUT_MS")) s.hub_stall_timeout = *v;
  // The parser is reused here for its checks alone: the count is a number of bytes, not a time.
  if (auto v = positive_ms("KIV_HUB_MIN_RATE_BYTES")) s.hub_min_rate_bytes = static_cast<std::uint64_t>(v->count());
  if (auto v = positive_ms("KIV_HUB_MIN_RATE_WINDOW_MS")) s.hub_min_rate_window = *v;
  return s;
}

std::string gemini_generate_url(std::string_view base, std::string_view model, std::string_view key) {
  return gemini_handler().request_url(RequestTarget{base, model, key, std::nullopt});
}

std::string vertex_generate_url(std::string_view base, std::string_view model) {
  // The key is left empty because the Vertex URL does not carry one, unlike the Gemini call above.
  return vertex_ai_handler().request_url(RequestTarget{base, model, {}, std::nullopt});
}

std::string cert_store_notice_text(const CertStoreNotice& notice) {
  // The two cases differ in reach: with the bundle also unusable every TLS request fails,
  // otherwise only hosts signed by a private or corporate CA do.
  if (notice.bundle_failed) {
    return fmt::format(
        "the OS certificate store failed to load ({}) and the built-in public CA bundle could not be used "
        "either, so every TLS request from this HTTP client will fail. {}",
        notice.os_store_error, notice.detail);
  }
  return fmt::format(
      "the OS certificate store failed to load ({}), so this HTTP client now trusts only the built-in public "
      "CA bundle \xE2\x80\x94 calls to endpoints signed by a private or corporate CA will fail. {}",
      notice.os_store_error, notice.detail);
}

// Lets exceptions from building the client pass through. Callers that need an error value use
// `build_web_client`.
http::Client make_web_client(const InferenceSettings& settings) {
  http::ClientOptions options;
  options.total_timeout = settings.web_request_timeout;
  options.ca_file = settings.ca_file;
  return http::Client(std::move(options));
}

base::Expected<http::Client, std::string> build_web_client(const InferenceSettings& settings) {
  try {
    return make_web_client(settings);
  } catch (const std::exception& e) {
    // The text is copied because `e.what()` is valid only as long as the exception lives.
    return std::string(e.what());
  }
}

}  // namespace kiv::inference
