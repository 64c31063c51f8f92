#include "kiv/base/diag_once.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "kiv/base/fork.hpp"

namespace kiv::base::diag {

// Guarded by detail::once_mutex(), which every site shares (and fork() leaves free in the child).
struct OncePerCause::State {
  std::weak_ptr<Collector> told;  // the collector the causes were said to
  std::uint64_t generation = 0;   // the process they were said in (fork_generation)
  std::unordered_set<std::uint64_t> causes;
};

namespace {

std::uint64_t cause_key(std::string_view cause) noexcept { return std::hash<std::string_view>{}(cause); }

}  // namespace

OncePerCause::State& OncePerCause::state() {
  State* state = state_.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  // Never freed: the site is a static that threads may reach until the process ends.
  auto* made = new State;
  if (state_.compare_exchange_strong(state, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *state;
}

void OncePerCause::emit(Level level, std::string_view target, std::string_view cause, std::string_view message,
                        std::initializer_list<Field> fields, EventMarks marks) {
  const bool first = enabled(level, target) && first_time(cause);
  diag::emit(first ? level : Level::debug, target, message, fields, marks);
}

bool OncePerCause::first_time(std::string_view cause) {
  State& state = this->state();
  const std::shared_ptr<Collector> current = current_collector();
  const std::uint64_t generation = fork_generation();
  const std::uint64_t key = cause_key(cause);
  std::lock_guard lock(detail::once_mutex());
  // A collector told and since destroyed locks to null: one made later at its address is another.
  if (state.told.lock() != current || state.generation != generation) {
    state.causes.clear();
    state.told = current;
    state.generation = generation;
  }
  if (state.causes.contains(key)) return false;
  if (state.causes.size() >= kKeptCauses) state.causes = {};
  state.causes.insert(key);
  return true;
}

void OncePerCause::forget(std::string_view cause) {
  if (state_.load(std::memory_order_acquire) == nullptr) return;
  State& state = this->state();
  const std::uint64_t key = cause_key(cause);
  std::lock_guard lock(detail::once_mutex());
  state.causes.erase(key);
}

}  // namespace kiv::base::diag
