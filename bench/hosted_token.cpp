// The hosted account's access token, in one run:
//
//   BM_RememberedResolution   a resolution answered by the remembered token
//   BM_MutexGuardedCopy       a string copied out under a mutex (the reference of the above)
//   BM_ConcurrentRefresh/64   64 resolutions at once of one expiring token: one refresh, the
//                             others wait for it and read the stored token
//   BM_SingleRefresh          one resolution of an expiring token alone (the reference of the
//                             above): load, refresh at the token endpoint, commit
// The keychain is the tool stand-in (testing/stand-ins/security) under a temporary HOME, the
// token endpoint the fake HTTP server on 127.0.0.1.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "kiv/auth/managed.hpp"
#include "kiv/auth/store.hpp"
#include "kiv/auth/token.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

namespace fs = std::filesystem;

struct Setup {
  Setup() {
    std::string templ = (fs::temp_directory_path() / "kiv-bench-token-XXXXXX").string();
    home = ::mkdtemp(templ.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KIV_SECURITY_STAND_IN_DIR", home.c_str(), 1);
    ::setenv("KIV_SECURITY_BIN", (kiv::testing::stand_ins_dir() + "/security").c_str(), 1);
    ::setenv("KIV_PGREP_BIN", (kiv::testing::stand_ins_dir() + "/pgrep").c_str(), 1);
    ::unsetenv("ZEMBRIX_ACCESS_TOKEN");
    kiv::testing::ScriptedReply reply =
        kiv::testing::ScriptedReply::json(200, R"({"access_token":"fresh","expires_in":3600})");
    reply.repeat = true;
    server.enqueue("/connect/token", reply);
  }
  ~Setup() { fs::remove_all(home); }

  // An account whose token expires within the margin.
  void store_expiring() {
    kiv::auth::AuthStateV2 state;
    state.revision = 1;
    state.active = kiv::auth::ActiveCredentials{.account_id = "u",
                                                .access_token = "old",
                                                .refresh_token = "r",
                                                .expires_at = kiv::auth::unix_time_secs() + 10,
                                                .api_base = server.base_url()};
    state.accounts = {*state.active};
    if (!kiv::auth::save_auth_state(state)) std::abort();
    kiv::auth::forget_resolved_token();
  }

  std::string home;
  kiv::testing::FakeHttpServer server;
  kiv::base::AsyncRuntime runtime{kiv::base::AsyncRuntimeOptions{.worker_threads = 2}};
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_RememberedResolution(benchmark::State& state) {
  Setup& s = setup();
  kiv::auth::remember_resolved_token(std::string(40, 't'), 0);
  s.runtime.block_on([](benchmark::State& st) -> boost::asio::awaitable<void> {
    for (auto _ : st) {
      std::optional<std::string> token = co_await kiv::auth::resolve_managed_access_token();
      benchmark::DoNotOptimize(token);
    }
  }(state));
}
BENCHMARK(BM_RememberedResolution)->UseRealTime();

void BM_MutexGuardedCopy(benchmark::State& state) {
  std::mutex mu;
  const std::string source(40, 't');
  for (auto _ : state) {
    std::string copy;
    {
      std::lock_guard lock(mu);
      copy = source;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_MutexGuardedCopy);

void resolve_at_once(Setup& s, int count) {
  std::vector<std::future<void>> running;
  for (int i = 0; i < count; ++i) {
    running.push_back(s.runtime.start([]() -> boost::asio::awaitable<void> {
      std::optional<std::string> token = co_await kiv::auth::resolve_managed_access_token();
      if (token != "fresh") std::abort();
    }()));
  }
  for (auto& r : running) r.get();
}

void BM_ConcurrentRefresh(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.store_expiring();
    state.ResumeTiming();
    resolve_at_once(s, static_cast<int>(state.range(0)));
  }
}
BENCHMARK(BM_ConcurrentRefresh)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleRefresh(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.store_expiring();
    state.ResumeTiming();
    resolve_at_once(s, 1);
  }
}
BENCHMARK(BM_SingleRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
