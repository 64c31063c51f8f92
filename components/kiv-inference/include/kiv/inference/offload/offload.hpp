// Inference offload: the worker-process switch and the interface of a local
// offload target.
//
// A process is an inference worker when KIV_INFERENCE_WORKER is present in its
// environment (any value, the empty one included); workers run generations
// themselves and never offload. A service holds at most one target in its
// offload slot (`InferenceService::set_local_offload_target`); it starts empty
// and nothing in this system fills it. Thread-safe.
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

}  // namespace kiv::inference
