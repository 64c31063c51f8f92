// A provider-key lookup through the keychain (the availability probe and the read, two runs of
// the keychain tool under the prompt watchdog) next to a bare run of the same tool stand-in
// (testing/stand-ins/security) started and awaited by kiv-base's process runner, in one run.
//
//   BM_KeyLookup     resolve_keychain_api_key with the key only in the keychain
//   BM_BareToolRun   one `find-generic-password -g` run of the stand-in, nothing around it
// The lookup's overhead is its time over twice the bare run's.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "kiv/base/process.hpp"
#include "kiv/secrets/keychain.hpp"
#include "kiv/secrets/secret_store.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kTool = kiv::testing::stand_ins_dir() + "/security";

// A temporary HOME holding one key, and the settings pointing at the stand-ins.
struct Setup {
  Setup() {
    std::string templ = (fs::temp_directory_path() / "kiv-bench-keychain-XXXXXX").string();
    home = ::mkdtemp(templ.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KIV_SECURITY_STAND_IN_DIR", home.c_str(), 1);
    ::setenv("KIV_SECURITY_BIN", kTool.c_str(), 1);
    ::setenv("KIV_PGREP_BIN", (kiv::testing::stand_ins_dir() + "/pgrep").c_str(), 1);
    ::unsetenv("KIV_BENCH_API_KEY");
    if (!kiv::secrets::Keychain::from_environment().upsert_password("kiv", "KIV_BENCH_API_KEY", "sk-bench").ok()) {
      std::abort();
    }
  }
  ~Setup() { fs::remove_all(home); }
  std::string home;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_KeyLookup(benchmark::State& state) {
  setup();
  const kiv::secrets::KeychainSecretStore store(kiv::secrets::Keychain::from_environment());
  for (auto _ : state) {
    auto key = kiv::secrets::resolve_keychain_api_key("KIV_BENCH_API_KEY", &store);
    if (!key) state.SkipWithError("no key");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareToolRun(benchmark::State& state) {
  setup();
  kiv::base::ProcessSpec spec;
  spec.program = kTool;
  spec.args = {"find-generic-password", "-s", "kiv", "-a", "KIV_BENCH_API_KEY", "-g"};
  spec.stdin_mode = kiv::base::Stdio::null;
  for (auto _ : state) {
    auto result = kiv::base::run_process(spec);
    if (!result.success()) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BareToolRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
