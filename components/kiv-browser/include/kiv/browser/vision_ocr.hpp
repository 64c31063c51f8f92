// Text recognition records of `vision_ocr`: the arguments (`OcrArgs`, read from
// `args_json`) and the result (`OcrResult` with its `Observation`s, written).
//
// OcrArgs is read from an object (unknown members ignored, duplicates refused)
// or an array whose first element, the image path, is required;
// `language_correction` defaults to true. The result is written as compact JSON
// with every member in order; the confidence is written as the shortest text of
// its 32-bit value, non-finite numbers as null. Boxes are normalised image
// coordinates with the origin at the lower-left corner.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::browser {

struct OcrArgs {
  std::string image_path;
  bool fast_path = false;
  std::vector<std::string> languages;  // in order of preference; empty: the recognizer chooses
  bool language_correction = true;
  float minimum_text_height = 0.0f;  // fraction of the image height; 0 or less: the recognizer's own
  bool operator==(const OcrArgs&) const = default;
};
KIV_JSON_DECLARE(OcrArgs);

struct Observation {
  std::string text;
  float confidence = 0.0f;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  bool operator==(const Observation&) const = default;
};
KIV_JSON_DECLARE(Observation);

struct OcrResult {
  bool available = false;  // false: no recognition on this platform, no observations
  std::vector<Observation> observations;
  bool operator==(const OcrResult&) const = default;
};
KIV_JSON_DECLARE(OcrResult);

}  // namespace kiv::browser
