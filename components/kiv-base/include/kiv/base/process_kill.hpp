// Ending a child run early: the one kill-and-reap every runner of a cancellable child uses.
#pragma once

#include "kiv/base/process.hpp"

namespace kiv::base {

// Sends SIGKILL to the child and waits for it, so that no zombie is left. A failure of either step
// is swallowed: the handle's own release kills and reaps whatever is left as a last resort.
void kill_and_reap(Process& child) noexcept;

}  // namespace kiv::base
