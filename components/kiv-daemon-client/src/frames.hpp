// JSON-RPC frames of the daemon connection: the shape every incoming text message is read into,
// and the frames this client writes (compact JSON, members in key byte order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::daemon_client {

struct JsonRpcErrorPayload {
  std::int64_t code = 0;
  std::string message;
};

// A text message from the daemon. A member missing or null is absent; others are ignored.
// No "method": a reply; "method" and "id": a request; "method" alone: a notification.
struct IncomingFrame {
  std::optional<std::string> method;
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<JsonRpcErrorPayload> error;
  std::optional<json::Value> id;
};

KIV_JSON_DECLARE(JsonRpcErrorPayload);
KIV_JSON_DECLARE(IncomingFrame);

// Reads one incoming frame; throws kiv::json::Error.
IncomingFrame parse_incoming_frame(std::string_view text);

// "{code} {message}", the error text a reply slot carries.
std::string error_text(const JsonRpcErrorPayload& error);

std::string request_frame(std::uint64_t id, std::string_view method, json::Value params);
std::string notification_frame(std::string_view method, json::Value params);
std::string result_frame(json::Value id, json::Value result);
std::string error_frame(json::Value id, std::int64_t code, std::string message);

}  // namespace kiv::daemon_client
