// The reaper of agent processes: one thread for the whole process that waits for every agent
// child handed to it, reaps it as soon as it exits and reports its exit code. Supervising tasks
// hand their child over right after the spawn, so a child is reaped whether or not its task is
// still there to hear about it (a cancelled task leaves no zombie behind), and no thread is held
// per child. No SIGCHLD handler is installed; only the pids handed over are waited for.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kiv::registry::detail {

// Watches `pid`, a child of this process that nothing else waits for. Once it has exited,
// `before_reap` runs (while the pid is still held by the zombie, so it cannot name another
// process yet), the child is reaped, and `on_exit` gets its exit code: the exit status when it
// exited normally, -1 when a signal ended it or it could not be waited for. Both run on the
// reaper's thread and must not throw or block for long.
void reap_child(pid_t pid, std::function<void()> before_reap, std::function<void(int)> on_exit);

}  // namespace kiv::registry::detail
