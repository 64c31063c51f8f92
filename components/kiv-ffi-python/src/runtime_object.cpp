#include "runtime_object.hpp"

#include <memory>
#include <string>

#include "handler_slots.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/ffi_common/daemon_push.hpp"
#include "kiv/ffi_python/frame.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/ffi_python/panic.hpp"
#include "push_dispatch.hpp"
#include "runtime_methods.hpp"

namespace kiv::ffi_python {
namespace {

namespace asio = boost::asio;
using daemon_client::HandlerReply;
using kiv::json::Value;

struct KivRuntimeObject {
  PyObject_HEAD
  RuntimeState* state;
};

std::atomic<std::uint64_t> g_next_id{1};

asio::awaitable<HandlerReply> dispatch_agent_chat(base::Sender<std::string> queue, Value params) {
  if (!chat_handler_slot().present()) co_return HandlerReply::failure(std::string(ffi_common::kNoChatHandler));
  queue.try_send(ffi_common::chat_params_text(params));  // a closed queue drops it
  co_return HandlerReply::result(ffi_common::chat_accepted());
}

// Registers the three push handlers on the client and starts their forwarders.
void install_push_handlers(daemon_client::DaemonClient& client) {
  auto [voice_tx, voice_rx] = base::make_unbounded_channel<ffi_common::VoiceEvent>();
  client.register_notification_handler("voice.event", [tx = std::move(voice_tx)](Value params) {
    tx.try_send(ffi_common::voice_event_from_params(params));
  });
  spawn_voice_forwarder(std::move(voice_rx));

  auto [cancel_tx, cancel_rx] = base::make_unbounded_channel<std::string>();
  client.register_notification_handler("tools.cancel", [tx = std::move(cancel_tx)](Value params) {
    if (auto id = ffi_common::tools_cancel_request_id(params)) tx.try_send(std::move(*id));
  });
  spawn_tools_cancel_forwarder(std::move(cancel_rx));

  auto [chat_tx, chat_rx] = base::make_unbounded_channel<std::string>();
  client.register_request_handler("agent.chat", [tx = std::move(chat_tx)](Value params) {
    return dispatch_agent_chat(tx, std::move(params));
  });
  spawn_agent_chat_forwarder(std::move(chat_rx));
}

std::string constructor_argument_error(PyObject* args, PyObject* kwargs) {
  Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given > 0) {
    return "KivRuntime.__new__() takes 0 positional arguments but " + std::to_string(given) +
           (given == 1 ? " was given" : " were given");
  }
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    PyDict_Next(kwargs, &pos, &key, &value);
    std::string name = PyUnicode_Check(key) ? utf8(key) : std::string("?");
    return "KivRuntime.__new__() got an unexpected keyword argument '" + std::string(base::utf8::message_excerpt(name)) +
           "'" + base::utf8::excerpt_note(name);
  }
  return {};
}

// A state of this process's: a client from the environment with its push handlers.
std::unique_ptr<RuntimeState> new_state() {
  auto state = std::make_unique<RuntimeState>(g_next_id.fetch_add(1), daemon_client::DaemonClient::from_env());
  install_push_handlers(state->client);
  return state;
}

PyObject* kiv_runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    GilHeld held;
    std::string refused = constructor_argument_error(args, kwargs);
    if (!refused.empty()) {
      set_error_message(PyExc_TypeError, refused);
      return nullptr;
    }
    watch_interpreter_exit();
    std::unique_ptr<RuntimeState> state = new_state();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;  // the state goes, closing the three queues
    reinterpret_cast<KivRuntimeObject*>(self)->state = state.release();
    return self;
  });
}

void kiv_runtime_dealloc(PyObject* self) {
  // A state of the parent's (the object was not used since a fork) is left alone.
  RuntimeState* state = reinterpret_cast<KivRuntimeObject*>(self)->state;
  if (state->generation == base::fork_generation()) delete state;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyTypeObject* create_type() {
  static char doc[] = "KivRuntime()\n--\n\n";
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&kiv_runtime_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&kiv_runtime_dealloc)},
      {Py_tp_methods, runtime_method_table()},
      {Py_tp_doc, doc},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.KivRuntime", static_cast<int>(sizeof(KivRuntimeObject)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace

PyTypeObject* kiv_runtime_type() {
  static PyTypeObject* type = nullptr;  // guarded by the interpreter lock; kept for the process
  if (type == nullptr) type = create_type();
  return type;
}

RuntimeState& runtime_state(PyObject* object) {
  PyTypeObject* type = kiv_runtime_type();
  if (type == nullptr) throw PythonErrorSet{};
  if (object == nullptr || !PyObject_TypeCheck(object, type)) {
    throw type_error("'" + (object != nullptr ? type_name(object) : std::string("NoneType")) +
                     "' object cannot be converted to 'KivRuntime'");
  }
  RuntimeState*& state = reinterpret_cast<KivRuntimeObject*>(object)->state;
  if (state->generation != base::fork_generation()) {
    // Made in an ancestor: never destroyed here (its connection and browser are the parent's).
    state = new_state().release();
  }
  return *state;
}

void install_tools_bridge(RuntimeState& state) {
  start_tool_dispatch();
  if (state.tools_bridge_installed.exchange(true)) return;
  state.client.register_request_handler("tools.execute", tools_execute_handler(state.id));
}

}  // namespace kiv::ffi_python
