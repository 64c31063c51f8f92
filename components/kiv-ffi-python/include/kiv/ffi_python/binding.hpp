#pragma once
// The checked argument binding: an entry's parameters are its body's parameter list.
//
// A body is a function whose parameters name and type the Python parameters, in order: a
// lambda written in its row, `entry("name", "docstring", [](Text<"key"> key) -> Output {...})`,
// or a shared body named by the row, `entry<&body::name>("name", "docstring")`. The text
// signature is generated from the parameter list, the frame matches and converts the
// arguments in parameter order before the body runs, and a parameter list that cannot be a
// text signature (a name used twice or not an identifier, a required parameter after an
// optional one, "$self" anywhere but first) does not compile. No body reads an argument by
// index.
//
//   Output run_vote(Text<"mode"> mode, Object<"agent_fn"> agent_fn, OptionalText<"budget_json"> budget);
//   -> "(mode, agent_fn, budget_json=None)"; *mode is the std::string, *budget a std::optional.
//
// Parameter types (Arg<"name", T> with T the converted value, *arg or arg->... to use it):
//   Text, OptionalText, Texts (sequence of str), OptionalTexts, U32, U32s (sequence of int),
//   OptionalU32, U64, OptionalBool, Bytes (a bytes object's content, copied; a str is refused),
//   OptionalU64, U64Or<"name", 50> ("=50"; None refused), F64, OptionalF64, Bool (required),
//   BoolOr<"name", false|true> ("=False"/"=True"),
//   Path, OptionalPath (a str naming a file: a NUL byte in it raises ValueError
//   "embedded null byte"),
//   Object (any object, a new reference), OptionalObject (None counts as absent),
//   Self (the receiver of a method, "$self", first), KeywordOnly<...> (after a "*").
// An optional type defaults to None: None and an omitted argument are the same.
//
// unwrap(result) turns a bridge result into the body's value, or throws the EntryError
// of the result's error kind with its message unchanged.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_python/frame.hpp"

namespace kiv::ffi_python {

// A parameter name as a template argument.
template <std::size_t N>
struct ParamName {
  char text[N]{};
  consteval ParamName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One parameter as the text signature shows it.
struct ParamInfo {
  std::string_view name;
  Parameter::Default default_value = Parameter::Default::required;
  bool keyword_only = false;
  bool self = false;
  std::uint64_t integer_default = 0;  // with Parameter::Default::integer
};

namespace binding {

constexpr bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace binding

// The first reason why `params` cannot be a text signature, or "" when it can.
constexpr std::string_view parameters_problem(std::span<const ParamInfo> params) {
  bool optional_seen = false, keyword_only_seen = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamInfo& p = params[i];
    if (p.self) {
      if (i != 0) return "$self must be the first parameter";
      continue;
    }
    if (!binding::is_identifier(p.name)) return "a parameter name is not an identifier";
    for (std::size_t j = 0; j < i; ++j) {
      if (params[j].name == p.name) return "a parameter name is used twice";
    }
    if (p.keyword_only) {
      keyword_only_seen = true;
      continue;
    }
    if (keyword_only_seen) return "a positional parameter follows a keyword-only one";
    if (p.default_value != Parameter::Default::required) {
      optional_seen = true;
    } else if (optional_seen) {
      return "a required parameter follows an optional one";
    }
  }
  return {};
}

namespace binding {

constexpr std::string_view default_text(Parameter::Default d) {
  switch (d) {
    case Parameter::Default::required: return "";
    case Parameter::Default::none: return "=None";
    case Parameter::Default::false_: return "=False";
    case Parameter::Default::true_: return "=True";
    case Parameter::Default::integer: return "";
  }
  return "";
}

// Writes the text signature of `params` into `out` (when given) and returns its length.
constexpr std::size_t write_signature(std::span<const ParamInfo> params, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (out != nullptr) out[n] = c;
      ++n;
    }
  };
  put("(");
  bool first = true, star = false;
  for (const ParamInfo& p : params) {
    if (!first) put(", ");
    first = false;
    if (p.self) {
      put("$self");
      continue;
    }
    if (p.keyword_only && !star) {
      put("*, ");
      star = true;
    }
    put(p.name);
    if (p.default_value == Parameter::Default::integer) {
      char digits[20]{};
      std::size_t count = 0;
      std::uint64_t v = p.integer_default;
      do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      put("=");
      while (count > 0) put(std::string_view(&digits[--count], 1));
    } else {
      put(default_text(p.default_value));
    }
  }
  put(")");
  return n;
}

}  // namespace binding

// ---- argument kinds ---------------------------------------------------------

// How a converted type is read from a Call, and its default in the text signature.
template <class T>
struct Convert;

#define KIV_FFI_CONVERT(Type, Omitted, Read)                                          \
  template <>                                                                         \
  struct Convert<Type> {                                                              \
    static constexpr Parameter::Default default_value = Parameter::Default::Omitted;  \
    static Type from(const Call& c, std::size_t i) { return c.Read(i); }              \
  }
KIV_FFI_CONVERT(std::string, required, text);
KIV_FFI_CONVERT(std::optional<std::string>, none, optional_text);
KIV_FFI_CONVERT(std::uint32_t, required, u32);
KIV_FFI_CONVERT(std::optional<std::uint32_t>, none, optional_u32);
KIV_FFI_CONVERT(std::uint64_t, required, u64);
KIV_FFI_CONVERT(std::optional<std::uint64_t>, none, optional_u64);
KIV_FFI_CONVERT(double, required, f64);
KIV_FFI_CONVERT(std::optional<double>, none, optional_f64);
KIV_FFI_CONVERT(bool, required, boolean);
KIV_FFI_CONVERT(std::optional<bool>, none, optional_boolean);
KIV_FFI_CONVERT(std::vector<std::string>, required, texts);
KIV_FFI_CONVERT(std::optional<std::vector<std::string>>, none, optional_texts);
KIV_FFI_CONVERT(std::vector<std::uint32_t>, required, u32s);
KIV_FFI_CONVERT(std::vector<std::uint8_t>, required, bytes);
KIV_FFI_CONVERT(PyRef, required, object);
#undef KIV_FFI_CONVERT

template <>
struct Convert<std::optional<PyRef>> {
  static constexpr Parameter::Default default_value = Parameter::Default::none;
  static std::optional<PyRef> from(const Call& c, std::size_t i) {
    if (!c.has(i)) return std::nullopt;
    return c.object(i);
  }
};

// A named parameter converted to T. A bool may name its default: Arg<"x", bool, false>.
template <ParamName Name, class T, auto... Default>
struct Arg {
  static_assert(sizeof...(Default) == 0 || (std::is_same_v<T, bool> && sizeof...(Default) == 1),
                "only a bool parameter names a default; an optional type defaults to None");

  T value;

  T& operator*() & { return value; }
  const T& operator*() const& { return value; }
  T&& operator*() && { return std::move(value); }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }

  static constexpr Parameter::Default default_value() {
    if constexpr (sizeof...(Default) == 1) {
      return ((Default ? Parameter::Default::true_ : Parameter::Default::false_), ...);
    } else {
      return Convert<T>::default_value;
    }
  }
  static constexpr ParamInfo info{Name.view(), default_value(), false, false};
  static Arg from(const Call& c, std::size_t i) { return Arg{Convert<T>::from(c, i)}; }
};

// The same parameter, keyword-only (a "*" precedes the first one).
template <class A>
struct KeywordOnly : A {
  static constexpr ParamInfo info{A::info.name, A::info.default_value, true, false};
  static KeywordOnly from(const Call& c, std::size_t i) { return KeywordOnly{A::from(c, i)}; }
};

// The receiver of a method (borrowed).
struct Self {
  PyObject* object;
  static constexpr ParamInfo info{"$self", Parameter::Default::required, false, true};
  static Self from(const Call& c, std::size_t) { return Self{c.self()}; }
};

// An unsigned 64-bit int with a default of its own, shown in the signature ("limit=50"):
// omitted gives `Default`; None, a negative or a non-int argument raises (TypeError,
// OverflowError).
template <ParamName Name, std::uint64_t Default>
struct U64Or {
  std::uint64_t value;

  std::uint64_t operator*() const { return value; }

  static constexpr ParamInfo info{Name.view(), Parameter::Default::integer, false, false, Default};
  static U64Or from(const Call& c, std::size_t i);
};

struct IntegerDefaultTag {};
template <>
struct Convert<IntegerDefaultTag> {
  static std::uint64_t from(const Call& c, std::size_t i) { return c.u64_or_default(i); }
};

template <ParamName Name, std::uint64_t Default>
U64Or<Name, Default> U64Or<Name, Default>::from(const Call& c, std::size_t i) {
  return U64Or{Convert<IntegerDefaultTag>::from(c, i)};
}

// The text of a path argument; a NUL byte would cut the name the system sees, so it raises
// ValueError "embedded null byte".
std::string checked_path(std::string text);

template <ParamName Name>
struct Path {
  std::string value;

  std::string& operator*() & { return value; }
  const std::string& operator*() const& { return value; }
  std::string&& operator*() && { return std::move(value); }
  const std::string* operator->() const { return &value; }

  static constexpr ParamInfo info{Name.view(), Parameter::Default::required, false, false};
  static Path from(const Call& c, std::size_t i) { return Path{checked_path(Convert<std::string>::from(c, i))}; }
};

template <ParamName Name>
struct OptionalPath {
  std::optional<std::string> value;

  std::optional<std::string>& operator*() & { return value; }
  const std::optional<std::string>& operator*() const& { return value; }
  std::optional<std::string>&& operator*() && { return std::move(value); }
  const std::optional<std::string>* operator->() const { return &value; }

  static constexpr ParamInfo info{Name.view(), Parameter::Default::none, false, false};
  static OptionalPath from(const Call& c, std::size_t i) {
    std::optional<std::string> text = Convert<std::optional<std::string>>::from(c, i);
    if (text) text = checked_path(std::move(*text));
    return OptionalPath{std::move(text)};
  }
};

template <ParamName N> using Text = Arg<N, std::string>;
template <ParamName N> using OptionalText = Arg<N, std::optional<std::string>>;
template <ParamName N> using Texts = Arg<N, std::vector<std::string>>;
template <ParamName N> using OptionalTexts = Arg<N, std::optional<std::vector<std::string>>>;
template <ParamName N> using U32 = Arg<N, std::uint32_t>;
template <ParamName N> using U32s = Arg<N, std::vector<std::uint32_t>>;
template <ParamName N> using Bytes = Arg<N, std::vector<std::uint8_t>>;
template <ParamName N> using OptionalU32 = Arg<N, std::optional<std::uint32_t>>;
template <ParamName N> using U64 = Arg<N, std::uint64_t>;
template <ParamName N> using OptionalU64 = Arg<N, std::optional<std::uint64_t>>;
template <ParamName N> using F64 = Arg<N, double>;
template <ParamName N> using OptionalF64 = Arg<N, std::optional<double>>;
template <ParamName N> using Bool = Arg<N, bool>;
template <ParamName N> using OptionalBool = Arg<N, std::optional<bool>>;
template <ParamName N, bool D> using BoolOr = Arg<N, bool, D>;
template <ParamName N> using Object = Arg<N, PyRef>;
template <ParamName N> using OptionalObject = Arg<N, std::optional<PyRef>>;

// ---- bodies and rows --------------------------------------------------------

template <class... P>
struct ParameterList {
  static constexpr std::array<ParamInfo, sizeof...(P)> params{P::info...};
  static constexpr std::string_view problem = parameters_problem(params);
  static constexpr std::size_t length = binding::write_signature(params, nullptr);
  static constexpr std::array<char, length + 1> text = [] {
    std::array<char, length + 1> out{};
    binding::write_signature(params, out.data());
    return out;
  }();
  static constexpr std::string_view signature() { return {text.data(), length}; }
};

template <class F>
struct BodyType;
template <class... P>
struct BodyType<Output (*)(P...)> {
  using List = ParameterList<P...>;
  template <std::size_t... K>
  static Output call(Output (*body)(P...), const Call& c, std::index_sequence<K...>) {
    // The receiver takes no argument slot. Braced initialisation converts in parameter order.
    constexpr std::size_t skip = ((P::info.self ? 1 : 0) + ... + 0);
    std::tuple<P...> args{P::from(c, K < skip ? 0 : K - skip)...};
    return std::apply(body, std::move(args));
  }
};

// The parameter list of a body function.
template <auto Body>
using ParametersOf = typename BodyType<decltype(Body)>::List;

// A body whose parameter list makes a valid text signature.
template <auto Body>
concept BindableBody = requires { typename ParametersOf<Body>; } && ParametersOf<Body>::problem.empty();

template <auto Body>
Output invoke(Call& c) {
  using Type = BodyType<decltype(Body)>;
  return Type::call(Body, c, std::make_index_sequence<ParametersOf<Body>::params.size()>{});
}

// The table row of a body.
template <auto Body>
constexpr EntryDef entry(const char* name, const char* doc) {
  static_assert(BindableBody<Body>,
                "this body's parameter list is not a valid text signature: ParametersOf<&body>::problem says why "
                "(a name used twice or not an identifier, a required parameter after an optional one, "
                "a positional one after a keyword-only one, or Self not first)");
  return EntryDef{name, ParametersOf<Body>::text.data(), doc, &invoke<Body>};
}

// The function a lambda without captures converts to.
template <class Lambda>
using LambdaFunction = decltype(+std::declval<Lambda>());

// The parameter list of a body written as a lambda.
template <class Lambda>
using LambdaParameters = typename BodyType<LambdaFunction<Lambda>>::List;

template <class Lambda>
Output invoke_lambda(Call& c) {
  using Type = BodyType<LambdaFunction<Lambda>>;
  return Type::call(+Lambda{}, c, std::make_index_sequence<Type::List::params.size()>{});
}

// The table row of an entry whose body is written in the row: a lambda without captures whose
// parameter list is the Python signature, as a body function's is.
//
//   entry("optimize", "The proposal without state dependencies ...",
//         [](Text<"proposal_json"> proposal_json) -> Output { return unwrap(optimize_json(*proposal_json)); })
template <class Lambda>
constexpr EntryDef entry(const char* name, const char* doc, Lambda) {
  static_assert(std::is_empty_v<Lambda>, "an entry's body captures nothing");
  using List = LambdaParameters<Lambda>;
  static_assert(List::problem.empty(),
                "this body's parameter list is not a valid text signature (a name used twice or not an "
                "identifier, a required parameter after an optional one, a positional one after a "
                "keyword-only one, or Self not first)");
  return EntryDef{name, List::text.data(), doc, &invoke_lambda<Lambda>};
}

// A bridge result as a body's value; a failure is thrown as the EntryError of its kind.
template <class T>
T unwrap(ffi_common::Result<T> result) {
  if (!result) {
    ffi_common::BridgeError error = std::move(result).error();
    throw EntryError(error.kind, std::move(error.message));
  }
  return std::move(result).value();
}

}  // namespace kiv::ffi_python
