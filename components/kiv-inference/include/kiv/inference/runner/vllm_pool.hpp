// VllmServerPool: the supervised local vllm-mlx servers of the inference service, one per model
// id. Before the generate path sends a candidate whose source is vllm_mlx over HTTP, it calls
// `ensure_server`, which hands back a copy of the schema pointing at a healthy server: a living
// server is reused without a probe; a dead one is logged ("supervised vllm-mlx server died;
// respawning") and replaced; a new one is started (finding the executable, provisioning it with
// uv when none is found, taking a free loopback port) and its /health endpoint is polled until it
// answers 2xx, the child exits, or the start-up limit passes.
//
// Every failure is InferenceError::inference_failed with the texts
//   "vllm-mlx runtime unavailable: {provisioning error}"
//   "could not allocate a local port: {}" / "could not read allocated port: {}"
//   "failed to spawn vllm-mlx serve: {os error}"
//   "vllm-mlx server exited during startup (see ~/.kiv/logs/vllm-mlx-{port}.stderr.log)"
//   "vllm-mlx server did not become healthy at {endpoint} within {limit}s"
// and the generate path moves on to its next candidate.
//
// Ownership and threads: the pool owns the server handles; a server lives until its process dies
// or the pool is destroyed (each handle kills its server when dropped). One async mutex serialises
// every look-up and start-up, and stays held through a health wait or a provisioning, so a second
// call for any model waits meanwhile. All members may be called from any coroutine.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/inference/runner/vllm_runtime.hpp"

namespace kiv::inference {

struct VllmPoolSettings {
  // How long a started server may take to answer /health.
  std::chrono::milliseconds startup_limit{120'000};
  std::chrono::milliseconds poll_interval{500};
  // Time limit of one health probe.
  std::chrono::milliseconds probe_timeout{3'000};
  std::string uv_install_guide = std::string(kDefaultUvInstallGuide);
};

// One running server of the pool.
struct SupervisedServer {
  std::unique_ptr<VllmServerProcess> process;
  std::uint16_t port = 0;
  base::Clock::Instant last_used{};
};

class VllmServerPool {
 public:
  explicit VllmServerPool(VllmPoolSettings settings = {}, const base::Clock& clock = base::real_clock());
  ~VllmServerPool();
  VllmServerPool(const VllmServerPool&) = delete;
  VllmServerPool& operator=(const VllmServerPool&) = delete;

  // A copy of `schema` whose source is vllm_mlx {endpoint of the running server, model_name of the
  // input's vllm_mlx source}. Throws InferenceError (texts above; a schema whose source is not
  // vllm_mlx is refused with "model {id} is not served by vllm-mlx").
  boost::asio::awaitable<ModelSchema> ensure_server(const ModelSchema& schema);

  // The port of the model's pooled server, if any (waits for the pool's mutex).
  boost::asio::awaitable<std::optional<std::uint16_t>> port_of(std::string id);

  const VllmPoolSettings& settings() const noexcept { return settings_; }

 private:
  boost::asio::awaitable<bool> healthy(const std::string& url) const;

  VllmPoolSettings settings_;
  const base::Clock& clock_;
  base::AsyncMutex mutex_;
  std::map<std::string, SupervisedServer> servers_;  // guarded by mutex_
};

// `pool.ensure_server(schema)`, the name the generate path calls.
boost::asio::awaitable<ModelSchema> ensure_vllm_server(VllmServerPool& pool, const ModelSchema& schema);

}  // namespace kiv::inference
