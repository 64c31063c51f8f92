#include "kiv/base/diag_once.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kiv::base::diag {

namespace {

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Guarded by detail::once_mutex(), which every site shares (and fork() leaves free in the child).
struct OncePerCause::State {
  std::weak_ptr<Collector> told;  // the collector the causes were said to
  std::unordered_set<std::string, Hash, std::equal_to<>> causes;
};

void OncePerCause::emit(Level level, std::string_view target, std::string_view cause, std::string_view message,
                        std::initializer_list<Field> fields) {
  const bool first = enabled(level, target) && first_time(cause);
  diag::emit(first ? level : Level::debug, target, message, fields);
}

bool OncePerCause::first_time(std::string_view cause) {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) {
    // Never freed: the site is a static that threads may reach until the process ends.
    auto* made = new State;
    if (state_.compare_exchange_strong(state, made, std::memory_order_acq_rel)) {
      state = made;
    } else {
      delete made;
    }
  }
  const std::shared_ptr<Collector> current = current_collector();
  std::lock_guard lock(detail::once_mutex());
  // A collector told and since destroyed locks to null: one made later at its address is another.
  if (state->told.lock() != current) {
    state->causes.clear();
    state->told = current;
  }
  if (state->causes.contains(cause)) return false;
  state->causes.emplace(cause);
  return true;
}

}  // namespace kiv::base::diag
