#include "service/coalescing_save.hpp"

#include <utility>

#include "kiv/base/runtime.hpp"

namespace kiv::inference {

CoalescingSave::CoalescingSave(std::function<void()> save) : state_(std::make_shared<State>()) {
  state_->save = std::move(save);
}

CoalescingSave::~CoalescingSave() { flush(); }

void CoalescingSave::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    try {
      state->save();
    } catch (...) {
    }
    std::lock_guard lock(state->mu);
    if (state->pending) {
      state->pending = false;
      continue;
    }
    state->running = false;
    state->idle.notify_all();
    return;
  }
}

void CoalescingSave::request() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) {
      state_->pending = true;
      return;
    }
    state_->running = true;
  }
  if (base::AsyncRuntime* runtime = base::AsyncRuntime::current()) {
    try {
      runtime->post_blocking([state = state_] { drain(state); });
      return;
    } catch (const std::exception&) {
      // The pool is shut down: save in place.
    }
  }
  drain(state_);
}

void CoalescingSave::flush() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return !state_->running; });
}

}  // namespace kiv::inference
