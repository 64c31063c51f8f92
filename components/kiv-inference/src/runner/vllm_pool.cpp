// The supervised vllm-mlx server pool.
#include "kiv/inference/runner/vllm_pool.hpp"

#include <system_error>

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/http/client.hpp"
#include "kiv/inference/inference_error.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kVllmPoolTarget = "kiv_inference::vllm_pool";

// Whole seconds as an integer ("120"), other limits with their fraction ("1.5").
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text;
}

std::string health_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + "/health";
}

}  // namespace

VllmServerPool::VllmServerPool(VllmPoolSettings settings, const base::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

VllmServerPool::~VllmServerPool() = default;

boost::asio::awaitable<bool> VllmServerPool::healthy(const std::string& url) const {
  std::optional<http::Client> client;
  try {
    http::ClientOptions options;
    options.total_timeout = settings_.probe_timeout;
    client.emplace(options);
  } catch (const std::exception&) {
    co_return false;
  }
  try {
    http::Request request = http::get(url);
    request.total_timeout = settings_.probe_timeout;
    auto op = client->send(std::move(request));
    const http::Response response = co_await std::move(op);
    co_return response.is_success();
  } catch (const http::Error&) {
    co_return false;
  }
}

boost::asio::awaitable<ModelSchema> VllmServerPool::ensure_server(const ModelSchema& schema) {
  const auto* source = std::get_if<VllmMlxSource>(&schema.source);
  if (source == nullptr) throw InferenceError::inference_failed("model " + schema.id + " is not served by vllm-mlx");
  const std::string id = schema.id;
  const std::string runtime_model = source->model_name;

  auto guard = co_await mutex_.lock();
  std::string endpoint;
  if (auto it = servers_.find(id); it != servers_.end()) {
    if (vllm_server_alive(it->second.process.get())) {
      it->second.last_used = clock_.now();
      endpoint = local_base_url(it->second.port);
    } else {
      // Started again here: a server's end and start, as "starting supervised vllm-mlx server" is.
      base::diag::info(kVllmPoolTarget, "supervised vllm-mlx server died; respawning", {{"model", id}});
      servers_.erase(it);
    }
  }

  if (endpoint.empty()) {
    auto lookup = [] { return find_vllm_mlx(); };
    std::optional<std::filesystem::path> bin = co_await base::run_blocking(lookup);
    if (!bin) {
      try {
        auto op = provision_vllm_mlx(settings_.uv_install_guide);
        bin = co_await std::move(op);
      } catch (const VllmProvisionError& e) {
        throw InferenceError::inference_failed(std::string("vllm-mlx runtime unavailable: ") + e.what());
      }
    }

    std::uint16_t port = 0;
    try {
      port = allocate_local_port();
    } catch (const std::runtime_error& e) {
      throw InferenceError::inference_failed(e.what());
    }
    endpoint = local_base_url(port);
    base::diag::info(kVllmPoolTarget, "starting supervised vllm-mlx server",
                     {{"model", id}, {"runtime_model", runtime_model}, {"port", port}});

    auto start = [bin = *bin, runtime_model, port] { return spawn_vllm_mlx_server(bin, runtime_model, port); };
    std::unique_ptr<VllmServerProcess> process;
    try {
      process = co_await base::run_blocking(std::move(start));
    } catch (const std::system_error& e) {
      throw InferenceError::inference_failed(std::string("failed to spawn vllm-mlx serve: ") + e.what());
    }
    const base::Clock::Instant started = clock_.now();

    const std::string url = health_url(endpoint);
    for (;;) {
      if (co_await healthy(url)) {
        base::diag::info(kVllmPoolTarget, "vllm-mlx server ready", {{"model", id}, {"endpoint", endpoint}});
        servers_[id] = SupervisedServer{std::move(process), port, started};
        break;
      }
      if (!process->alive()) {
        throw InferenceError::inference_failed("vllm-mlx server exited during startup (see ~/.kiv/logs/vllm-mlx-" +
                                               std::to_string(port) + ".stderr.log)");
      }
      if (clock_.now() - started > settings_.startup_limit) {
        // Dropping the handle kills the server that never became healthy.
        throw InferenceError::inference_failed("vllm-mlx server did not become healthy at " + endpoint +
                                               " within " + seconds_text(settings_.startup_limit) + "s");
      }
      co_await base::sleep_for(clock_, settings_.poll_interval);
    }
  }

  ModelSchema served = schema;
  served.source = VllmMlxSource{endpoint, runtime_model};
  co_return served;
}

boost::asio::awaitable<std::optional<std::uint16_t>> VllmServerPool::port_of(std::string id) {
  auto guard = co_await mutex_.lock();
  auto it = servers_.find(id);
  if (it == servers_.end()) co_return std::nullopt;
  co_return it->second.port;
}

boost::asio::awaitable<ModelSchema> ensure_vllm_server(VllmServerPool& pool, const ModelSchema& schema) {
  return pool.ensure_server(schema);
}

}  // namespace kiv::inference
