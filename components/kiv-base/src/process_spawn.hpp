// Internal: starting a child with posix_spawn, shared by run_process, Process and spawn_detached.
#pragma once

#include <sys/types.h>

#include <string>

#include "kiv/base/process.hpp"

namespace kiv::base::detail {

// What the child gets as descriptor 0, 1 or 2.
inline constexpr int kInheritFd = -1;  // this process's descriptor
inline constexpr int kNullFd = -2;     // /dev/null
// Any value >= 0 is a descriptor of this process, installed with dup2.

struct ChildIo {
  int stdin_fd = kInheritFd;
  int stdout_fd = kInheritFd;
  int stderr_fd = kInheritFd;
};

struct PipeFds {
  int read = -1;
  int write = -1;
};

// The error text "failed to start {program}: {reason}".
[[noreturn]] void throw_start_error(const std::string& program, int error_number);
[[noreturn]] void throw_start_error(const std::string& program, const std::string& reason,
                                    int error_number);

// A close-on-exec pipe whose two ends are both above descriptor 2 (so installing them as 0/1/2
// in the child cannot clobber one another). Throws ProcessError naming `program`.
PipeFds make_pipe(const std::string& program);

void close_fd(int& fd) noexcept;

// Starts the child and returns its pid. Throws ProcessError; the caller keeps ownership of the
// descriptors in `io`.
pid_t start_child(const ProcessSpec& spec, const ChildIo& io, ProcessGroup group);

// Converts a wait status.
ExitStatus exit_status_from_wait(int status);

}  // namespace kiv::base::detail
