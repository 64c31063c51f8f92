// The text recognition client: checks an image path, writes the options as JSON, calls the
// shim's `vision_recognize_text`, takes over the text it hands back (released once with free)
// and reads its reply into `Observation`s, boxes exactly as the shim reports them (fractions of
// the image, origin lower left).
//
// Thread safety: `recognize_text` keeps no state and may run on many threads at once; it blocks
// its thread for the whole image load and recognition, so callers run it on the blocking pool.
// `ocr_available` starts an English engine once per process and keeps the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/browser/chromium.hpp"
#include "kiv/browser/text_recognizer.hpp"
#include "kiv/browser/vision_ocr.hpp"

namespace kiv::browser {

enum class VisionClientErrorKind : std::uint8_t { Unavailable, InvalidInput, RequestFailed, MalformedResponse };

struct VisionClientError {
  VisionClientErrorKind kind = VisionClientErrorKind::RequestFailed;
  std::string message;
  // "Vision framework is not available on this platform: {}", "invalid input: {}",
  // "vision request failed: {}", "response from KivVision was malformed: {}".
  std::string display() const;
  bool operator==(const VisionClientError&) const = default;
};

// The shim's text-recognition entry; a test hands a scripted one in its place.
using RecognizeTextEntry = std::int32_t (*)(const char* image_path, const char* options_json, char** out_json,
                                            char** out_err);

// The options as one compact JSON object, keys in declared order; the height reads back as the
// same 32-bit value, null when not finite.
std::string write_ocr_options(const OcrOptions& options);

// The shim's reply read strictly: one array (white space around it only) of objects holding
// "text" (string) and the numbers "confidence", "x", "y", "w", "h"; other keys ignored, a key
// twice refused. A failure is MalformedResponse "{reader's description}: body={reply}".
BrowserResult<std::vector<Observation>, VisionClientError> read_ocr_reply(std::string_view reply);

// `image_path` is a byte string: it must be valid UTF-8, not empty and hold no NUL.
BrowserResult<std::vector<Observation>, VisionClientError> recognize_text(std::string_view image_path,
                                                                          const OcrOptions& options);
BrowserResult<std::vector<Observation>, VisionClientError> recognize_text(std::string_view image_path,
                                                                          const OcrOptions& options,
                                                                          RecognizeTextEntry entry);

// Whether an engine with English data starts here; checked once, then kept.
bool ocr_available();

// The client as page perception's recogniser.
std::shared_ptr<const TextRecognizer> make_text_recognizer();

}  // namespace kiv::browser
