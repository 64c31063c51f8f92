// The worker switch and the offload slot.
#include "offload/offload.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace kiv::inference {

namespace {

struct Slot {
  std::shared_mutex lock;
  std::shared_ptr<LocalOffloadTarget> target;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

bool is_inference_worker() { return std::getenv("KIV_INFERENCE_WORKER") != nullptr; }

std::shared_ptr<LocalOffloadTarget> local_offload_target() {
  if (is_inference_worker()) return nullptr;
  Slot& s = slot();
  std::shared_lock guard(s.lock);
  return s.target;
}

std::shared_ptr<LocalOffloadTarget> set_local_offload_target(std::shared_ptr<LocalOffloadTarget> target) {
  Slot& s = slot();
  std::unique_lock guard(s.lock);
  std::swap(s.target, target);
  return target;
}

}  // namespace kiv::inference
