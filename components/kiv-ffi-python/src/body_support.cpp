/*
 * Supplies the steps that several entry bodies share, from building a request to ending browsers
 * at interpreter exit. A generation request starts in base_request, gains further members, is sent
 * as text, and its reply can be read with read_result and generated_text. The two kinds of run
 * look up their handler or runner first, so a missing one stops them before any work starts.
 * Errors are thrown for the binding to raise, except around the exit hook, where they are dropped.
 */
#include "body_support.hpp"

#include <string>
#include <utility>

#include "calling_thread_run.hpp"
#include "daemon_wait.hpp"
#include "handler_slots.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/ffi_common/browser.hpp"
#include "kiv/ffi_common/daemon_push.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/ffi_python/python_agent_runner.hpp"
#include "push_dispatch.hpp"

namespace kiv::ffi_python::body {

// "  a " gives "a", while "" and "   " give nullopt, so a caller handles blank and absent alike.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = base::utf8::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  // Copied, because the view points into the caller's text.
  return std::string(t);
}

// ---- generation requests ---------------------------------------------------------------------

std::optional<Value> intent_hint(const std::optional<std::string>& text) {
  // Blank text is sorted out before parsing, where it would fail as not being JSON. The text null
  // is not blank and gives a present JSON null.
  if (!text || daemon::blank(*text)) return std::nullopt;
  return daemon::parse(*text, "invalid IntentHint JSON: {}", PyErrorKind::value_error);
}

Value texts_value(std::vector<std::string> items) {
  kiv::json::Array out;
  out.reserve(items.size());
  for (std::string& s : items) out.emplace_back(std::move(s));
  return Value(std::move(out));
}

Value base_request(std::string prompt, std::optional<std::string> model, std::optional<std::uint64_t> max_tokens) {
  Value request = Value::object();
  request.set("prompt", Value(std::move(prompt)));
  request.set("model", optional_text(std::move(model)));
  Value params = Value::object();
  // Only an absent limit becomes 4096; a given 0 stays 0.
  params.set("max_tokens", Value::from_u64(max_tokens.value_or(kDefaultMaxTokens)));
  request.set("params", std::move(params));
  return request;
}

Value read_result(const std::string& text, std::string_view message) {
  return daemon::parse(text, message, PyErrorKind::runtime_error);
}

// Lenient on purpose of its contract: a missing member or {"text": 5} gives "" and no error.
std::string generated_text(const Value& result) {
  const Value* text = result.find("text");
  return text != nullptr && text->is_string() ? text->as_string() : std::string();
}

std::string infer_with_context_reply(Self self, std::string prompt, std::optional<std::string> model,
                                     std::optional<std::uint64_t> max_tokens,
                                     const std::optional<std::string>& intent_json) {
  // Parsed first, so a malformed hint raises before anything is sent.
  std::optional<Value> intent = intent_hint(intent_json);
  // The prompt is copied here because the next line still needs it for context_query.
  Value request = base_request(prompt, std::move(model), max_tokens);
  request.set("context_query", Value(std::move(prompt)));
  request.set("intent", intent ? std::move(*intent) : Value());
  return daemon::call_row<proxy::infer>(self, kiv::json::to_string(request));
}

// ---- runs ------------------------------------------------------------------------------------

Output submit_with_tool_bridge(RuntimeState& rt, const std::string& proposal_json,
                               const std::optional<std::string>& session_id,
                               const std::optional<std::string>& scope_json, const PyRef* own_tools) {
  // Required even when own_tools is given; nothing has been submitted yet when this throws.
  if (!tool_handler_slot().present()) throw runtime_error(std::string(ffi_common::kNoToolHandlerForSubmit));
  install_tools_bridge(rt);
  kiv::json::Value params = unwrap(ffi_common::proposal_submit_params(proposal_json, session_id, scope_json));
  std::optional<ToolRoute> route;
  // Built before params is moved away, since it reads the action ids from it. It lives in this
  // scope, so it outlasts the wait below, also when that throws. The clone gives it its own
  // reference to the Python object.
  if (own_tools != nullptr) route.emplace(rt.id, ffi_common::proposal_action_ids(params), own_tools->clone());
  kiv::json::Value result = wait_for_call(rt.client, "proposal.submit", std::move(params));
  return kiv::json::to_string(result);
}

// The runner and the waiting loop share one Interruption. The runner is resolved before the state
// is decoded, so with both at fault the runner's error is the one raised.
Output run_with_state(RunBridge bridge, std::string text, const std::optional<std::string>& initial_state_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::nullopt, interruption);
  auto state = ffi_common::decode_optional<workflow::WorkflowState>(view(initial_state_json), "initial state");
  if (!state) return unwrap(ffi_common::BridgeResult(std::move(state).error()));
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    // Text, state and runner are moved out, so the bridge can be called only once.
    return bridge(std::move(text), std::move(*state), std::move(runner), waiter);
  });
}

ffi_common::BridgeResult without_lock(ffi_common::BridgeResult (*bridge)(std::string_view), std::string_view text) {
  // The bridge must not touch Python objects, and the text must stay valid while other Python
  // threads run.
  GilRelease released;
  return bridge(text);
}

// ---- agent-to-agent --------------------------------------------------------------------------

Self runtime_arg(const PyRef& rt) {
  try {
    runtime_state(rt.get());
  } catch (const EntryError& e) {
    // Only a wrong type gets the argument name in front; errors of other kinds pass through
    // unchanged.
    if (e.kind() != PyErrorKind::type_error) throw;
    throw type_error(std::string("argument 'rt': ") + e.what());
  }
  return Self{rt.get()};
}

// ---- browser ---------------------------------------------------------------------------------

namespace {

PyObject* close_browsers_at_exit(PyObject*, PyObject*) {
  // A process that launched none (a child of fork() of one that did) makes no runtime for this.
  if (ffi_common::any_live_browser()) {
    GilRelease released;
    // No C++ exception may pass into the interpreter's C code, so everything is caught here.
    try {
      global_runtime().block_on(ffi_common::close_live_browsers());
    } catch (...) {
      // The process is ending; a browser that could not be asked goes with its process group.
    }
  }
  return PyRef::none().release();
}

// Static, because the function object keeps a pointer to this definition and does not copy it.
PyMethodDef g_close_browsers_hook = {"_kiv_runtime_close_browsers", &close_browsers_at_exit, METH_NOARGS, nullptr};

}  // namespace

void watch_browsers_at_exit() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = PyRef::steal(PyCFunction_New(&g_close_browsers_hook, nullptr));
  // If the import or the hook failed, the call is skipped and done stays empty.
  PyRef done = atexit && hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  if (!done) {
    // The pending Python error is cleared so that it does not surface in the caller's work;
    // registered stays false, so the next call tries again.
    PyErr_Clear();
    return;
  }
  registered = true;
}

}  // namespace kiv::ffi_python::body
