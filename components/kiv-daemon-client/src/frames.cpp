/*
 * Reads the daemon's JSON text into typed frames and builds the outgoing requests, notifications,
 * results and errors as strings, keeping no state of its own. The field tables below tell the JSON
 * reader which member fills which struct field; the builders skip them and assemble a value tree
 * directly.
 */
#include "frames.hpp"

#include "kiv/json/record.hpp"

namespace kiv::daemon_client {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(JsonRpcErrorPayload, "JsonRpcErrorPayload",
                field("code", &JsonRpcErrorPayload::code),
                field("message", &JsonRpcErrorPayload::message));

KIV_JSON_DEFINE(IncomingFrame, "IncomingFrame",
                field("method", &IncomingFrame::method),
                field("params", &IncomingFrame::params),
                field("result", &IncomingFrame::result),
                field("error", &IncomingFrame::error),
                field("id", &IncomingFrame::id));

IncomingFrame parse_incoming_frame(std::string_view text) {
  return json::read<IncomingFrame>(text);
}

// Code and message are joined by one space, so code -32601 with message "no such method" gives
// "-32601 no such method".
std::string error_text(const JsonRpcErrorPayload& error) {
  return std::to_string(error.code) + " " + error.message;
}

std::string request_frame(std::uint64_t id, std::string_view method, json::Value params) {
  return json::to_string(json::Value::object({{"id", json::Value::from_u64(id)},
                                              {"jsonrpc", "2.0"},
                                              {"method", json::Value(method)},
                                              {"params", std::move(params)}}));
}

std::string notification_frame(std::string_view method, json::Value params) {
  return json::to_string(json::Value::object(
      {{"jsonrpc", "2.0"}, {"method", json::Value(method)}, {"params", std::move(params)}}));
}

// The id is a JSON value, not the integer that `request_frame` takes, so a reply can echo the
// daemon's id in whatever type it came.
std::string result_frame(json::Value id, json::Value result) {
  return json::to_string(
      json::Value::object({{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
}

std::string error_frame(json::Value id, std::int64_t code, std::string message) {
  // The nested "error" object comes before "id" because members are listed in key byte order.
  return json::to_string(json::Value::object(
      {{"error", json::Value::object({{"code", json::Value::from_i64(code)},
                                      {"message", json::Value(std::move(message))}})},
       {"id", std::move(id)},
       {"jsonrpc", "2.0"}}));
}

}  // namespace kiv::daemon_client
