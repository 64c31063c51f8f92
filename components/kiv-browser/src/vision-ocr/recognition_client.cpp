/*
 * Turns an image path and options into text observations by way of the shim's C function. The path
 * is checked first, the options are written as JSON, and the shim's reply is parsed back into
 * observations or its error text wrapped in a VisionClientError. The recognizer object forwards to
 * the same free functions and flattens errors to display text. Availability is a separate question
 * that recognition itself does not ask.
 */
#include "kiv/browser/recognition_client.hpp"

#include <cstdlib>
#include <mutex>

#include "kiv/base/fork.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/browser/vision_shim.h"
#include "vision-shim/engine_probe.hpp"
#include "kiv/json/json.hpp"

namespace kiv::browser {

namespace {

// One element of the reply: an object only, never the array form of a record.
struct ReplyObservation {
  Observation value;
};

// The kind is checked before anything is consumed, so an array element raises a JSON error, which
// read_ocr_reply reports as MalformedResponse.
void kiv_json_read(kiv::json::Reader& r, ReplyObservation& out) {
  if (r.peek() != kiv::json::Reader::Kind::object) r.fail_invalid_type("struct Observation");
  kiv::json::read_into(r, out.value);
}

[[maybe_unused]] void kiv_json_write(kiv::json::Writer& w, const ReplyObservation& o) {
  kiv::json::write_to(w, o.value);
}

// Takes the text of a slot the shim filled and releases the shim's copy.
std::string take(char* slot) {
  // A slot left null gives empty text. The shim fills slots with strdup, so free is the matching
  // release, and the text must be copied out before it.
  if (slot == nullptr) return {};
  std::string text = base::utf8::lossy(slot);
  std::free(slot);
  return text;
}

VisionClientError invalid_input(std::string message) {
  return {VisionClientErrorKind::InvalidInput, std::move(message)};
}

class ClientRecognizer final : public TextRecognizer {
 public:
  bool available() const override { return ocr_available(); }
  base::Outcome<std::vector<Observation>> recognize_text(const std::string& image_path,
                                                         const OcrOptions& options) const override {
    // The qualifier is needed: inside the class the plain name finds this member and hides the
    // free functions.
    auto result = browser::recognize_text(image_path, options);
    if (!result) return base::Outcome<std::vector<Observation>>::failure(result.error().display());
    return base::Outcome<std::vector<Observation>>::success(std::move(result).value());
  }
};

}  // namespace

std::string VisionClientError::display() const {
  switch (kind) {
    case VisionClientErrorKind::Unavailable:
      return "Vision framework is not available on this platform: " + message;
    case VisionClientErrorKind::InvalidInput:
      return "invalid input: " + message;
    case VisionClientErrorKind::RequestFailed:
      return "vision request failed: " + message;
    case VisionClientErrorKind::MalformedResponse:
      break;
  }
  return "response from KivVision was malformed: " + message;
}

// The keys must match those the shim looks up, as it skips unknown keys or wrong types without an
// error and keeps its default. Language order is kept: "en-US", "fr" becomes "eng+fra" there, and
// an empty list means English.
std::string write_ocr_options(const OcrOptions& options) {
  std::string out;
  kiv::json::Writer w(out);
  w.begin_object();
  w.key("fast_path");
  w.boolean(options.fast_path);
  w.key("languages");
  w.begin_array();
  for (const auto& language : options.languages) w.string(language);
  w.end_array();
  w.key("language_correction");
  w.boolean(options.language_correction);
  w.key("minimum_text_height");
  w.f32_shortest(options.minimum_text_height);
  w.end_object();
  return out;
}

BrowserResult<std::vector<Observation>, VisionClientError> read_ocr_reply(std::string_view reply) {
  try {
    auto read = kiv::json::read<std::vector<ReplyObservation>>(reply);
    std::vector<Observation> out;
    out.reserve(read.size());
    for (auto& o : read) out.push_back(std::move(o.value));
    return out;
  } catch (const kiv::json::Error& e) {
    // The reply is excerpted into an owned string, so the error does not depend on the caller's
    // buffer.
    return VisionClientError{VisionClientErrorKind::MalformedResponse,
                             std::string(e.what()) + ": body=" + base::utf8::excerpt(reply)};
  }
}

BrowserResult<std::vector<Observation>, VisionClientError> recognize_text(std::string_view image_path,
                                                                          const OcrOptions& options) {
  return recognize_text(image_path, options, &vision_recognize_text);
}

BrowserResult<std::vector<Observation>, VisionClientError> recognize_text(std::string_view image_path,
                                                                          const OcrOptions& options,
                                                                          RecognizeTextEntry entry) {
  if (!base::utf8::is_valid(image_path)) return invalid_input("image path is not valid UTF-8");
  if (image_path.empty()) return invalid_input("image path is empty");
  // The shim takes a C string, which ends at the first NUL: "a\0b" would open "a". Here it is
  // refused with position 1.
  if (const auto nul = image_path.find('\0'); nul != std::string_view::npos) {
    return invalid_input("path has interior NUL: nul byte found in provided data at position: " +
                         std::to_string(nul));
  }
  const std::string path(image_path);
  const std::string options_json = write_ocr_options(options);
  char* out_json = nullptr;
  char* out_err = nullptr;
  const std::int32_t status = entry(path.c_str(), options_json.c_str(), &out_json, &out_err);
  // Any non-zero status means the shim put its message in out_err; out_json is filled only on
  // zero.
  if (status != 0) return VisionClientError{VisionClientErrorKind::RequestFailed, take(out_err)};
  // The temporary string from take lives until the whole return expression is done, so the view
  // parsed from it stays valid.
  return read_ocr_reply(take(out_json));
}

// True says only that English data starts an engine; a request for another language can still
// fail.
bool ocr_available() {
  // Asked once per process: a child of fork() never waits for an answer that a thread of its
  // parent was finding.
  static constinit base::PerProcess<bool> available;
  return available.get([] { return vision_shim::english_engine_starts(); });
}

std::shared_ptr<const TextRecognizer> make_text_recognizer() { return std::make_shared<ClientRecognizer>(); }

}  // namespace kiv::browser
