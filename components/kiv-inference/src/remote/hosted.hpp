// The hosted route of proprietary sources: the credential of the source (an account token or a
// key from the environment or keychain), the refusal of response formats, the hosted call
// (organisation lookup cached per base and token, a Responses-style request whose event-stream
// reply is folded into one response) and the one reactive token refresh after a 401/403.
//
// `ManagedOrgCache` is process-wide and only grows; its mutex is held for a lookup or an insert
// only, never across a request. Everything else belongs to one call.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/records/stream_event.hpp"
#include "kiv/inference/remote/send.hpp"

namespace kiv::inference {

// The events of an event-stream body: events end at blank lines (CRLF, LF or CR line ends);
// "event:" names an event, "data:" lines join with "\n"; an event with a name and data goes to
// the Responses stream parser.
std::vector<ProviderStreamEvent> parse_sse_body(std::string_view body);

// The process-wide organisation cache: (base without trailing "/", token) -> (organisation id,
// user id).
class ManagedOrgCache {
 public:
  std::optional<std::pair<std::string, std::string>> find(const std::string& base, const std::string& token) const;
  void insert(const std::string& base, const std::string& token, std::pair<std::string, std::string> ids);
  void clear();  // for tests
  static ManagedOrgCache& global();

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> entries_;
};

// The hosted call with a token (throws nothing; failures are values).
boost::asio::awaitable<ProtocolResult<ProviderResponse>> call_managed_inference(std::string base, std::string token,
                                                                                const RemoteBackend& backend,
                                                                                const ProviderRequest& request);

// The whole proprietary route inside `send_provider_request`.
boost::asio::awaitable<ProtocolResult<ProviderResponse>> send_proprietary_request(const ProviderRequest& request,
                                                                                  const ModelSchema& model,
                                                                                  std::string endpoint,
                                                                                  const RemoteBackend& backend);

// The reason given when a hosted source has no credential.
boost::asio::awaitable<std::string> explain_missing_credential(const RemoteBackend& backend);

}  // namespace kiv::inference
