/*
 * Checks that OcrArgs is read from JSON in object and array form, with defaults and exact error
 * texts, and that OcrResult is written as compact JSON.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kiv/browser/vision_ocr.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::browser {
namespace vision_ocr_test {

TEST(OcrRecords, ArgsRead) {
  const auto only_path = kiv::json::read<OcrArgs>(R"({"image_path":"/a.png"})");
  EXPECT_EQ(only_path, (OcrArgs{"/a.png", false, {}, true, 0.0f}));
  // An array fills the fields by position; the three missing ones take their defaults, {}, true
  // and 0.0f.
  EXPECT_EQ(kiv::json::read<OcrArgs>(R"(["/a.png",true])"), (OcrArgs{"/a.png", true, {}, true, 0.0f}));
  EXPECT_EQ(kiv::json::read<OcrArgs>(R"({"image_path":"p","minimum_text_height":1})").minimum_text_height, 1.0f);
  // Leaving the list out is fine, but an explicit null is an error.
  EXPECT_EQ(kiv::testing::text_error<OcrArgs>(R"({"image_path":"p","languages":null})"),
            "invalid type: unit value, expected a sequence");
  EXPECT_EQ(kiv::testing::text_error<OcrArgs>("[]"), "invalid length 0, expected struct OcrArgs with 5 elements");
  EXPECT_EQ(kiv::testing::text_error<OcrArgs>(R"("p")"), "invalid type: string \"p\", expected struct OcrArgs");
}

TEST(OcrRecords, ResultWritten) {
  // JSON has no NaN, so the second confidence must come out as null; 0.8f must print as 0.8,
  // without the extra digits of a double.
  OcrResult r{true, {{"Hello", 0.8f, 0.1, 0.2, 0.5, 0.05}, {"x", std::numeric_limits<float>::quiet_NaN(), 0, 0, 1, 1}}};
  EXPECT_EQ(kiv::json::write(r),
            R"({"available":true,"observations":[{"text":"Hello","confidence":0.8,"x":0.1,"y":0.2,"w":0.5,"h":0.05},)"
            R"({"text":"x","confidence":null,"x":0.0,"y":0.0,"w":1.0,"h":1.0}]})");
  EXPECT_EQ(kiv::json::write(OcrResult{}), R"({"available":false,"observations":[]})");
}

}  // namespace
}  // namespace kiv::browser
