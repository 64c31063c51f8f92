// The worker switch.
#include "kiv/inference/offload/offload.hpp"

#include <cstdlib>

namespace kiv::inference {

bool is_inference_worker() { return std::getenv("KIV_INFERENCE_WORKER") != nullptr; }

}  // namespace kiv::inference
