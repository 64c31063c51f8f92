// How many processors the process may use, for every thread count the system picks by default
// (the async runtime's workers, the tensor library's threads, speech recognition).
//
// That is the number of CPUs in the process's affinity mask (sched_getaffinity: taskset, a
// container's cpuset), lowered to a cgroup v2 CPU quota where one is set on the process's cgroup
// or one of its parents (cpu.max: "200000 100000" allows two CPUs' worth of time), and at least
// one. Never the machine's total: more busy threads than usable CPUs make every thread wait for
// the others at each step (a transcription on 5 allowed cores took 190 times as long with 8
// threads as with 4).
//
// Read at each call (the mask and the quota can change); thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::base {

std::size_t usable_cpu_count() noexcept;

// The CPUs a cpu.max text ("$MAX $PERIOD") allows, rounded up: nothing for "max" (no quota) and
// for a text that is not two positive whole numbers.
std::optional<std::size_t> cpus_of_cpu_max(std::string_view text) noexcept;

}  // namespace kiv::base
