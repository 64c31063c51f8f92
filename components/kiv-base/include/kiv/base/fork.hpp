// What the process does at fork(): the one owner of its fork handlers.
//
// A child made by fork() has one thread, the one that forked; every other thread of the parent
// is gone, with whatever it was doing and whatever locks it held. The runtime keeps working in
// such a child in one of two ways, and every part of it that keeps process-wide state takes one:
//
// 1. Made anew: the part leaves the parent's objects to the parent and makes its own on its first
//    use in the child (`PerProcess<T>` below, or a comparison with `fork_generation()`). The
//    parent's objects are never destroyed in the child: their threads do not exist there, and
//    ending them could reach what is the parent's (a daemon connection, a browser, children).
//    Nothing of the parent's work is in flight in the child: its pending calls, connections and
//    tasks stay the parent's. These are:
//    - the async runtime of the Python module, RUNTIME, with its worker threads and blocking pool,
//      and what runs on it: the voice-session registry and its sweeper, the push queues and their
//      threads, the tool lane (kiv-ffi-python), each KivRuntime's daemon client, push handlers and
//      browser slot, the list of launched browsers, the agent supervisor and the module's daemon
//      client, the external agents' detection and health caches, the voice stream registries
//      (kiv-ffi-common), the agent processes' reaper (kiv-registry);
//    - the thread that starts children with a parent-death signal (kiv-base process);
//    - the random pools of short ids (kiv-json), so that parent and child never hand out the
//      same bytes;
//    - the causes that diag's OncePerCause has said (a child says its own again);
//    - the log delivery thread of the Python module, a thread of Python's `threading`: the
//      child's bridge is emptied by the member `diag` below (`Collector::on_fork`), and the
//      child's first call of the module or first event starts a delivery thread of its own
//      (kiv-ffi-python's log_forwarding.cpp; its os.register_at_fork hook only lets a fork wait
//      for the record being handled).
// 2. Held across the fork: state that the child keeps (it is the same program's, not a thread's
//    work) but whose locks another thread may hold at the fork. Each such member joins with
//    `join_fork`: its `before` takes its locks in the forking thread just before the fork, and
//    `parent` / `child` let them go after it (in the child also putting right what named the
//    parent's other threads). The members, in the order their `before` handlers run, which is
//    the order in which any thread takes their locks (a thread that holds a member's lock may go
//    on to take a later member's, never an earlier one's); `parent` and `child` run in the reverse
//    order:
//
//    | member            | component, file              | its locks, in its own order                  |
//    |-------------------|------------------------------|----------------------------------------------|
//    | `diag`            | kiv-base, diag.cpp           | the install lock, the collector slot, the    |
//    |                   |                              | once-per-cause lock, then the installed      |
//    |                   |                              | collector's (`Collector::on_fork`: the log   |
//    |                   |                              | bridge's levels and queue, kiv-ffi-common)   |
//    | `python_releases` | kiv-ffi-python, gil.cpp      | the list of deferred Python releases (a leaf:|
//    |                   |                              | nothing is taken under it); in the child the |
//    |                   |                              | counts of threads at the interpreter lock    |
//    |                   |                              | and its admission gate are the forking one's |
//
//    The one `pthread_atfork` registration of the process is made when this library is loaded,
//    before any thread can hold a member's lock; a member joins when its state is first made
//    (also before any thread can hold its locks). A fork that comes while a member joins runs
//    that member's after-handlers only when it ran its `before`.
//
// Which children run the handlers: every child made by fork(): Python's os.fork() (from any
// thread), multiprocessing's "fork" start method, subprocess with a preexec_fn, and fork() in C
// code of the process. A child started by this library's runner (process.hpp) runs none: it is
// made by posix_spawn, or by _Fork for a child with a parent-death signal, which makes only
// async-signal-safe calls before its exec. The generation below is bumped only in children that
// run the handlers, which are the only ones that go on running this code.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kiv::base {

// The members that hold their locks across fork(), in the order written above.
enum class ForkMember : std::uint8_t { diag, python_releases };
inline constexpr std::size_t kForkMembers = 2;

struct ForkHandlers {
  void (*before)() noexcept = nullptr;
  void (*parent)() noexcept = nullptr;
  void (*child)() noexcept = nullptr;
};

// Joins `member` with its handlers (null ones are skipped). A member joins once: a second join of
// the same member throws std::logic_error.
void join_fork(ForkMember member, ForkHandlers handlers);

namespace detail {
extern std::atomic<std::uint64_t> g_fork_generation;
// The handlers as the fork runs them (tests): before, then parent or child.
void run_fork_before() noexcept;
void run_fork_after(bool in_child) noexcept;
// PerProcess: the pause before the next try at a making that another thread of this process is
// in (a yield for the first tries, then a millisecond's sleep).
void pause_before_making(unsigned tries) noexcept;
}  // namespace detail

// How many forks separate this process from the first one that loaded this library: 0 there,
// one more in each child made by fork() (bumped first of all in the child, before any member's
// handler runs). An object made in a process keeps the generation it was made in; a child sees
// a higher one, and knows the object is its parent's.
inline std::uint64_t fork_generation() noexcept {
  return detail::g_fork_generation.load(std::memory_order_relaxed);
}

// One T per process: made on the first `get` in each process (in a child of fork() too: there the
// parent's object is left alone, never destroyed, and a new one is made), and never destroyed.
// Concurrent first callers in one process make it once; a `make` that throws makes nothing and the
// next caller tries again. The object's making may take any time and need any lock: a child
// forked while a thread of the parent was making it makes its own without waiting.
// Meant as a constant-initialised function-local static:
//
//   Registry& registry() {
//     static constinit PerProcess<Registry> registry;
//     return registry.get([] { return Registry(...); });
//   }
//
// Once made, `get` costs two loads and a comparison.
template <typename T>
class PerProcess {
 public:
  constexpr PerProcess() noexcept = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's object, made by `make()` (a T, or what T is built from) when it has none.
  template <typename Make>
  T& get(Make&& make) {
    const std::uint64_t generation = fork_generation();
    if (Made* made = made_.load(std::memory_order_acquire); made != nullptr && made->generation == generation) {
      return made->object;
    }
    return make_here(std::forward<Make>(make), generation);
  }

  // This process's object, or nullptr when it has made none.
  T* find() noexcept {
    Made* made = made_.load(std::memory_order_acquire);
    return made != nullptr && made->generation == fork_generation() ? &made->object : nullptr;
  }

 private:
  struct Made {
    std::uint64_t generation;
    T object;
  };

  template <typename Make>
  T& make_here(Make&& make, std::uint64_t generation) {
    // The making is marked with the maker's generation: a mark of another generation was left by
    // a thread of an ancestor, which this process does not have.
    const std::uint64_t mark = generation + 1;
    for (unsigned tries = 0;; ++tries) {
      std::uint64_t seen = making_.load(std::memory_order_acquire);
      if (seen != mark && making_.compare_exchange_weak(seen, mark, std::memory_order_acq_rel)) break;
      detail::pause_before_making(tries);
    }
    struct Unmark {
      std::atomic<std::uint64_t>& making;
      ~Unmark() { making.store(0, std::memory_order_release); }
    } unmark{making_};
    if (Made* made = made_.load(std::memory_order_acquire); made != nullptr && made->generation == generation) {
      return made->object;
    }
    // Never freed: threads of this process may reach it until the process ends.
    auto* made = new Made{generation, std::forward<Make>(make)()};
    made_.store(made, std::memory_order_release);
    return made->object;
  }

  std::atomic<Made*> made_{nullptr};
  std::atomic<std::uint64_t> making_{0};
};

}  // namespace kiv::base
