#pragma once
// The one body of the daemon-backed methods of KivRuntime.
//
// A method names its daemon method row (kiv/daemon_client/methods.hpp) and hands over its
// converted arguments; the body takes the object's client, builds the row's params with the
// interpreter lock held (a JSON-text argument that is not one JSON value is refused here and
// nothing is sent), waits for the one call with the lock released and signals checked
// (daemon_wait.hpp), and converts the result with the row's conversion. A failure of the params,
// the call or the conversion is one RuntimeError with the row's or the client's text unchanged
// (a body may name ValueError for the params a row refuses, and a body that reads an argument
// itself may raise ValueError first); nothing is retried. A
// Python signal whose handler raises ends the wait with that exception.
//
//   entry("state_snapshot", "...", [](Self self, OptionalText<"tenant"> tenant) -> Output {
//     return daemon::run<proxy::state_snapshot>(self, *tenant);
//   })
//
// A method without a row sends its own method name and params through `call_json`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon_wait.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/daemon_client/methods.hpp"
#include "kiv/ffi_python/binding.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"
#include "runtime_object.hpp"

namespace kiv::ffi_python::daemon {

namespace proxy = daemon_client::proxy;

// The params shape and result conversion of a row.
template <class Row>
struct RowParts;
template <proxy::Name M, class P, class R, class A>
struct RowParts<proxy::Proxy<M, P, R, A>> {
  using Params = P;
  using Result = R;
};

// `method` with `params` on the object's client; the result value.
kiv::json::Value call(Self self, std::string method, kiv::json::Value params);
// As `call`, the result as compact JSON text; a result that cannot be written fails with
// "serialize {method} {what}: {}".
std::string call_json(Self self, std::string method, kiv::json::Value params, std::string_view what = "result");
// `text` as one JSON value, or the EntryError of `kind` with `message` holding the reader's text.
kiv::json::Value parse(const std::string& text, std::string_view message,
                       PyErrorKind kind = PyErrorKind::runtime_error);

// `text` as one JSON value that also reads as the record T; either failure is the EntryError of
// `kind` with `message` holding the reader's text. The value is the caller's own, not the
// record written again.
template <class T>
kiv::json::Value parse_record(const std::string& text, std::string_view message,
                              PyErrorKind kind = PyErrorKind::runtime_error) {
  kiv::json::Value value = parse(text, message, kind);
  try {
    (void)kiv::json::from_value<T>(value);
  } catch (const kiv::json::Error& e) {
    throw EntryError(kind, daemon_client::proxy::detail::fill(message, e.what()));
  }
  return value;
}

// True when `text` holds nothing but Unicode white space (kiv-base's UTF-8 rule).
inline bool blank(std::string_view text) { return base::utf8::trim_white_space(text).empty(); }

// Runs the row with the arguments of its params shape; its conversion's value. Arguments the
// shape refuses raise the error of `Refused`.
template <auto Row, PyErrorKind Refused = PyErrorKind::runtime_error, class... A>
auto call_row(Self self, A&&... args) -> typename decltype(Row)::Value {
  using Parts = RowParts<std::remove_cv_t<decltype(Row)>>;
  const std::string method(Row.method);
  if constexpr (std::is_same_v<typename Parts::Params, proxy::PassThrough>) {
    kiv::json::Value params = parse(args..., "invalid " + method + " params JSON: {}");
    return call_json(self, method, std::move(params), "response");
  } else {
    kiv::json::Value params;
    try {
      params = Parts::Params::build(std::forward<A>(args)...);
    } catch (const daemon_client::DaemonError& e) {
      throw EntryError(Refused, e.what());
    }
    kiv::json::Value result = call(self, method, std::move(params));
    if constexpr (!std::is_void_v<typename decltype(Row)::Value>) {
      try {
        return Parts::Result::convert(result);
      } catch (const daemon_client::DaemonError& e) {
        throw runtime_error(e.what());
      }
    }
  }
}

// A conversion's value as the Python result.
template <class V>
Output output(V value) {
  if constexpr (std::is_same_v<V, std::uint32_t>) {
    return static_cast<std::uint64_t>(value);
  } else {
    return Output(std::move(value));
  }
}

// Runs the row; its value as the Python result (None for a dropped result).
template <auto Row, PyErrorKind Refused = PyErrorKind::runtime_error, class... A>
Output run(Self self, A&&... args) {
  if constexpr (std::is_void_v<typename decltype(Row)::Value>) {
    call_row<Row, Refused>(self, std::forward<A>(args)...);
    return None{};
  } else {
    return output(call_row<Row, Refused>(self, std::forward<A>(args)...));
  }
}

// Runs `f`; a failure of the call (a RuntimeError) gives `fallback` instead. Argument errors
// and interruptions still raise.
template <class F>
Output or_else(F&& f, Output fallback) {
  try {
    return f();
  } catch (const EntryError& e) {
    if (e.kind() != PyErrorKind::runtime_error) throw;
    return fallback;
  }
}

}  // namespace kiv::ffi_python::daemon
