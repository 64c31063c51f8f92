// The narrow interface through which page perception reads text from a screenshot. The text
// recognition client implements it; perception only holds it and calls it on the blocking pool.
//
// Thread safety: implementations must allow calls from any thread, several at once.
#pragma once

#include <string>
#include <vector>

#include "kiv/base/outcome.hpp"
#include "kiv/browser/vision_ocr.hpp"

namespace kiv::browser {

// The settings of one recognition.
struct OcrOptions {
  bool fast_path = false;               // the fast recognition level instead of the accurate one
  std::vector<std::string> languages;   // in order of preference; empty: the recogniser chooses
  bool language_correction = true;
  float minimum_text_height = 0.0f;     // 0 leaves the recogniser's default
  bool operator==(const OcrOptions&) const = default;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;

  // Whether recognition can run here at all; perception skips it, silently, when not. Asked on
  // an async worker: it answers at once (a check made once and kept).
  virtual bool available() const = 0;

  // Reads the text of the image file at `image_path`, blocking the calling thread. The
  // observations come in the recogniser's order, each box as fractions of the image's width and
  // height with the origin at the image's lower-left corner; a failure carries the display text
  // of the recogniser's error.
  virtual base::Outcome<std::vector<Observation>> recognize_text(const std::string& image_path,
                                                                 const OcrOptions& options) const = 0;
};

}  // namespace kiv::browser
