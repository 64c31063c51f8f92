/*
 * Sends a method and its JSON params through the object's client, and turns JSON reading or
 * writing failures into errors that carry the caller's wording.
 */
#include "daemon_call.hpp"

#include <exception>

#include "kiv/json/error.hpp"

namespace kiv::ffi_python::daemon {

kiv::json::Value call(Self self, std::string method, kiv::json::Value params) {
  RuntimeState& rt = runtime_state(self.object);
  return wait_for_call(rt.client, std::move(method), std::move(params));
}

std::string call_json(Self self, std::string method, kiv::json::Value params, std::string_view what) {
  // `method` is copied here, not moved, because the failure text below still has to name it.
  kiv::json::Value result = call(self, method, std::move(params));
  try {
    return kiv::json::to_string(result);
  } catch (const std::exception& e) {
    throw runtime_error("serialize " + method + " " + std::string(what) + ": " + e.what());
  }
}

kiv::json::Value parse(const std::string& text, std::string_view message, PyErrorKind kind) {
  try {
    return kiv::json::parse(text);
  } catch (const kiv::json::Error& e) {
    throw EntryError(kind, daemon_client::proxy::detail::fill(message, e.what()));
  }
}

}  // namespace kiv::ffi_python::daemon
