#pragma once
// Bodies shared by the daemon-backed methods whose work is their row alone: the row is the
// template argument, the parameter list the method's Python signature.
//
//   entry<&body::request<proxy::sync_pump>>("sync_pump", "...")   ->  sync_pump($self, request_json)
#include <string>
#include <utility>

#include "daemon_call.hpp"

namespace kiv::ffi_python::body {

namespace proxy = kiv::daemon_client::proxy;

// No arguments.
template <auto Row>
Output no_args(Self self) {
  return daemon::run<Row>(self);
}

// One JSON text sent as the whole params (request rows).
template <auto Row>
Output request(Self self, Text<"request_json"> request_json) {
  return daemon::run<Row>(self, std::move(*request_json));
}

// One params JSON text passed through (pass-through rows).
template <auto Row>
Output params(Self self, Text<"params_json"> params_json) {
  return daemon::run<Row>(self, std::move(*params_json));
}

// One optional JSON text selecting what the method reads (selector rows): absent or blank sends
// {}; a text that is not one JSON value raises ValueError.
template <auto Row>
Output selector(Self self, OptionalText<"request_json"> request_json) {
  return daemon::run<Row, PyErrorKind::value_error>(self, std::move(*request_json));
}

}  // namespace kiv::ffi_python::body
