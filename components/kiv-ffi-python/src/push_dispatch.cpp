#include "push_dispatch.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "handler_slots.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/thread_name.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/frame.hpp"
#include "kiv/ffi_python/python_call.hpp"

namespace kiv::ffi_python {
namespace {

namespace asio = boost::asio;
using daemon_client::HandlerReply;

// ---- routes -----------------------------------------------------------------------------------

}  // namespace

struct ToolRoute::Entry {
  std::uint64_t owner;
  std::vector<std::string> action_ids;
  PyRef callable;
};

namespace {

struct Routes {
  std::mutex mutex;
  std::list<std::weak_ptr<ToolRoute::Entry>> live;  // oldest first
};

Routes& routes() {
  static Routes* r = new Routes;
  return *r;
}

// The callable routed for `action_id` on `owner`'s client, or empty. Requires the lock.
PyRef routed_callable(std::uint64_t owner, const std::string& action_id) {
  if (action_id.empty()) return {};
  Routes& r = routes();
  std::lock_guard lock(r.mutex);
  for (auto it = r.live.rbegin(); it != r.live.rend(); ++it) {
    std::shared_ptr<ToolRoute::Entry> entry = it->lock();
    if (!entry || entry->owner != owner) continue;
    for (const std::string& id : entry->action_ids) {
      if (id == action_id) return entry->callable.clone();
    }
  }
  return {};
}

// ---- Python calls -----------------------------------------------------------------------------

PyRef py_text(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Calls `callable` with str arguments. The result, or the exception's text ("Type: message").
// Requires the lock; leaves no exception set.
struct CallResult {
  PyRef value;
  std::string error;
};
CallResult call_with_texts(const PyRef& callable, std::initializer_list<std::string_view> texts) {
  PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
  if (!args) return {{}, take_exception_text()};
  Py_ssize_t i = 0;
  for (std::string_view text : texts) {
    PyRef item = py_text(text);
    if (!item) return {{}, take_exception_text()};
    PyTuple_SetItem(args.get(), i++, item.release());  // steals the item
  }
  // A handler that lets the lock go (a sleep, I/O) may be ended there if the interpreter
  // finalizes meanwhile: the thread is parked (gil.hpp).
  PyRef value =
      PyRef::steal(unless_thread_ended([&] { return PyObject_Call(callable.get(), args.get(), nullptr); }));
  if (!value) return {{}, take_exception_text()};
  return {std::move(value), {}};
}

// Runs `work` for each item of `queue` until every sender is gone, on the calling thread.
template <class T, class Work>
void drain(base::AsyncRuntime& runtime, base::Receiver<T>& queue, Work& work) {
  for (;;) {
    std::optional<T> item;
    try {
      item = runtime.block_on(queue.recv());
    } catch (const std::exception& e) {
      base::diag::error(kModuleDiagTarget, "a push queue failed", {{"error", e.what()}});
      return;
    }
    if (!item) return;
    work(*item);
  }
}

template <class T, class Work>
void spawn_drain_thread(base::Receiver<T> queue, Work work) {
  // Built here, on the caller's thread, so that a failed build is reported to the caller.
  base::AsyncRuntime* runtime = &global_runtime();
  std::thread([runtime, queue = std::move(queue), work = std::move(work)]() mutable {
    base::name_this_thread("push");
    drain(*runtime, queue, work);
  }).detach();
}

// ---- tool dispatch ----------------------------------------------------------------------------

struct ToolRequest {
  std::uint64_t owner = 0;
  ffi_common::ToolCall call;
  base::OneshotSender<HandlerReply> reply;
};

// The queue of this process's dispatch thread (a child of fork() starts its own).
struct ToolDispatch {
  base::Sender<ToolRequest> queue;
};

base::PerProcess<ToolDispatch>& tool_dispatch() {
  static constinit base::PerProcess<ToolDispatch> dispatch;
  return dispatch;
}

HandlerReply run_tool_call(const ToolRequest& request) {
  if (interpreter_exiting()) return HandlerReply::failure(std::string(ffi_common::kToolHandlerUnregistered));
  GilAcquire gil;
  PyRef handler = routed_callable(request.owner, request.call.action_id);
  if (!handler) handler = tool_handler_slot().get();
  if (!handler) return HandlerReply::failure(std::string(ffi_common::kToolHandlerUnregistered));
  CallResult result = call_with_texts(handler, {request.call.call_json});
  if (!result.value) return HandlerReply::failure("Python tool callback raised: " + result.error);
  if (!PyUnicode_Check(result.value.get())) {
    return HandlerReply::failure("Python tool callback must return str, got: '" + type_name(result.value.get()) +
                                 "' object cannot be converted to 'PyString'");
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(result.value.get(), &n);
  if (s == nullptr) return HandlerReply::failure("Python tool callback must return str, got: " + take_exception_text());
  auto decoded = ffi_common::decode_tool_result(std::string_view(s, static_cast<std::size_t>(n)));
  if (!decoded) return HandlerReply::failure(decoded.error().message);
  return HandlerReply::result(std::move(*decoded));
}

asio::awaitable<HandlerReply> enqueue_tool_request(std::uint64_t owner, kiv::json::Value params) {
  ToolDispatch* dispatch = tool_dispatch().find();
  if (dispatch == nullptr) co_return HandlerReply::failure(std::string(ffi_common::kToolDispatchNotStarted));
  base::Sender<ToolRequest>* queue = &dispatch->queue;
  auto [reply_tx, reply_rx] = base::make_oneshot<HandlerReply>();
  ToolRequest request{owner, ffi_common::tool_call_from_params(params), std::move(reply_tx)};
  if (queue->try_send(std::move(request)) != base::TrySend::sent) {
    co_return HandlerReply::failure(std::string(ffi_common::kToolDispatchClosed));
  }
  std::optional<HandlerReply> answer = co_await reply_rx.recv();
  if (!answer) co_return HandlerReply::failure(std::string(ffi_common::kToolDispatchDropped));
  co_return std::move(*answer);
}

// Calls the callable of `slot` with `texts`; logs `what` with the exception's text when it raises.
void forward(HandlerSlot& slot, std::string_view what, std::initializer_list<std::string_view> texts) {
  if (interpreter_exiting()) return;
  std::string failure;
  {
    GilAcquire gil;
    PyRef handler = slot.get();
    if (!handler) return;
    CallResult result = call_with_texts(handler, texts);
    if (!result.value) failure = std::move(result.error);
  }
  if (!failure.empty()) base::diag::warn(kModuleDiagTarget, std::string(what) + failure);
}

}  // namespace

void start_tool_dispatch() {
  // Never released: the queue stays open for the life of the process.
  tool_dispatch().get([] {
    auto [tx, rx] = base::make_unbounded_channel<ToolRequest>();
    auto serve = [](ToolRequest& request) {
      HandlerReply answer = run_tool_call(request);
      request.reply.send(std::move(answer));  // dropped when the request task is gone
    };
    spawn_drain_thread(std::move(rx), serve);
    return ToolDispatch{std::move(tx)};
  });
}

daemon_client::RequestHandler tools_execute_handler(std::uint64_t owner) {
  return [owner](kiv::json::Value params) { return enqueue_tool_request(owner, std::move(params)); };
}

ToolRoute::ToolRoute(std::uint64_t owner, std::vector<std::string> action_ids, PyRef callable)
    : entry_(std::make_shared<Entry>(Entry{owner, std::move(action_ids), std::move(callable)})) {
  Routes& r = routes();
  std::lock_guard lock(r.mutex);
  r.live.push_back(entry_);
}

ToolRoute::~ToolRoute() {
  {
    Routes& r = routes();
    std::lock_guard lock(r.mutex);
    r.live.remove_if([this](const std::weak_ptr<Entry>& w) {
      auto e = w.lock();
      return !e || e == entry_;
    });
  }
  entry_.reset();  // releases the callable outside the mutex
}

void spawn_voice_forwarder(base::Receiver<ffi_common::VoiceEvent> queue) {
  spawn_drain_thread(std::move(queue), [](ffi_common::VoiceEvent& item) {
    forward(voice_event_handler_slot(), "voice.event Python handler raised: ", {item.session_id, item.event_json});
  });
}

void spawn_tools_cancel_forwarder(base::Receiver<std::string> queue) {
  spawn_drain_thread(std::move(queue), [](std::string& request_id) {
    forward(tool_cancel_handler_slot(), "tools.cancel Python handler raised: ", {request_id});
  });
}

void spawn_agent_chat_forwarder(base::Receiver<std::string> queue) {
  spawn_drain_thread(std::move(queue), [](std::string& params_json) {
    forward(chat_handler_slot(), "agent.chat Python handler raised: ", {params_json});
  });
}

}  // namespace kiv::ffi_python
