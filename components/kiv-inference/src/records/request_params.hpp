// The parameters of a dispatched request read into its record; a reading error is the request's
// failure ("bad params: ...").
#pragma once

#include <string>

#include "kiv/inference/inference_error.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

template <class Request>
Request decode_params(const json::Value& params) {
  try {
    return json::from_value<Request>(params);
  } catch (const json::Error& e) {
    throw InferenceError::inference_failed(std::string("bad params: ") + e.what());
  }
}

}  // namespace kiv::inference
