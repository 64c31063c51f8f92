/*
 * Sends one Bedrock Converse request and turns the outcome into a provider response or an
 * inference error. Credentials are looked up first, then the region is checked, and only then are
 * the host, path and body built, signed and sent. The signature covers those exact values, so none
 * of them may change between signing and sending.
 */
#include "remote/bedrock_route.hpp"

#include <ctime>

#include <fmt/format.h>

#include "kiv/base/off_workers.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/json/value.hpp"
#include "protocol/bedrock.hpp"
#include "remote/request_helpers.hpp"

namespace kiv::inference {

namespace {

std::string replace_region(std::string form, std::string_view region) {
  constexpr std::string_view place = "{region}";
  // Replaces the first placeholder only. A form without one is returned unchanged, which allows a
  // fixed host in the settings.
  if (auto at = form.find(place); at != std::string::npos) form.replace(at, place.size(), region);
  return form;
}

}  // namespace

bool is_valid_bedrock_region(std::string_view region) noexcept {
  if (region.empty()) return false;
  for (char c : region) {
    // Dots, slashes, colons, "@" and upper-case letters all fail here, so "us-east-1" passes while
    // "us-east-1.example" does not.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

boost::asio::awaitable<ProtocolResult<ProviderResponse>> send_bedrock_request(const ProviderRequest& request,
                                                                              std::string region,
                                                                              const RemoteBackend& backend) {
  auto secrets = backend.accounts.secrets;
  const CredentialLookup lookup = [secrets](std::string_view name) {
    return resolve_keychain_api_key(name, secrets.get());
  };
  // The lookup owns a copy of the secrets pointer and `read` owns a copy of the lookup, so the
  // work that runs elsewhere refers to no local variable of this coroutine.
  auto read = [lookup] { return aws_credentials_from_env(lookup); };
  auto credentials = co_await base::run_off_workers(std::move(read));
  if (!credentials) co_return InferenceError::inference_failed(std::string(kBedrockCredentialsText));
  // The region becomes part of the host name: anything but a plain region name could move the
  // signed request (and its session token) to another host.
  if (!is_valid_bedrock_region(region)) co_return InferenceError::inference_failed(std::string(kBedrockRegionText));

  // The text is built once and used for both the signature and the request. Serialising it a
  // second time could yield other bytes and a signature mismatch.
  const std::string body = json::to_string(bedrock_build_body(request));
  const std::string host = replace_region(backend.settings.bedrock_host, region);
  const std::string path = fmt::format("/model/{}/converse", encode_path_segment(request.model));
  const std::string url = fmt::format("https://{}{}", host, path);

  // Both time strings come from this one reading of the clock. Two readings around midnight UTC
  // could give a date stamp that differs from the date in the full time, which Signature Version 4
  // rejects.
  const std::time_t now = std::chrono::system_clock::to_time_t(backend.clock->system_now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char amz_date[32];
  char date_stamp[16];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &utc);
  std::strftime(date_stamp, sizeof date_stamp, "%Y%m%d", &utc);

  SigV4Request sig;
  sig.credentials = std::move(*credentials);
  // The region is part of the signing scope and has to be the one placed in the host name.
  sig.region = region;
  sig.service = "bedrock";
  sig.method = "POST";
  sig.path = path;
  sig.headers = {{"host", host}, {"content-type", "application/json"}};
  sig.body = body;
  sig.amz_date = amz_date;
  sig.date_stamp = date_stamp;

  http::Request req;
  req.method = "POST";
  req.url = url;
  for (auto& [name, value] : sign_aws_sigv4(sig)) {
    // The host takes part in the signature but is not added as a header here, because the URL
    // already carries it.
    if (name != "host") req.headers.add(name, value);
  }
  req.body = http::BytesBody{body, ""};
  req.head_timeout = backend.settings.send_timeout;
  req.body_timeout = backend.settings.body_timeout;
  req.max_body_bytes = backend.settings.max_response_bytes;

  std::optional<InferenceError> failed;
  std::optional<http::Response> response;
  try {
    auto op = backend.client.send(std::move(req));
    response = co_await std::move(op);
  } catch (const http::Error& e) {
    // Status 0 means that the time ran out before a response head arrived. A timeout with a status
    // happened while reading the body and is reported by the next branch.
    if (e.is_timeout() && e.status() == 0) {
      failed = InferenceError::inference_failed(fmt::format(
          "Bedrock request timed out after {}s",
          std::chrono::duration_cast<std::chrono::seconds>(backend.settings.send_timeout).count()));
    } else if (e.kind() == http::ErrorKind::body || e.is_timeout()) {
      failed = InferenceError::inference_failed(fmt::format("read Bedrock body: {}", redact_secrets(e)));
    } else {
      failed = format_api_error(backend.notice(), "HTTP error", e);
    }
  }
  if (failed) co_return std::move(*failed);
  if (response->is_success()) co_return bedrock_handler().parse_response(response->body);
  // An HTTP error status is not an exception here. The message carries the status and just an
  // excerpt of the body.
  co_return InferenceError::inference_failed(
      fmt::format("Bedrock returned {}: {}", response->status, base::utf8::excerpt(response->body)));
}

}  // namespace kiv::inference
