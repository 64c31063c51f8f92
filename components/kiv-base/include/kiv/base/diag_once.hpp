// Warnings said once per cause.
//
// A warning about a cause that lasts (a setting, a file that cannot be read or written, the user
// the process runs as, a peer that writes what this side cannot read) would come again at every
// call, message or start that meets it, and say nothing new. `OncePerCause` keeps, for one
// reporting site, the causes it has told the installed collector of: `emit` sends the event at its
// level the first time for a cause, and at debug after, so that it is said once and its repeats
// stay visible to whoever shows debug events. An empty cause stands for the site as a whole (said
// once). A collector installed anew has been told nothing: the causes are forgotten when the
// installed collector changes. An event the collector does not want at its level tells it nothing
// either, so a level lowered later still shows the next one.
//
// Once per process: a child made by fork() is another process, and says its own causes at their
// level again, whatever its parent said (fork.hpp).
//
// Bounded: a site keeps at most `kKeptCauses` causes, each as a 64-bit hash of its text (a few
// dozen bytes a cause, whatever its length). The site that meets one more forgets those it keeps
// and starts again, so a cause forgotten that way may be said once more at its level; two causes
// whose hashes are equal (about one chance in 10^16 among a full site's) count as one. A cause that
// has ended (a process gone) is forgotten with `forget`, and said again if it comes back.
//
// Meant as a function-local static of the site; it is constant-initialised and its state, made on
// first use, lives until the process ends, so events may come from any thread until then:
//
//   static constinit diag::OncePerCause said;
//   said.emit(diag::Level::warn, kTarget, path, "journal append failed", {{"path", path}});
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "kiv/base/diag.hpp"

namespace kiv::base::diag {

class OncePerCause {
 public:
  // The most causes one site keeps.
  static constexpr std::size_t kKeptCauses = 16384;

  constexpr OncePerCause() noexcept = default;
  OncePerCause(const OncePerCause&) = delete;
  OncePerCause& operator=(const OncePerCause&) = delete;

  // The event at `level` when `cause` is new to the installed collector, else at debug; both
  // with `marks`.
  void emit(Level level, std::string_view target, std::string_view cause, std::string_view message,
            std::initializer_list<Field> fields = {}, EventMarks marks = {});

  // Forgets `cause`: the next `emit` for it is said at its level.
  void forget(std::string_view cause);

  // Whether `cause` is new to the installed collector in this process; it is not new from then
  // on. For a site that does something once per cause besides an event (writes a line itself).
  bool first_time(std::string_view cause);

 private:
  struct State;
  State& state();

  std::atomic<State*> state_{nullptr};
};

}  // namespace kiv::base::diag
