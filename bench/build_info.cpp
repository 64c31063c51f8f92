// Linked into every benchmark program: its report's header names the build it measures (the
// build type, the compiler flags that set the optimisation level, and the libraries compiled at a
// higher level), so that figures from trees built differently are not taken for one another.
#include <benchmark/benchmark.h>

namespace {

[[maybe_unused]] const bool kBuildNamed = [] {
  benchmark::AddCustomContext("build", KIV_BENCH_BUILD);
  return true;
}();

}  // namespace
