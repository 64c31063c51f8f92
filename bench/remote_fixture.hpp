// The shared fixture of the benchmarks that send chat requests to the loopback fake server: the
// server (one repeated Chat Completions answer), a four-worker runtime, the model pointed at the
// server and a small request.
#pragma once

#include <chrono>

#include "kiv/base/runtime.hpp"
#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/testing/fake_http_server.hpp"

namespace kiv::bench {

using SteadyClock = std::chrono::steady_clock;
using namespace kiv::inference;
inline constexpr int kBatch = 1920;  // divisible by 1 and 64

inline kiv::testing::FakeHttpServer& server() {
  static auto* s = [] {
    auto* srv = new kiv::testing::FakeHttpServer(kiv::testing::FakeServerOptions{.threads = 4});
    auto reply = kiv::testing::ScriptedReply::json(
        200, R"({"choices":[{"message":{"role":"assistant","content":"a short answer"},"finish_reason":"stop"}],)"
             R"("usage":{"prompt_tokens":12,"completion_tokens":4,"total_tokens":16}})");
    reply.repeat = true;
    srv->enqueue("/v1/chat/completions", reply);
    return srv;
  }();
  return *s;
}

inline kiv::base::AsyncRuntime& runtime() {
  static kiv::base::AsyncRuntime rt{kiv::base::AsyncRuntimeOptions{.worker_threads = 4}};
  return rt;
}

inline ModelSchema bench_model() {
  ModelSchema m;
  m.id = "bench/model";
  m.name = "bench-model";
  m.provider = "openai";
  m.context_length = 128000;
  m.source = RemoteApiSource{server().base_url(), "KIV_BENCH_API_KEY", {}, std::nullopt, ApiProtocol::open_ai_compat};
  return m;
}

inline ProviderRequest bench_request() {
  ProviderRequest r;
  r.model = "bench-model";
  r.messages = {kiv::json::Value::object({{"role", "user"}, {"content", "Summarise the plan in one line, please."}})};
  r.max_tokens = 64;
  return r;
}

}  // namespace kiv::bench
