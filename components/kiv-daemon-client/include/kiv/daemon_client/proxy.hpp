// The shape every daemon method proxy shares, as building blocks for one-row declarations.
//
// A proxy is one asynchronous operation per daemon method: it builds the params from typed
// arguments, makes exactly one call on the client and converts the reply's result. A proxy is
// declared as one row (methods.hpp holds them all):
//
//   inline constexpr Proxy<"memory.query", Object<Text<"query">, OptionalU32<"k">>,
//                          JsonText<"serialize memory.query result: {}">> memory_query{};
//
//   std::string facts = co_await memory_query(client, "rust", std::optional<std::uint32_t>(5));
//
// The params shape gives the proxy's argument list, in order (the `Arg` of each field); the
// result conversion gives its success type (`Value`, void for a dropped result). Calling order
// is fixed: build the params (a JSON-text argument that is not exactly one JSON value is refused
// with ParamsError before the client connects, takes an id or sends anything), make one call,
// convert the result. Nothing is retried and no default is added: an absent optional argument
// leaves its key out, a present empty text is sent as "" (the tenant alone counts "" as absent),
// a NaN or infinite double is sent as null.
//
// Failures are thrown as DaemonError with the exact text the caller shows: the call's own texts
// (client.hpp), the row's parse message, or the row's result message. A result of the wrong
// shape is never turned into a value silently: where a row's conversion has a message, any
// result that does not fit (a number outside the 32 bits of a count included) fails with it,
// carrying the whole result as compact JSON.
//
// Proxies keep no state; the row objects are constants and may be used from any thread, any
// number of calls at once. The returned awaitable owns a copy of the client handle and of the
// arguments, and must run on a kiv::base AsyncRuntime like DaemonClient::call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/utf8.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/json/value.hpp"

namespace kiv::daemon_client::proxy {

// A method name, key or message text as a template argument.
template <std::size_t N>
struct Name {
  char text[N]{};
  consteval Name(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {
// `message` with its first "{}" replaced by `detail`.
std::string fill(std::string_view message, std::string_view detail);
// `text` as exactly one JSON value (white space around it allowed), or ParamsError with
// `message` holding the reader's description of the fault.
json::Value parse_argument(std::string_view text, std::string_view message);
// Throws DaemonError with `message` holding `result` as compact JSON.
[[noreturn]] void shape_error(std::string_view message, const json::Value& result);
// `result` as compact JSON text; a failure to write gives `message` with the writer's text.
std::string write_result(const json::Value& result, std::string_view message);
// The result held as an unsigned 64-bit integer, else nullopt.
std::optional<std::uint64_t> as_u64(const json::Value& result);
// A list of texts read from `result`, or DaemonError with `message` holding the reader's text.
std::vector<std::string> text_list(const json::Value& result, std::string_view message);
}  // namespace detail

template <class... A>
struct ArgList {};

inline constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;

// ---- Object fields --------------------------------------------------------------------------
// Each field names its key, the C++ type of its argument (`Arg`) and how it is put in.

template <Name Key>
struct Text {
  using Arg = std::string;
  static void put(json::Object& o, Arg a) { o.insert_or_assign(std::string(Key.view()), json::Value(std::move(a))); }
};
template <Name Key>
struct OptionalText {
  using Arg = std::optional<std::string>;
  static void put(json::Object& o, Arg a) {
    if (a) o.insert_or_assign(std::string(Key.view()), json::Value(std::move(*a)));
  }
};
// An optional text where the empty text counts as absent.
template <Name Key>
struct Tenant {
  using Arg = std::optional<std::string>;
  static void put(json::Object& o, Arg a) {
    if (a && !a->empty()) o.insert_or_assign(std::string(Key.view()), json::Value(std::move(*a)));
  }
};
template <Name Key>
struct Texts {
  using Arg = std::vector<std::string>;
  static void put(json::Object& o, Arg a) {
    json::Array items;
    items.reserve(a.size());
    for (std::string& s : a) items.emplace_back(std::move(s));
    o.insert_or_assign(std::string(Key.view()), json::Value(std::move(items)));
  }
};
template <Name Key>
struct OptionalTexts {
  using Arg = std::optional<std::vector<std::string>>;
  static void put(json::Object& o, Arg a) {
    if (a) Texts<Key>::put(o, std::move(*a));
  }
};
template <Name Key>
struct U32List {
  using Arg = std::vector<std::uint32_t>;
  static void put(json::Object& o, const Arg& a) {
    json::Array items;
    items.reserve(a.size());
    for (std::uint32_t n : a) items.push_back(json::Value::from_u64(n));
    o.insert_or_assign(std::string(Key.view()), json::Value(std::move(items)));
  }
};
template <Name Key, class T>
struct Plain {
  using Arg = T;
  static void put(json::Object& o, Arg a) { o.insert_or_assign(std::string(Key.view()), json::Value(a)); }
};
template <Name Key, class T>
struct OptionalPlain {
  using Arg = std::optional<T>;
  static void put(json::Object& o, Arg a) {
    if (a) o.insert_or_assign(std::string(Key.view()), json::Value(*a));
  }
};
template <Name Key> using U32 = Plain<Key, std::uint32_t>;
template <Name Key> using OptionalU32 = OptionalPlain<Key, std::uint32_t>;
template <Name Key> using U64 = Plain<Key, std::uint64_t>;
template <Name Key> using Bool = Plain<Key, bool>;
// Doubles: NaN and infinities go in as null (the JSON value holds finite numbers only).
template <Name Key> using F64 = Plain<Key, double>;
template <Name Key> using OptionalF64 = OptionalPlain<Key, double>;
// A JSON-text argument, parsed first and put in as the parsed value, whatever its kind.
template <Name Key, Name Message>
struct JsonArg {
  using Arg = std::string;
  static void put(json::Object& o, const Arg& a) {
    o.insert_or_assign(std::string(Key.view()), detail::parse_argument(a, Message.view()));
  }
};
// An optional JSON-text argument: absent leaves the key out, present is parsed like JsonArg.
template <Name Key, Name Message>
struct OptionalJsonArg {
  using Arg = std::optional<std::string>;
  static void put(json::Object& o, const Arg& a) {
    if (a) o.insert_or_assign(std::string(Key.view()), detail::parse_argument(*a, Message.view()));
  }
};
// A JSON value the caller has already parsed.
template <Name Key>
struct OptionalValue {
  using Arg = std::optional<json::Value>;
  static void put(json::Object& o, Arg a) {
    if (a) o.insert_or_assign(std::string(Key.view()), std::move(*a));
  }
};

// ---- Params shapes --------------------------------------------------------------------------

// No arguments: "params": null.
struct NoParams {
  using Args = ArgList<>;
  static json::Value build() { return json::Value(); }
};
// No arguments: "params": {}.
struct EmptyObject {
  using Args = ArgList<>;
  static json::Value build() { return json::Value(json::Object{}); }
};
// A new object of the fields, one argument per field in order; an object even when empty.
template <class... F>
struct Object {
  using Args = ArgList<typename F::Arg...>;
  static json::Value build(typename F::Arg... a) {
    json::Object o;
    (F::put(o, std::move(a)), ...);
    return json::Value(std::move(o));
  }
};
// One JSON text that is the whole params, sent as parsed whatever its kind.
template <Name Message>
struct Request {
  using Args = ArgList<std::string>;
  static json::Value build(const std::string& text) { return detail::parse_argument(text, Message.view()); }
};
// As Request, but an absent text sends null without parsing.
template <Name Message>
struct OptionalRequest {
  using Args = ArgList<std::optional<std::string>>;
  static json::Value build(const std::optional<std::string>& text) {
    return text ? detail::parse_argument(*text, Message.view()) : json::Value();
  }
};
// An optional JSON text that selects what the method reads: absent or blank (nothing but white
// space) sends {}, any other text is the whole params, parsed like Request.
template <Name Message>
struct OptionalSelector {
  using Args = ArgList<std::optional<std::string>>;
  static json::Value build(const std::optional<std::string>& text) {
    if (!text || base::utf8::trim_white_space(*text).empty()) return json::Value(json::Object{});
    return detail::parse_argument(*text, Message.view());
  }
};
// An absent text sends null; a given one sends {Key: the parsed value}.
template <Name Key, Name Message>
struct OptionalWrappedRequest {
  using Args = ArgList<std::optional<std::string>>;
  static json::Value build(const std::optional<std::string>& text) {
    if (!text) return json::Value();
    json::Object o;
    o.insert_or_assign(std::string(Key.view()), detail::parse_argument(*text, Message.view()));
    return json::Value(std::move(o));
  }
};
// The params of `Inner` as the single element of an array.
template <class Inner>
struct OneElementArray {
  using Args = typename Inner::Args;
  template <class... A>
  static json::Value build(A&&... a) {
    json::Array items;
    items.push_back(Inner::build(std::forward<A>(a)...));
    return json::Value(std::move(items));
  }
};
// The caller's params text through DaemonClient::call_json, whose texts ("invalid {method}
// params JSON: {}", "serialize {method} response: {}") are the proxy's; the result comes back
// as compact JSON text.
struct PassThrough {
  using Args = ArgList<std::string>;
};

// The params of `Shape` as compact JSON text, for callers that hand a params text to a request
// or pass-through row; refused arguments throw ParamsError as the row would.
template <class Shape, class... A>
std::string write_params(A&&... args) {
  return json::to_string(Shape::build(std::forward<A>(args)...));
}

// ---- Result conversions ---------------------------------------------------------------------

// The result as compact JSON text.
template <Name Message>
struct JsonText {
  using Value = std::string;
  static Value convert(const json::Value& r) { return detail::write_result(r, Message.view()); }
};
// The result's plain text rendering (the same compact JSON text; no message).
struct Rendered {
  using Value = std::string;
  static Value convert(const json::Value& r) { return json::to_string(r); }
};
// The text given back by DaemonClient::call_json (PassThrough only).
struct Passed {
  using Value = std::string;
};
// An unsigned 64-bit integer; anything else fails with Message.
template <Name Message>
struct U64Number {
  using Value = std::uint64_t;
  static Value convert(const json::Value& r) {
    if (auto n = detail::as_u64(r)) return *n;
    detail::shape_error(Message.view(), r);
  }
};
// An unsigned integer that fits 32 bits; anything else, a larger number included, fails with
// Message.
template <Name Message>
struct U32Number {
  using Value = std::uint32_t;
  static Value convert(const json::Value& r) {
    if (auto n = detail::as_u64(r); n && *n <= kU32Max) return static_cast<Value>(*n);
    detail::shape_error(Message.view(), r);
  }
};
// A string result's content; any other result gives the empty text.
struct StringOrEmpty {
  using Value = std::string;
  static Value convert(const json::Value& r) { return r.is_string() ? r.as_string() : std::string(); }
};
// True only for the JSON true.
struct IsTrue {
  using Value = bool;
  static Value convert(const json::Value& r) { return r.is_bool() && r.as_bool(); }
};
// An array of strings, in order; anything else fails with Message holding the reader's text.
template <Name Message>
struct TextList {
  using Value = std::vector<std::string>;
  static Value convert(const json::Value& r) { return detail::text_list(r, Message.view()); }
};
// The result is dropped once the call has succeeded.
struct Nothing {
  using Value = void;
};
// Null gives absent, a string its content; anything else fails with Message.
template <Name Message>
struct OptionalString {
  using Value = std::optional<std::string>;
  static Value convert(const json::Value& r) {
    if (r.is_null()) return std::nullopt;
    if (r.is_string()) return r.as_string();
    detail::shape_error(Message.view(), r);
  }
};
// Null gives absent; anything else its compact JSON text.
template <Name Message>
struct OptionalJsonText {
  using Value = std::optional<std::string>;
  static Value convert(const json::Value& r) {
    if (r.is_null()) return std::nullopt;
    return detail::write_result(r, Message.view());
  }
};
// True only when the result is an object whose Member is the JSON true.
template <Name Member>
struct MemberIsTrue {
  using Value = bool;
  static Value convert(const json::Value& r) {
    const json::Value* m = r.find(Member.view());
    return m != nullptr && m->is_bool() && m->as_bool();
  }
};
// The string Member of an object result; absent in every other case.
template <Name Member>
struct OptionalStringMember {
  using Value = std::optional<std::string>;
  static Value convert(const json::Value& r) {
    const json::Value* m = r.find(Member.view());
    if (m != nullptr && m->is_string()) return m->as_string();
    return std::nullopt;
  }
};
// The boolean Member of an object result; anything else fails with Message.
template <Name Member, Name Message>
struct BoolMember {
  using Value = bool;
  static Value convert(const json::Value& r) {
    const json::Value* m = r.find(Member.view());
    if (m != nullptr && m->is_bool()) return m->as_bool();
    detail::shape_error(Message.view(), r);
  }
};
// The count Member of an object result, an unsigned integer that fits 32 bits; anything else
// fails with Message.
template <Name Member, Name Message>
struct CountMember {
  using Value = std::uint32_t;
  static Value convert(const json::Value& r) {
    const json::Value* m = r.find(Member.view());
    if (auto n = m != nullptr ? detail::as_u64(*m) : std::nullopt; n && *n <= kU32Max) {
      return static_cast<Value>(*n);
    }
    detail::shape_error(Message.view(), r);
  }
};
// The count Member of an object result, 0 when it is missing or not an unsigned integer; a
// count beyond 32 bits fails with Message.
template <Name Member, Name Message>
struct CountMemberOrZero {
  using Value = std::uint32_t;
  static Value convert(const json::Value& r) {
    const json::Value* m = r.find(Member.view());
    const std::optional<std::uint64_t> n = m != nullptr ? detail::as_u64(*m) : std::nullopt;
    if (!n) return 0;
    if (*n > kU32Max) detail::shape_error(Message.view(), r);
    return static_cast<Value>(*n);
  }
};
// Member of an object result as it is (a null member stays null), or the empty array, as
// compact JSON text.
template <Name Member, Name Message>
struct MemberOrEmptyArray {
  using Value = std::string;
  static Value convert(const json::Value& r) {
    const json::Value* m = r.find(Member.view());
    return detail::write_result(m != nullptr ? *m : json::Value(json::Array{}), Message.view());
  }
};

// ---- The proxy ------------------------------------------------------------------------------

template <Name Method, class Params, class Result, class Args = typename Params::Args>
struct Proxy;

template <Name Method, class Params, class Result, class... A>
struct Proxy<Method, Params, Result, ArgList<A...>> {
  static constexpr std::string_view method = Method.view();
  using Value = typename Result::Value;

  boost::asio::awaitable<Value> operator()(DaemonClient client, A... args) const {
    if constexpr (std::is_same_v<Params, PassThrough>) {
      static_assert(std::is_same_v<Result, Passed>, "a pass-through proxy gives back the call's text");
      auto op = client.call_json(std::string(method), std::move(args)...);
      co_return co_await std::move(op);
    } else {
      json::Value params = Params::build(std::move(args)...);
      auto op = client.call(std::string(method), std::move(params));
      json::Value result = co_await std::move(op);
      if constexpr (std::is_void_v<Value>) {
        co_return;
      } else {
        co_return Result::convert(result);
      }
    }
  }
};

// A pass-through row: the caller's params text in, the result's compact JSON text out.
template <Name Method>
using PassThroughProxy = Proxy<Method, PassThrough, Passed>;

}  // namespace kiv::daemon_client::proxy
