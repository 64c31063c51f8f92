// Record descriptions of the text recognition records.
#include "kiv/browser/vision_ocr.hpp"

#include "kiv/json/record.hpp"

namespace kiv::browser {

namespace {
void read_f32(kiv::json::Reader& r, float& v) { kiv::json::read_into(r, v); }
void write_f32(kiv::json::Writer& w, const float& v) { w.f32_shortest(v); }
}  // namespace

KIV_JSON_DEFINE(OcrArgs, "OcrArgs",
                field("image_path", &OcrArgs::image_path),
                field("fast_path", &OcrArgs::fast_path).or_default(),
                field("languages", &OcrArgs::languages).or_default(),
                field("language_correction", &OcrArgs::language_correction).default_value(true),
                field("minimum_text_height", &OcrArgs::minimum_text_height).or_default());

KIV_JSON_DEFINE(Observation, "Observation",
                field("text", &Observation::text),
                field("confidence", &Observation::confidence).with(&read_f32, &write_f32),
                field("x", &Observation::x),
                field("y", &Observation::y),
                field("w", &Observation::w),
                field("h", &Observation::h));

KIV_JSON_DEFINE(OcrResult, "OcrResult",
                field("available", &OcrResult::available),
                field("observations", &OcrResult::observations));

}  // namespace kiv::browser
