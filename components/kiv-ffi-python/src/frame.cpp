/*
 * Carries a Python call into a C++ entry body and its outcome back out. `prepare_table` reads the
 * signature texts once and builds the method records; for each call, `run_entry` matches the
 * arguments to the parsed signature, runs the body and converts its output or its exception. The
 * body reads its arguments through `Call`, by their position in the signature. The argument slots
 * keep "not given" (null) apart from `None`, and the conversions rely on that difference. Python
 * failures inside travel as `PythonErrorSet` while the exception itself stays set in the
 * interpreter.
 */
#include "kiv/ffi_python/frame.hpp"

#include "log_forwarding.hpp"

#include <deque>

#include "kiv/base/utf8.hpp"
#include "kiv/ffi_python/binding.hpp"
#include "kiv/ffi_python/panic.hpp"

namespace kiv::ffi_python {
namespace {

// Strips spaces and newlines only, so a signature may be written over several lines; a tab would
// stay part of the name or default.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// The name as error texts show it: an entry `sync_pump` whose signature has `$self` gives
// `KivRuntime.sync_pump()`, without it `sync_pump()`.
std::string full_name(const EntryDef& def, const Signature& sig) {
  return sig.method ? std::string("KivRuntime.") + def.name + "()" : std::string(def.name) + "()";
}

// 'a' | 'a' and 'b' | 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // The comma appears only from three names on, and then before the "and" too; two names are
      // joined by " and " alone.
      if (names.size() > 2) out += ',';
      out += i == names.size() - 1 ? " and " : " ";
    }
    out += '\'' + names[i] + '\'';
  }
  return out;
}

PyObject* exception_type(PyErrorKind kind) {
  switch (kind) {
    case PyErrorKind::type_error: return PyExc_TypeError;
    case PyErrorKind::value_error: return PyExc_ValueError;
    case PyErrorKind::runtime_error: return PyExc_RuntimeError;
    case PyErrorKind::overflow_error: return PyExc_OverflowError;
    case PyErrorKind::not_implemented_error: return PyExc_NotImplementedError;
  }
  return PyExc_RuntimeError;
}

// Bytes that are not valid UTF-8 become replacement characters instead of failing the call.
// Answers a new reference, or null with a Python exception set.
PyObject* to_python(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Visitor that makes the Python object for each alternative of `Output`. Each overload answers a
// new reference the caller owns, or null with an exception set, which `run_entry` checks for.
struct ToPython {
  PyObject* operator()(None) const { return PyRef::none().release(); }
  PyObject* operator()(const std::string& s) const { return to_python(s); }
  PyObject* operator()(const std::optional<std::string>& s) const {
    if (!s) return PyRef::none().release();
    return to_python(*s);
  }
  PyObject* operator()(bool b) const { return PyBool_FromLong(b ? 1 : 0); }
  PyObject* operator()(std::int64_t v) const { return PyLong_FromLongLong(v); }
  PyObject* operator()(std::uint64_t v) const { return PyLong_FromUnsignedLongLong(v); }
  PyObject* operator()(const std::vector<std::string>& items) const {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyRef item = PyRef::steal(to_python(items[i]));
      if (!item) return nullptr;
      // Because the list takes over the reference, `item` must be released, not just read;
      // otherwise it would be dropped twice. If a later item fails, `list` goes out of scope and
      // frees those already stored.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals the item
    }
    return list.release();
  }
  // Takes a non-const reference because the object's own reference is handed on and `ref` is left
  // empty. An empty `ref` becomes None.
  PyObject* operator()(PyRef& ref) const {
    if (!ref) return PyRef::none().release();
    return ref.release();
  }
};

// Takes the pending exception's message.
std::string fetch_message() {
  // Taking the exception clears the indicator, so `PyObject_Str` runs with none pending. If the
  // text cannot be made, the message is empty and that second failure is cleared below.
  PendingException e = take_pending_exception();
  std::string message;
  if (e.value) {
    PyRef str = PyRef::steal(PyObject_Str(e.value.get()));
    if (str) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(str.get(), &n);
      if (s != nullptr) message.assign(s, static_cast<std::size_t>(n));
    }
  }
  PyErr_Clear();
  return message;
}

}  // namespace

// Leaves no exception pending; the caller owns all three references and must restore or drop them
// with the lock held. Normalizing makes the value a real exception instance, which `fetch_message`
// needs to get its text: the fetched value may otherwise be a bare argument or null.
PendingException take_pending_exception() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(trace)};
}

// The class name without its module, used in error texts. It never leaves an exception set: any
// failure is cleared and "object" stands in, so the error being reported is not replaced by
// another.
std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : "object";
  if (s == nullptr) PyErr_Clear();
  return out;
}

// Copies the text out, as the buffer belongs to `str`. A string with a lone surrogate has no UTF-8
// form, and the encoding error stays set for `run_entry` to deliver.
std::string utf8(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) throw PythonErrorSet{};
  return std::string(s, static_cast<std::size_t>(n));
}

// ---- signatures -------------------------------------------------------------

Signature Signature::parse(std::string_view text) {
  // For example `($self, a, *, b=None)` sets `method`, then yields `a` as required and `b` as
  // keyword-only with default None; `$self` and `*` never become parameters, so indexes count from
  // `a` = 0. Items are split at every comma, so a default cannot contain one.
  Signature sig;
  std::string_view body = text;
  if (!body.empty() && body.front() == '(') body.remove_prefix(1);
  if (!body.empty() && body.back() == ')') body.remove_suffix(1);
  bool keyword_only = false;
  while (!body.empty()) {
    std::size_t comma = body.find(',');
    std::string item = trim(body.substr(0, comma));
    body = comma == std::string_view::npos ? std::string_view{} : body.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "$self") {
      sig.method = true;
      continue;
    }
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    Parameter p;
    p.keyword_only = keyword_only;
    std::size_t eq = item.find('=');
    p.name = trim(item.substr(0, eq));
    if (eq != std::string::npos) {
      std::string value = trim(item.substr(eq + 1));
      if (value == "None") p.default_value = Parameter::Default::none;
      else if (value == "False") p.default_value = Parameter::Default::false_;
      else if (value == "True") p.default_value = Parameter::Default::true_;
      else if (!value.empty() && value.size() <= 20 && value.find_first_not_of("0123456789") == std::string::npos) {
        p.default_value = Parameter::Default::integer;
        // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. A larger
        // number of the same length passes the digit check, and `stoull` then throws
        // `out_of_range`.
        p.integer_default = std::stoull(value);
      } else {
        // A default outside None, False, True and plain digits stops the table from being built,
        // rather than showing up at the first call.
        throw std::logic_error("unsupported default in signature " + std::string(text));
      }
    }
    sig.parameters.push_back(std::move(p));
  }
  return sig;
}

std::size_t Signature::positional_count() const {
  std::size_t n = 0;
  for (const Parameter& p : parameters) n += p.keyword_only ? 0 : 1;
  return n;
}

// Counts up to the first parameter that has a default or is keyword-only. With `(a, b=None, *, c)`
// it gives 1 while `positional_count` gives 2, so three positional arguments are reported as
// "takes from 1 to 2".
std::size_t Signature::required_positional() const {
  std::size_t n = 0;
  for (const Parameter& p : parameters) {
    if (p.keyword_only || p.default_value != Parameter::Default::required) break;
    ++n;
  }
  return n;
}

// `keyword` and `noargs` run parallel to `entries`: index i in each belongs to the same entry.
// `signatures` keeps that order too, while `methods` ends up one longer because of its end marker.
PreparedTable prepare_table(std::span<const EntryDef> entries, std::span<const PyCFunctionWithKeywords> keyword,
                            std::span<const PyCFunction> noargs) {
  // Referenced by the method records for the process, and never destroyed.
  static base::NoDestroy<std::deque<std::string>> kept_docs;
  // A deque does not move its strings when it grows, so the `c_str()` pointers already placed in
  // earlier records stay valid. A vector would move them.
  std::deque<std::string>& docs = *kept_docs;
  PreparedTable table;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryDef& e = entries[i];
    table.signatures.push_back(Signature::parse(e.signature));
    bool no_arguments = table.signatures.back().parameters.empty();
    // The signature, then a line of two dashes and a blank line, is the form from which CPython
    // fills `__text_signature__` and strips that part from `__doc__`.
    docs.push_back(std::string(e.name) + e.signature + "\n--\n\n" + e.doc);
    PyMethodDef def{};
    def.ml_name = e.name;
    def.ml_flags = no_arguments ? METH_NOARGS : (METH_VARARGS | METH_KEYWORDS);
    // The record has one pointer type for both calling forms; the flags tell the interpreter which
    // is meant, so flags and function must be chosen by the same test. The step through `void
    // (*)()` marks the change of function type as intended.
    def.ml_meth = no_arguments ? noargs[i] : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyword[i]));
    def.ml_doc = docs.back().c_str();
    table.methods.push_back(def);
  }
  // The interpreter finds the end of the table by this record with a null name, so it must stay
  // last.
  table.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return table;
}

// ---- argument matching ------------------------------------------------------

namespace {

// Fills `out` with one slot per parameter, in signature order. The pointers are borrowed from
// `args` and `kwargs` and are good only during the call. A slot left null means the argument was
// not given and has a default; an explicit None is stored as `Py_None`.
void match_arguments(const EntryDef& def, const Signature& sig, PyObject* args, PyObject* kwargs,
                     std::vector<PyObject*>& out) {
  const std::size_t count = sig.parameters.size();
  out.assign(count, nullptr);
  const std::size_t positional = sig.positional_count();
  const std::size_t nargs = args ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
  // Checked before the copy below, which would otherwise write past the end of `out`. Keyword-only
  // parameters do not count as room for positional arguments.
  if (nargs > positional) {
    const std::size_t required = sig.required_positional();
    std::string msg = full_name(def, sig);
    if (required != positional) {
      msg += " takes from " + std::to_string(required) + " to " + std::to_string(positional);
    } else {
      msg += " takes " + std::to_string(positional);
    }
    msg += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    throw type_error(msg);
  }
  for (std::size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) throw type_error(full_name(def, sig) + " keywords must be strings");
      std::string name = utf8(key);
      // `count` stands for "no such name", being one past the last valid index.
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (sig.parameters[i].name == name) {
          index = i;
          break;
        }
      }
      if (index == count) {
        throw type_error(full_name(def, sig) + " got an unexpected keyword argument '" +
                         std::string(base::utf8::message_excerpt(name)) + "'" + base::utf8::excerpt_note(name));
      }
      // A filled slot means the parameter already came by position: for `(a)`, the call `f(1,
      // a=2)` ends here.
      if (out[index] != nullptr) {
        throw type_error(full_name(def, sig) + " got multiple values for argument '" +
                         std::string(base::utf8::message_excerpt(name)) + "'" + base::utf8::excerpt_note(name));
      }
      out[index] = value;
    }
  }

  std::vector<std::string> missing_positional, missing_keyword;
  for (std::size_t i = 0; i < count; ++i) {
    const Parameter& p = sig.parameters[i];
    if (out[i] == nullptr && p.default_value == Parameter::Default::required) {
      (p.keyword_only ? missing_keyword : missing_positional).push_back(p.name);
    }
  }
  auto missing = [&](const std::vector<std::string>& names, const char* kind) {
    throw type_error(full_name(def, sig) + " missing " + std::to_string(names.size()) + " required " + kind +
                     (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
  };
  // Missing positional arguments are reported first and alone; missing keyword-only ones are named
  // only once the positional ones are complete.
  if (!missing_positional.empty()) missing(missing_positional, "positional");
  if (!missing_keyword.empty()) missing(missing_keyword, "keyword");
}

}  // namespace

void set_error_message(PyObject* type, std::string_view message) noexcept {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // Nothing is thrown and nothing is lost: either way an exception is set when this returns.
  if (!text) return;  // the decoding failure (out of memory) stays set instead
  PyErr_SetObject(type, text.get());
}

// The one way in from the interpreter, answering a new reference or null with an exception set.
// All C++ exceptions are caught inside, because none may unwind through the interpreter's own C
// frames.
PyObject* run_entry(const EntryDef& def, const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs) {
  GilHeld held;
  ready_log_delivery();
  PyObject* result = [&]() -> PyObject* {
    try {
      Call call(def, sig, self);
      if (!sig.parameters.empty()) match_arguments(def, sig, args, kwargs, call.args_);
      Output output = def.body(call);
      // `output` is visited as an lvalue so that the `PyRef&` overload can take the reference out
      // of it.
      PyObject* made = std::visit(ToPython{}, output);
      if (made == nullptr) throw PythonErrorSet{};
      return made;
    } catch (const EntryError& e) {
      set_error_message(exception_type(e.kind()), e.message());
      return nullptr;
    } catch (const PythonErrorSet&) {
      // Null without an exception would make the interpreter raise its own SystemError, so a panic
      // is raised in its place.
      if (PyErr_Occurred() == nullptr) raise_panic("a Python call failed without an exception");
      return nullptr;
    } catch (...) {
      // Anything else, such as the `logic_error` from `Call::text`, is not an error meant for the
      // caller and surfaces as a panic.
      raise_panic(describe_current_exception());
      return nullptr;
    }
  }();
  // Placed after the lambda so that it runs on success and on failure alike.
  log_call_returning();
  return result;
}

// ---- argument conversion ----------------------------------------------------

PyObject* Call::raw(std::size_t i) const {
  // Folds "not given" and None into one null, for readers that treat both as absent.
  PyObject* o = i < args_.size() ? args_[i] : nullptr;
  return o == Py_None ? nullptr : o;
}

// Always throws, which is why callers go on without a return after it.
void Call::argument_error(std::size_t i, const std::string& message) const {
  throw type_error("argument '" + sig_.parameters.at(i).name + "': " + message);
}

void Call::rethrow_argument_error(std::size_t i) const {
  // Only a TypeError is rewritten to name the argument. Others keep their type and text: -1 passed
  // to `u64` still raises the interpreter's OverflowError.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) argument_error(i, fetch_message());
  throw PythonErrorSet{};
}

std::string checked_path(std::string text) {
  // C interfaces end a path at the first null byte, so a longer text would silently name a
  // different file.
  if (text.find('\0') != std::string::npos) throw value_error("embedded null byte");
  return text;
}

std::string Call::text(std::size_t i) const {
  PyObject* o = i < args_.size() ? args_[i] : nullptr;
  // A missing argument here is a mistake in the entry, not in the call, so it is a `logic_error`.
  // None does reach the type check below and is refused as a 'NoneType' object.
  if (o == nullptr) throw std::logic_error(std::string("argument '") + sig_.parameters.at(i).name + "' is not given");
  if (!PyUnicode_Check(o)) argument_error(i, "'" + type_name(o) + "' object cannot be converted to 'PyString'");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) rethrow_argument_error(i);
  return std::string(s, static_cast<std::size_t>(n));
}

std::optional<std::string> Call::optional_text(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return text(i);
}

std::uint64_t Call::u64(std::size_t i) const {
  PyObject* o = args_.at(i);
  // Accepts whatever offers `__index__`, so integer-like objects work while a float such as 1.0 is
  // refused instead of being cut to an integer.
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) rethrow_argument_error(i);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  index.reset();
  // The failure value equals the valid input 18446744073709551615, so only a pending exception
  // tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_argument_error(i);
  return v;
}

std::uint64_t Call::u64_or_default(std::size_t i) const {
  // The signature's default applies only when the argument was left out; an explicit None goes on
  // to `u64` and raises a TypeError.
  if (i >= args_.size() || args_[i] == nullptr) return sig_.parameters.at(i).integer_default;
  return u64(i);
}

std::uint32_t Call::u32(std::size_t i) const {
  std::uint64_t v = u64(i);
  // 4294967295 still fits; 4294967296 is refused here, where the cast below would turn it into 0.
  if (v > 0xFFFFFFFFull) throw EntryError(PyErrorKind::overflow_error, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> Call::optional_u32(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return u32(i);
}

std::optional<std::uint64_t> Call::optional_u64(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return u64(i);
}

double Call::f64(std::size_t i) const {
  PyObject* o = args_.at(i);
  double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid argument, hence the second test.
  if (v == -1.0 && PyErr_Occurred()) rethrow_argument_error(i);
  return v;
}

std::optional<double> Call::optional_f64(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return f64(i);
}

std::optional<bool> Call::optional_boolean(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return boolean(i);
}

bool Call::boolean(std::size_t i) const {
  PyObject* o = i < args_.size() ? args_[i] : nullptr;
  // When left out, the answer is true only for a signature default of True; every other default
  // reads as false.
  if (o == nullptr) return sig_.parameters.at(i).default_value == Parameter::Default::true_;
  if (PyBool_Check(o)) return o == Py_True;
  std::string type = type_name(o);
  // The built-in bool was handled above, so either name here belongs to some other class, and its
  // module decides whether it is accepted. Integers and other truthy objects are refused, not
  // converted.
  if (type == "bool_" || type == "bool") {
    // numpy's boolean scalar
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
    bool numpy = false;
    if (module) {
      numpy = PyUnicode_Check(module.get()) && utf8(module.get()) == "numpy";
    } else {
      PyErr_Clear();
    }
    if (numpy) {
      int truth = PyObject_IsTrue(o);
      if (truth < 0) rethrow_argument_error(i);
      return truth == 1;
    }
  }
  argument_error(i, "'" + type + "' object cannot be converted to 'PyBool'");
}

std::vector<std::string> Call::texts(std::size_t i) const {
  PyObject* o = args_.at(i);
  // A str is itself a sequence: without this test "ab" would be read as the two items "a" and "b".
  if (PyUnicode_Check(o)) argument_error(i, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) argument_error(i, "'" + type_name(o) + "' object cannot be converted to 'Sequence'");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) rethrow_argument_error(i);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyRef item = PyRef::steal(PySequence_GetItem(o, k));
    if (!item) rethrow_argument_error(i);
    if (!PyUnicode_Check(item.get())) {
      argument_error(i, "'" + type_name(item.get()) + "' object cannot be converted to 'PyString'");
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item.get(), &len);
    if (s == nullptr) rethrow_argument_error(i);
    // The text is copied before `item` is dropped at the end of this pass, since `s` points into
    // that object.
    out.emplace_back(s, static_cast<std::size_t>(len));
  }
  return out;
}

std::optional<std::vector<std::string>> Call::optional_texts(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return texts(i);
}

// Follows `texts` for the container and `u32` for each item; one bad item refuses the whole list.
// The error names the argument, not the position of the item.
std::vector<std::uint32_t> Call::u32s(std::size_t i) const {
  PyObject* o = args_.at(i);
  if (PyUnicode_Check(o)) argument_error(i, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) argument_error(i, "'" + type_name(o) + "' object cannot be converted to 'Sequence'");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) rethrow_argument_error(i);
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyRef item = PyRef::steal(PySequence_GetItem(o, k));
    if (!item) rethrow_argument_error(i);
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    if (!index) rethrow_argument_error(i);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_argument_error(i);
    if (v > 0xFFFFFFFFull) throw EntryError(PyErrorKind::overflow_error, "out of range integral type conversion attempted");
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

// Copies the bytes, so the result does not depend on the Python object. Only bytes and its
// subclasses pass; a bytearray is refused. Null bytes are kept because the length is asked for.
std::vector<std::uint8_t> Call::bytes(std::size_t i) const {
  PyObject* o = args_.at(i);
  if (!PyBytes_Check(o)) argument_error(i, "'" + type_name(o) + "' object cannot be converted to 'PyBytes'");
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &data, &n) != 0) rethrow_argument_error(i);
  return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                   reinterpret_cast<const std::uint8_t*>(data) + n);
}

// Makes no type check, so None reaches the body as an object like any other.
PyRef Call::object(std::size_t i) const { return PyRef::borrow(args_.at(i)); }

PyRef Call::callable(std::size_t i) const {
  PyObject* o = args_.at(i);
  // Refuses a non-callable before the body starts its work, not when the callback would first run.
  if (PyCallable_Check(o) == 0) argument_error(i, "'" + type_name(o) + "' object is not callable");
  return PyRef::borrow(o);
}

}  // namespace kiv::ffi_python
