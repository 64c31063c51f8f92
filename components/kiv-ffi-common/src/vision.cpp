/*
 * Recognises text in an image file and answers with JSON. The arguments are parsed and the
 * recognizer's availability is asked on the calling thread; the recognition itself runs on the
 * blocking pool while the waiter waits. The shorter overload supplies a recognizer shared by the
 * process, and the other accepts one from its caller.
 */
#include "kiv/ffi_common/vision.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "kiv/base/fork.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/browser/recognition_client.hpp"
#include "kiv/browser/vision_ocr.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::ffi_common {

namespace {

using browser::Observation;
using browser::OcrArgs;
using browser::OcrResult;
using browser::TextRecognizer;

boost::asio::awaitable<BridgeResult> recognize(std::shared_ptr<const TextRecognizer> recognizer, OcrArgs args) {
  // The job owns the arguments and a share of the recognizer, so both stay alive on the pool
  // thread.
  auto job = [recognizer = std::move(recognizer), args = std::move(args)]() {
    const browser::OcrOptions options{args.fast_path, args.languages, args.language_correction,
                                      args.minimum_text_height};
    return recognizer->recognize_text(args.image_path, options);
  };
  std::string panic;
  try {
    auto outcome = co_await base::run_blocking(std::move(job));
    // A failure that the recognizer reports keeps its own text; only exceptions get the "panicked"
    // prefix below.
    if (!outcome) co_return runtime_error(outcome.error());
    co_return json::write(OcrResult{true, std::move(outcome).value()});
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  co_return runtime_error("ocr task panicked: " + panic);
}

}  // namespace

BridgeResult vision_ocr_json(Waiter& waiter, std::string_view args_json) {
  // One per process: a child of fork() makes its own rather than wait for one that a thread of
  // its parent was making at the fork.
  static constinit base::PerProcess<std::shared_ptr<const TextRecognizer>> client;
  return vision_ocr_json(waiter, args_json, client.get([] { return browser::make_text_recognizer(); }));
}

BridgeResult vision_ocr_json(Waiter& waiter, std::string_view args_json,
                             std::shared_ptr<const TextRecognizer> recognizer) {
  OcrArgs args;
  try {
    args = json::read<OcrArgs>(args_json);
  } catch (const json::Error& e) {
    return runtime_error("invalid args: " + std::string(e.what()));
  }
  // An unavailable recognizer is a regular answer with no text, not an error. Malformed arguments
  // have already failed above, available or not.
  if (!recognizer->available()) return json::write(OcrResult{false, {}});
  return block_on(waiter, recognize(std::move(recognizer), std::move(args)));
}

}  // namespace kiv::ffi_common
