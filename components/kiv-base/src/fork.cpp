#include "kiv/base/fork.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace kiv::base {

namespace detail {
constinit std::atomic<std::uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {

struct ForkSlot {
  std::atomic<bool> joined{false};
  // Written once, before `joined` is set.
  ForkHandlers handlers;
};

constinit std::array<ForkSlot, kForkMembers> g_fork_members{};

// The members whose `before` ran in the fork under way (only the forking thread reads and writes
// it, between the handlers of one fork).
constinit std::array<bool, kForkMembers> g_fork_held{};

std::mutex g_fork_join;  // orders joins; never taken by the handlers

}  // namespace

namespace detail {

void run_fork_before() noexcept {
  for (std::size_t i = 0; i < kForkMembers; ++i) {
    g_fork_held[i] = g_fork_members[i].joined.load(std::memory_order_acquire);
    if (g_fork_held[i] && g_fork_members[i].handlers.before != nullptr) g_fork_members[i].handlers.before();
  }
}

void run_fork_after(bool in_child) noexcept {
  if (in_child) g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = kForkMembers; i-- > 0;) {
    if (!g_fork_held[i]) continue;
    g_fork_held[i] = false;
    const ForkHandlers& handlers = g_fork_members[i].handlers;
    void (*after)() noexcept = in_child ? handlers.child : handlers.parent;
    if (after != nullptr) after();
  }
}

void pause_before_making(unsigned tries) noexcept {
  if (tries < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace detail

namespace {

void owner_before_fork() noexcept { detail::run_fork_before(); }
void owner_after_fork_in_parent() noexcept { detail::run_fork_after(false); }
void owner_after_fork_in_child() noexcept { detail::run_fork_after(true); }

// Registered once, when the library is loaded: no thread of ours exists yet, so none can hold a
// member's lock, and every fork from then on runs the members that have joined. A process that
// cannot register them cannot fork safely, and stops at once saying why.
[[maybe_unused]] const bool g_fork_registered = [] {
  if (const int rc = ::pthread_atfork(&owner_before_fork, &owner_after_fork_in_parent, &owner_after_fork_in_child); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "the process's fork handlers could not be registered");
  }
  return true;
}();

}  // namespace

void join_fork(ForkMember member, ForkHandlers handlers) {
  const auto index = static_cast<std::size_t>(member);
  if (index >= kForkMembers) throw std::logic_error(fmt::format("no fork member {}", index));
  std::lock_guard lock(g_fork_join);
  ForkSlot& slot = g_fork_members[index];
  if (slot.joined.load(std::memory_order_relaxed)) {
    throw std::logic_error(fmt::format("fork member {} joined twice", index));
  }
  slot.handlers = handlers;
  slot.joined.store(true, std::memory_order_release);
}

}  // namespace kiv::base
