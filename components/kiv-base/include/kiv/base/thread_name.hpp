// The names of the threads this library starts.
//
// Each thread the library starts names itself "kiv-" and what it does, first thing (Linux keeps 15
// bytes of a name; the rest is cut). A thread has the name of the thread that started it until
// it names itself, so a thread that a library starts on one of ours (a tensor pool, a name
// resolver) is taken for ours too, and one the program starts, on its own threads, for the
// program's. That is how a process tells whether its program still runs a thread of its own
// (`program_threads_alive`): a child forked from a thread other than the program's first ends when
// the last of its program's threads ends, whatever the library's threads are doing then.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string_view>

namespace kiv::base {

// The prefix of every name this library gives a thread.
inline constexpr std::string_view kThreadNamePrefix = "kiv-";

// Names the calling thread "kiv-<what>", cut to the 15 bytes the kernel keeps.
void name_this_thread(std::string_view what) noexcept;

// Whether a thread of this process that is not one of the library's (its name does not start with
// kThreadNamePrefix) is alive. A first thread that has returned while others run is listed by the
// kernel until the process ends; it counts as ended. Where the threads cannot be listed (not
// Linux, no /proc), answers true: every thread may be the program's.
bool program_threads_alive() noexcept;

}  // namespace kiv::base
