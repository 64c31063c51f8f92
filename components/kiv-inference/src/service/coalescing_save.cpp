#include "service/coalescing_save.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/runtime.hpp"

namespace kiv::inference {

CoalescingSave::CoalescingSave(std::function<void()> save, std::chrono::steady_clock::duration spacing)
    : state_(std::make_shared<State>()) {
  state_->save = std::move(save);
  state_->spacing = spacing;
}

CoalescingSave::~CoalescingSave() { flush(); }

void CoalescingSave::drain(const std::shared_ptr<State>& state, bool spaced) {
  std::unique_lock lock(state->mu);
  for (;;) {
    if (spaced && state->last_start && state->spacing > std::chrono::steady_clock::duration::zero()) {
      state->hurried.wait_until(lock, *state->last_start + state->spacing, [&] { return state->hurry; });
    }
    // This save reads every change asked for until now.
    state->pending = false;
    state->last_start = std::chrono::steady_clock::now();
    lock.unlock();
    try {
      state->save();
    } catch (...) {
    }
    lock.lock();
    if (!state->pending) break;
  }
  state->running = false;
  state->hurry = false;
  state->idle.notify_all();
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
  drain(state_, false);
}

CoalescingSave::Handover::~Handover() {
  // A save dropped before it ran (its runtime went first, or the pool refused it) runs here, so
  // that nothing asked for is lost and `flush` does not wait for a save that never comes.
  if (state) drain(state, false);
}

boost::asio::awaitable<void> CoalescingSave::save_on_pool(Handover handover) {
  // The job carries the handover too: a job the pool refuses or drops still saves.
  auto job = [h = std::move(handover)]() mutable {
    const std::shared_ptr<State> state = std::move(h.state);
    drain(state, true);
  };
  co_await base::run_blocking(std::move(job));
}

void CoalescingSave::flush() {
  std::unique_lock lock(state_->mu);
  if (!state_->running) return;
  state_->hurry = true;
  state_->hurried.notify_all();
  state_->idle.wait(lock, [&] { return !state_->running; });
}

}  // namespace kiv::inference
