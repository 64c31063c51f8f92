#include "kiv/base/process_kill.hpp"

#include <signal.h>

#include <exception>

namespace kiv::base {

void kill_and_reap(Process& child) noexcept {
  try {
    child.send_signal(SIGKILL);
    (void)child.wait();
  } catch (const std::exception&) {
    // The handle's own release kills and reaps as a last resort.
  }
}

}  // namespace kiv::base
