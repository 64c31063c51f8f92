#pragma once
// The vision family: `vision_ocr`, text recognition in one image file.
//
// The arguments are an OcrArgs object ("image_path" required; "languages", "language_correction",
// "fast_path", "minimum_text_height" optional); one that cannot be read fails with
// "invalid args: {reader's message}" and nothing runs. When the recogniser is not available the
// answer is {"available":false,"observations":[]} at once; otherwise the recognition runs on the
// blocking pool through the waiter and the answer is {"available":true,"observations":[...]} in
// the recogniser's order. A recognition failure is its display text; a recogniser that throws
// fails with "ocr task panicked: {}". Every failure is a runtime error.
//
// Calls hold no state and may run on any thread at once.
#include <string_view>

#include "kiv/browser/text_recognizer.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"

namespace kiv::ffi_common {

// On the text recognition client.
BridgeResult vision_ocr_json(Waiter& waiter, std::string_view args_json);
// On the recogniser given (tests give a scripted one).
BridgeResult vision_ocr_json(Waiter& waiter, std::string_view args_json,
                             std::shared_ptr<const browser::TextRecognizer> recognizer);

}  // namespace kiv::ffi_common
