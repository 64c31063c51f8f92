#include "service/coalescing_save.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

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
      runtime->spawn(save_on_pool(Handover{state_}));
      return;
    } catch (const std::exception&) {
      // The runtime is going away: save in place.
    }
  }
  drain(state_);
}

CoalescingSave::Handover::~Handover() {
  // A save dropped before it ran (its runtime went first, or the pool refused it) runs here, so
  // that nothing asked for is lost and `flush` does not wait for a save that never comes.
  if (state) drain(state);
}

boost::asio::awaitable<void> CoalescingSave::save_on_pool(Handover handover) {
  // The job carries the handover too: a job the pool refuses or drops still saves.
  auto job = [h = std::move(handover)]() mutable {
    const std::shared_ptr<State> state = std::move(h.state);
    drain(state);
  };
  co_await base::run_blocking(std::move(job));
}

void CoalescingSave::flush() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return !state_->running; });
}

}  // namespace kiv::inference
