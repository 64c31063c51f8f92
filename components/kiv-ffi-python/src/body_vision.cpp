// vision_ocr(args_json): the bridge reads the arguments and runs the recognition on the blocking
// pool while the interpreter lock is released; failures are raised as RuntimeError.
#include "bodies.hpp"
#include "kiv/ffi_common/vision.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

Output vision_ocr(Text<"args_json"> args_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::vision_ocr_json(waiter, *args_json));
}

}  // namespace kiv::ffi_python::body
