#pragma once
// The entry frame: the one road from the interpreter into every module entry.
//
// An entry is a table row {name, text signature, docstring, body}, written with
// entry<&body>(name, doc) from binding.hpp, which generates the text signature and
// the conversions from the body's parameter list. The text signature
// ("(proposal_json, tool_names, tool_fn)", "(label, options_json=None)",
// "($self, key)") is the argument description: parameters are matched by position
// and keyword with the interpreter's usual TypeError texts, a parameter written
// "=None" is optional (None and omitted are the same), "=False"/"=True" give a
// boolean default, and a bare "*" starts keyword-only parameters. The body gets its
// converted arguments, in parameter order, and returns an Output; it reports failure
// by throwing EntryError (one Python exception each) and anything else it throws is
// a panic, raised as the panic exception. The frame runs with the interpreter lock
// held; bodies that wait release it through the blocking bridge.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/no_destroy.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/ffi_python/python.hpp"

namespace kiv::ffi_python {

// The Python exception a failure becomes; bridge results carry the same kinds.
using PyErrorKind = kiv::ffi_common::ErrorKind;

// A failure that becomes exactly one Python exception of the given kind.
class EntryError : public std::runtime_error {
 public:
  EntryError(PyErrorKind kind, std::string message)
      : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}
  PyErrorKind kind() const noexcept { return kind_; }
  // The whole message, NUL bytes included (what() ends at the first one).
  const std::string& message() const noexcept { return message_; }

 private:
  PyErrorKind kind_;
  std::string message_;
};

// Sets the Python exception `type` with `message` whole, by its length (a NUL byte inside does
// not cut it; bytes that are not UTF-8 become U+FFFD). Needs the interpreter lock.
void set_error_message(PyObject* type, std::string_view message) noexcept;

inline EntryError value_error(std::string m) { return {PyErrorKind::value_error, std::move(m)}; }
inline EntryError runtime_error(std::string m) { return {PyErrorKind::runtime_error, std::move(m)}; }
inline EntryError type_error(std::string m) { return {PyErrorKind::type_error, std::move(m)}; }

// Thrown after a C API call failed and left its Python exception set.
struct PythonErrorSet {};

struct None {};

// What a body returns; converted to str, None, bool, int, list of str, or the object itself.
using Output = std::variant<None, std::string, std::optional<std::string>, bool, std::int64_t,
                            std::uint64_t, std::vector<std::string>, PyRef>;

struct Parameter {
  std::string name;
  // `integer`: an unsigned number (`integer_default`) when omitted.
  enum class Default { required, none, false_, true_, integer } default_value = Default::required;
  bool keyword_only = false;
  std::uint64_t integer_default = 0;
};

// A parsed text signature.
struct Signature {
  bool method = false;  // "$self" first
  std::vector<Parameter> parameters;
  std::size_t positional_count() const;  // parameters that may be given by position
  std::size_t required_positional() const;
  static Signature parse(std::string_view text);
};

class Call;
using Body = Output (*)(Call&);

struct EntryDef {
  const char* name;
  const char* signature;  // the text signature, parentheses included
  const char* doc;        // docstring, or "" for none
  Body body;
};

template <class T>
struct Convert;

// The matched arguments of one call, in parameter order (borrowed references). Read
// only through the binding's conversions, which know each argument's index.
class Call {
 public:
  Call(const EntryDef& def, const Signature& sig, PyObject* self) : def_(def), sig_(sig), self_(self) {}

  PyObject* self() const { return self_; }
  const char* name() const { return def_.name; }

 private:
  template <class T>
  friend struct Convert;

  // The raw argument, or nullptr when omitted or None.
  PyObject* raw(std::size_t i) const;
  bool has(std::size_t i) const { return raw(i) != nullptr; }

  std::string text(std::size_t i) const;
  std::optional<std::string> optional_text(std::size_t i) const;
  std::uint32_t u32(std::size_t i) const;
  std::uint64_t u64(std::size_t i) const;
  std::optional<std::uint32_t> optional_u32(std::size_t i) const;
  std::optional<std::uint64_t> optional_u64(std::size_t i) const;
  // The signature's number when omitted; None is refused like any other non-int.
  std::uint64_t u64_or_default(std::size_t i) const;
  double f64(std::size_t i) const;
  std::optional<double> optional_f64(std::size_t i) const;
  bool boolean(std::size_t i) const;  // the signature's default when omitted
  std::optional<bool> optional_boolean(std::size_t i) const;
  std::vector<std::string> texts(std::size_t i) const;
  std::optional<std::vector<std::string>> optional_texts(std::size_t i) const;
  // A sequence of ints, each unsigned 32-bit (a str is refused).
  std::vector<std::uint32_t> u32s(std::size_t i) const;
  // A bytes object's content, copied (anything else, a str included, is refused).
  std::vector<std::uint8_t> bytes(std::size_t i) const;
  PyRef object(std::size_t i) const;  // a new reference
  // A callable argument; TypeError when the object is not callable.
  PyRef callable(std::size_t i) const;

  friend PyObject* run_entry(const EntryDef&, const Signature&, PyObject*, PyObject*, PyObject*);
  [[noreturn]] void argument_error(std::size_t i, const std::string& message) const;
  [[noreturn]] void rethrow_argument_error(std::size_t i) const;
  const EntryDef& def_;
  const Signature& sig_;
  PyObject* self_;
  std::vector<PyObject*> args_;
};

// Runs one call of `def` (keyword form when args/kwargs may be non-null).
PyObject* run_entry(const EntryDef& def, const Signature& sig, PyObject* self, PyObject* args,
                    PyObject* kwargs);

// The parsed signatures and the method records of a fixed table of entries,
// built once and kept for the process; the records end with a null record.
struct PreparedTable {
  std::vector<Signature> signatures;
  std::vector<PyMethodDef> methods;
};
// keyword[i] and noargs[i] are the two possible C entry points of row i.
PreparedTable prepare_table(std::span<const EntryDef> entries, std::span<const PyCFunctionWithKeywords> keyword,
                            std::span<const PyCFunction> noargs);

template <const EntryDef* Table, std::size_t N>
PreparedTable& method_table();

template <const EntryDef* Table, std::size_t N, std::size_t I>
PyObject* keyword_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry(Table[I], method_table<Table, N>().signatures[I], self, args, kwargs);
}

template <const EntryDef* Table, std::size_t N, std::size_t I>
PyObject* noargs_trampoline(PyObject* self, PyObject*) {
  return run_entry(Table[I], method_table<Table, N>().signatures[I], self, nullptr, nullptr);
}

// Never destroyed: a thread may enter the module while the process exits.
template <const EntryDef* Table, std::size_t N>
PreparedTable& method_table() {
  static base::NoDestroy<PreparedTable> table([]<std::size_t... I>(std::index_sequence<I...>) {
    static const PyCFunctionWithKeywords keyword[] = {&keyword_trampoline<Table, N, I>...};
    static const PyCFunction noargs[] = {&noargs_trampoline<Table, N, I>...};
    return prepare_table({Table, N}, keyword, noargs);
  }(std::make_index_sequence<N>{}));
  return *table;
}

// The pending exception, taken and normalised; the error indicator is left clear.
// All three are empty when no exception was pending. Requires the interpreter lock.
struct PendingException {
  PyRef type, value, trace;
};
PendingException take_pending_exception();

// Text of an object's type name, for messages.
std::string type_name(PyObject* object);
// Converts a Python str to UTF-8; throws PythonErrorSet on failure.
std::string utf8(PyObject* str);

}  // namespace kiv::ffi_python
