// The Bedrock Converse route of `send_provider_request`: AWS credentials (environment, then
// keychain), the region taken from the source's endpoint (lower-case letters, digits and "-"
// only), one call signed with Signature Version 4 to the regional runtime host. No key pool,
// no retry. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/inference/remote/send.hpp"

namespace kiv::inference {

// "Bedrock model endpoint must be the AWS region (e.g. \"us-east-1\")".
inline constexpr std::string_view kBedrockRegionText =
    "Bedrock model endpoint must be the AWS region (e.g. \"us-east-1\")";
inline constexpr std::string_view kBedrockCredentialsText =
    "Bedrock requires AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (plus AWS_SESSION_TOKEN for "
    "temporary creds)";

// Whether a region name can be put into a host name: not empty, only a-z, 0-9 and "-".
bool is_valid_bedrock_region(std::string_view region) noexcept;

boost::asio::awaitable<ProtocolResult<ProviderResponse>> send_bedrock_request(const ProviderRequest& request,
                                                                              std::string region,
                                                                              const RemoteBackend& backend);

}  // namespace kiv::inference
