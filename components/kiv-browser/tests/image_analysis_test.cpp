// Faces and barcodes: the shim's C functions on OpenCV's detector and zbar over drawn images
// (faces, EAN-13 and QR codes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analysis_images.hpp"
#include "kiv/browser/vision_shim.h"
#include "kiv/json/json.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "shim_calls.hpp"

namespace kiv::browser {
namespace image_analysis_test {

using kiv::testing::TempDir;
using drawn::GreyCanvas;
using drawn::PixelBox;
using shim_calls::call_with_slots;
using shim_calls::Reply;

// One record of a reply, with the box turned back into pixels from the top-left corner.
struct Found {
  // The record as it was parsed, kept so that tests can check its exact keys and its text values.
  kiv::json::Object fields;
  double left = 0, top = 0, width = 0, height = 0;
  double centre_x() const { return left + width / 2; }
  double centre_y() const { return top + height / 2; }
};

// A reply that is not an array is recorded as a failure and read as an empty list. EXPECT is used
// because gtest's ASSERT macros return without a value and so cannot stand in a function that
// returns one.
std::vector<Found> read_reply(const std::string& json, int image_width, int image_height) {
  std::vector<Found> out;
  const kiv::json::Value reply = kiv::json::parse(json);
  EXPECT_TRUE(reply.is_array()) << json;
  if (!reply.is_array()) return out;
  for (const auto& item : reply.as_array()) {
    Found f;
    f.fields = item.as_object();
    const double x = f.fields.at("x").as_f64(), y = f.fields.at("y").as_f64();
    const double w = f.fields.at("w").as_f64(), h = f.fields.at("h").as_f64();
    // Fractions of the image with the origin at the lower-left corner.
    f.left = x * image_width;
    f.width = w * image_width;
    f.height = h * image_height;
    // Turns the lower-left origin into a top-left one. In an image 400 pixels high, y = 0.25 and h
    // = 0.5 give (1 - 0.25 - 0.5) * 400 = 100, so the box covers rows 100 to 300.
    f.top = (1.0 - y - h) * image_height;
    out.push_back(std::move(f));
  }
  return out;
}

// Comparing whole sets makes a missing key and an extra key both fail, whatever order the keys
// come in.
std::set<std::string> keys(const kiv::json::Object& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object) out.insert(key);
  return out;
}

// gtest builds a new fixture object for each test, so every test has its own dir_ and file names
// such as blank.png can be used again.
class ImageAnalysis : public ::testing::Test {
 protected:
  Reply faces(const std::string& path) {
    return call_with_slots([&](char** j, char** e) { return vision_detect_faces(path.c_str(), j, e); });
  }
  Reply barcodes(const std::string& path) {
    return call_with_slots([&](char** j, char** e) { return vision_detect_barcodes(path.c_str(), j, e); });
  }
  TempDir dir_;
};

TEST_F(ImageAnalysis, FindsEachDrawnFaceWhereItIsDrawn) {
  struct Case {
    std::string name;
    int width, height;
    // Runs parallel to scales: the drawing loop indexes both with the same i, so a case needs one
    // scale for each centre.
    std::vector<std::pair<int, int>> centres;
    std::vector<double> scales;
  };
  const std::vector<Case> cases = {
      {"one face", 400, 400, {{200, 200}}, {1.0}},
      {"two faces of two sizes", 600, 300, {{150, 150}, {450, 160}}, {0.9, 0.6}},
      // Scaled down to the detector's working size first.
      {"a large picture", 2400, 1600, {{1200, 800}}, {4.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GreyCanvas canvas(c.width, c.height);
    std::vector<PixelBox> drawn;
    for (std::size_t i = 0; i < c.centres.size(); ++i) {
      // The canvas returns the box of what it drew, which serves as the expected position below.
      drawn.push_back(canvas.face(c.centres[i].first, c.centres[i].second, c.scales[i]));
    }
    const std::string png = dir_.at("faces.png");
    canvas.write_png(png);
    const Reply r = faces(png);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "<untouched>");
    const auto found = read_reply(r.json, c.width, c.height);
    // Equal counts rule out extra boxes. The search below goes by position, so the order of the
    // records does not matter.
    ASSERT_EQ(found.size(), drawn.size()) << r.json;
    for (const PixelBox& face : drawn) {
      const double cx = face.left + face.width / 2.0, cy = face.top + face.height / 2.0;
      // The tolerance grows with the face: for a drawn box 200 pixels wide, the centre found must
      // lie less than 30 pixels away sideways.
      const auto match = std::find_if(found.begin(), found.end(), [&](const Found& f) {
        return std::abs(f.centre_x() - cx) < face.width * 0.15 && std::abs(f.centre_y() - cy) < face.height * 0.15;
      });
      ASSERT_NE(match, found.end()) << "no face found near (" << cx << ", " << cy << "): " << r.json;
      EXPECT_EQ(keys(match->fields), (std::set<std::string>{"confidence", "x", "y", "w", "h"}));
      // The detector's box is square around the eyes, nose and mouth, inside the oval's height.
      EXPECT_GT(match->width, face.width * 0.6);
      EXPECT_LT(match->width, face.width * 1.6);
      const double confidence = match->fields.at("confidence").as_f64();
      EXPECT_GT(confidence, 0.5);
      EXPECT_LE(confidence, 1.0);
    }
  }
}

TEST_F(ImageAnalysis, PicturesWithoutAFaceGiveAnEmptyList) {
  const auto blank = [] { return std::make_unique<GreyCanvas>(300, 300); };
  const auto upside_down = [] {
    auto canvas = std::make_unique<GreyCanvas>(400, 400);
    canvas->face(200, 200);
    // The same drawing as a face that is found elsewhere, only turned over, so the empty answer
    // depends on the orientation and not on missing features.
    canvas->flip_vertically();
    return canvas;
  };
  const auto ovals = [] {
    auto canvas = std::make_unique<GreyCanvas>(400, 400);
    canvas->ellipse(200, 200, 90, 120, 150);  // the skin alone
    canvas->ellipse(100, 80, 40, 20, 30);
    return canvas;
  };
  const auto bars = [] {
    auto canvas = std::make_unique<GreyCanvas>(400, 200, 255);
    drawn::draw_ean13(*canvas, "4006381333931", 40, 40);
    return canvas;
  };
  // The table holds functions and not canvases, so each picture is drawn only when its case runs.
  const std::vector<std::pair<std::string, std::function<std::unique_ptr<GreyCanvas>()>>> cases = {
      {"blank", blank}, {"upside down", upside_down}, {"ovals", ovals}, {"a barcode", bars}};
  for (const auto& [name, draw] : cases) {
    SCOPED_TRACE(name);
    const std::string png = dir_.at(name + ".png");
    draw()->write_png(png);
    const Reply r = faces(png);
    EXPECT_EQ(r.status, 0) << r.err;
    // Finding nothing is a success: the status is 0, the reply is an empty array and the error
    // slot stays as it was.
    EXPECT_EQ(r.json, "[]");
    EXPECT_EQ(r.err, "<untouched>");
  }
}

TEST_F(ImageAnalysis, ReadsEachDrawnCodeWithItsPayloadAndBox) {
  const int width = 600, height = 400;
  GreyCanvas canvas(width, height, 255);
  const std::string first = "4006381333931";
  // The check digit completes the twelve digits. With the EAN-13 weights 1 and 3 in turn they add
  // up to 96, so the digit that reaches the next multiple of ten is 4.
  const std::string second = std::string("978020137962") + drawn::ean13_check_digit("978020137962");
  const PixelBox a = drawn::draw_ean13(canvas, first, 40, 30);
  const PixelBox b = drawn::draw_ean13(canvas, second, 260, 230, 3, 100);
  const std::string png = dir_.at("codes.png");
  canvas.write_png(png, false);
  const Reply r = barcodes(png);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "<untouched>");
  const auto found = read_reply(r.json, width, height);
  ASSERT_EQ(found.size(), 2u) << r.json;
  for (const auto& [payload, drawn] : {std::pair{first, a}, std::pair{second, b}}) {
    SCOPED_TRACE(payload);
    // Records are matched by payload, so the test does not depend on which code is reported first.
    const auto match = std::find_if(found.begin(), found.end(),
                                    [&](const Found& f) { return f.fields.at("payload").as_string() == payload; });
    ASSERT_NE(match, found.end()) << r.json;
    EXPECT_EQ(keys(match->fields), (std::set<std::string>{"payload", "symbology", "confidence", "x", "y", "w", "h"}));
    EXPECT_EQ(match->fields.at("symbology").as_string(), "EAN-13");
    EXPECT_EQ(match->fields.at("confidence").as_f64(), 1.0);
    // The box lies on the drawn bars: it spans most of their width and stays inside their rows.
    const double tolerance = 6.0;
    EXPECT_GT(match->left, drawn.left - tolerance);
    EXPECT_LT(match->left + match->width, drawn.left + drawn.width + tolerance);
    // For bars 200 pixels wide the box must be wider than 160, while the edge checks let it stick
    // out by less than 6 pixels on either side.
    EXPECT_GT(match->width, drawn.width * 0.8);
    EXPECT_GE(match->top, drawn.top - tolerance);
    EXPECT_LE(match->top + match->height, drawn.top + drawn.height + tolerance);
    // The height only has to be positive, because the box need not cover the full height of the
    // bars.
    EXPECT_GT(match->height, 0.0);
  }
}

TEST_F(ImageAnalysis, ReadsADrawnQrCode) {
  const int width = 300, height = 300;
  GreyCanvas canvas(width, height, 255);
  // A name before :: is looked up among namespaces and types only, so the new variable drawn does
  // not hide the namespace drawn in its own initialiser.
  const PixelBox drawn = drawn::draw_qr(canvas, "kiv.test/q?n=42", 60, 80, 6);
  const std::string png = dir_.at("qr.png");
  canvas.write_png(png, false);
  const Reply r = barcodes(png);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto found = read_reply(r.json, width, height);
  ASSERT_EQ(found.size(), 1u) << r.json;
  EXPECT_EQ(found[0].fields.at("payload").as_string(), "kiv.test/q?n=42");
  // This is zbar's own spelling of the symbology, as is "EAN-13" for the bar codes.
  EXPECT_EQ(found[0].fields.at("symbology").as_string(), "QR-Code");
  // The box of the code's corners, origin at the lower left.
  const double tolerance = 8.0;
  EXPECT_NEAR(found[0].left, drawn.left, tolerance);
  EXPECT_NEAR(found[0].top, drawn.top, tolerance);
  EXPECT_NEAR(found[0].width, drawn.width, tolerance);
  EXPECT_NEAR(found[0].height, drawn.height, tolerance);
}

TEST_F(ImageAnalysis, CodesThatDoNotCheckAndImagesWithoutCodesGiveAnEmptyList) {
  // Draws the digits as given, a wrong check digit included, and names the file after them so that
  // two codes do not overwrite each other.
  const auto one_code = [&](const std::string& digits) {
    GreyCanvas canvas(400, 200, 255);
    drawn::draw_ean13(canvas, digits, 40, 40);
    const std::string png = dir_.at(digits + ".png");
    canvas.write_png(png, false);
    return png;
  };
  // The control: the same layout with the right check digit must be read. Without it, an empty
  // answer for the wrong digit could just as well come from a drawing that is never readable.
  const std::string readable = one_code("4006381333931");
  ASSERT_EQ(barcodes(readable).status, 0);
  ASSERT_NE(barcodes(readable).json, "[]");
  // The same code with a wrong check digit, a blank page and a face.
  GreyCanvas blank(300, 200, 255);
  blank.write_png(dir_.at("blank.png"));
  GreyCanvas face(400, 400);
  face.face(200, 200);
  face.write_png(dir_.at("face.png"));
  for (const std::string& png : {one_code("4006381333932"), dir_.at("blank.png"), dir_.at("face.png")}) {
    SCOPED_TRACE(png);
    const Reply r = barcodes(png);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json, "[]");
    EXPECT_EQ(r.err, "<untouched>");
  }
}

TEST_F(ImageAnalysis, ColourImagesAndCallsOnManyThreadsGiveTheSameAnswers) {
  GreyCanvas canvas(500, 400);
  canvas.face(180, 200);
  drawn::draw_ean13(canvas, "4006381333931", 300, 150, 2, 80);
  const std::string grey = dir_.at("grey.png");
  const std::string colour = dir_.at("colour.png");
  canvas.write_png(grey, false);
  // Both files are written from the same canvas, so only the pixel format differs between them.
  canvas.write_png(colour, false, true);
  const Reply face = faces(grey);
  const Reply code = barcodes(grey);
  ASSERT_EQ(face.status, 0) << face.err;
  ASSERT_EQ(code.status, 0) << code.err;
  // The picture holds one face and one code, and each detector must report its own subject without
  // a second record for the other.
  ASSERT_EQ(read_reply(face.json, 500, 400).size(), 1u) << face.json;
  ASSERT_EQ(read_reply(code.json, 500, 400).size(), 1u) << code.json;
  // The replies are compared as text, so the boxes and confidences must agree to the last printed
  // digit.
  EXPECT_EQ(faces(colour).json, face.json);
  EXPECT_EQ(barcodes(colour).json, code.json);
  // Each thread starts its own detector; none shares one with another.
  std::vector<Reply> replies(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Threads 0 and 4 look
    // for faces in the grey file, 2 and 6 in the colour one, and the odd ones read barcodes, so
    // both detectors run side by side.
    threads.emplace_back([&, i] { replies[i] = i % 2 == 0 ? faces(i % 4 == 0 ? grey : colour) : barcodes(grey); });
  }
  // The joins must come before the replies are read. The jthread destructors would join as well,
  // but only at the end of the test, after the checks.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    // The answers from the single-threaded calls above are the reference, so any effect of running
    // in parallel shows as a different text.
    EXPECT_EQ(replies[i].json, i % 2 == 0 ? face.json : code.json);
  }
}

// The picture holds both a face and a code, so each call has something to report. With both slots
// null the status must still be 0.
TEST_F(ImageAnalysis, ANullReplySlotDropsTheReplyOnly) {
  GreyCanvas canvas(400, 400);
  canvas.face(200, 200);
  drawn::draw_ean13(canvas, "4006381333931", 20, 340, 2, 50);
  const std::string png = dir_.at("both.png");
  canvas.write_png(png, false);
  EXPECT_EQ(vision_detect_faces(png.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(vision_detect_barcodes(png.c_str(), nullptr, nullptr), 0);
}

}  // namespace image_analysis_test
}  // namespace kiv::browser
