// Inference offload: the worker-process switch and the process-wide slot of a
// local offload target.
//
// A process is an inference worker when KIV_INFERENCE_WORKER is present in its
// environment (any value, the empty one included); workers run generations
// themselves and never offload. The offload slot holds at most one shared
// target; it starts empty and nothing in this system fills it. Readers copy the
// reference under a shared lock and call the target without it. Thread-safe.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kiv/inference/records/request.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

// Takes a whole generate request and answers with the generate result in the
// JSON form the inference service returns.
class LocalOffloadTarget {
 public:
  virtual ~LocalOffloadTarget() = default;
  virtual boost::asio::awaitable<kiv::json::Value> generate(GenerateRequest request) = 0;
};

bool is_inference_worker();

// The installed target, or nullptr; always nullptr in a worker process (the
// slot is then not consulted).
std::shared_ptr<LocalOffloadTarget> local_offload_target();

// Installs (or, with nullptr, removes) the target; answers the previous one.
std::shared_ptr<LocalOffloadTarget> set_local_offload_target(std::shared_ptr<LocalOffloadTarget> target);

}  // namespace kiv::inference
