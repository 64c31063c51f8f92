// Text recognition: the C functions on the real engine with English data and drawn images, and
// the client over a scripted stand-in for the C function.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kiv/browser/recognition_client.hpp"
#include "kiv/browser/vision_shim.h"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "shim_calls.hpp"
#include "text_images.hpp"

namespace kiv::browser {
namespace text_recognition_test {

using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using shim_calls::call_with_slots;
using shim_calls::Reply;

using Entry = std::function<int32_t(const char*, char**, char**)>;

const std::vector<std::pair<std::string, Entry>>& all_entries() {
  static const std::vector<std::pair<std::string, Entry>> entries = {
      {"text", [](const char* p, char** j, char** e) { return vision_recognize_text(p, "{}", j, e); }},
      {"faces", [](const char* p, char** j, char** e) { return vision_detect_faces(p, j, e); }},
      {"barcodes", [](const char* p, char** j, char** e) { return vision_detect_barcodes(p, j, e); }},
      {"classify", [](const char* p, char** j, char** e) { return vision_classify_image(p, 3, j, e); }},
  };
  return entries;
}

class VisionShim : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(VisionShim, NullPathIsStatusOneOnEveryEntryAndTouchesOnlyTheErrorSlot) {
  for (const auto& [name, entry] : all_entries()) {
    SCOPED_TRACE(name);
    const Reply r = call_with_slots([&](char** j, char** e) { return entry(nullptr, j, e); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "image path is null");
    EXPECT_EQ(r.json, "<untouched>");
    EXPECT_EQ(entry(nullptr, nullptr, nullptr), 1);
  }
  // Options are not looked at before the path.
  EXPECT_EQ(vision_recognize_text(nullptr, "not json", nullptr, nullptr), 1);
}

TEST_F(VisionShim, FilesThatAreNotReadableImagesGiveTheTwoOpenTexts) {
  const std::string png = dir_.at("line.png");
  testing::write_text_png(png, 320, 80, "Ready");
  const std::string whole = dir_.read("line.png");
  const std::string truncated = dir_.write("cut.png", whole.substr(0, whole.size() / 2));
  const std::string text_file = dir_.write("notes.png", "just some words\n");
  const std::string empty = dir_.write("empty.png", "");
  const std::string fifo = dir_.at("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string corrupt = whole;
  corrupt[corrupt.size() / 2] ^= 0x5A;  // a damaged IDAT byte: its checksum no longer matches
  const std::string damaged = dir_.write("damaged.png", corrupt);

  const std::string no_source = "open image failed: CGImageSourceCreateWithURL returned nil for ";
  const std::string no_image = "open image failed: CGImageSourceCreateImageAtIndex returned nil for ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_.at("missing.png"), no_source}, {text_file, no_source}, {empty, no_source},
      {dir_.path().string(), no_source},   {fifo, no_source},      {truncated, no_image},
      {damaged, no_image},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& [path, prefix] : cases) {
    for (const auto& [name, entry] : all_entries()) {
      SCOPED_TRACE(path + " " + name);
      const Reply r = call_with_slots([&](char** j, char** e) { return entry(path.c_str(), j, e); });
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, prefix + path);
      EXPECT_EQ(r.json, "<untouched>");
    }
  }
  EXPECT_EQ(vision_recognize_text(truncated.c_str(), nullptr, nullptr, nullptr), 2);
  // The decoders' own complaints do not reach the host's standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(VisionShim, AnImageAboveThePixelLimitIsRefusedFromItsHeader) {
  const std::string png = dir_.at("wide.png");
  testing::write_text_png(png, 400, 100, "Ready");
  ScopedEnv limit("KIV_VISION_MAX_PIXELS", "39999");
  const Reply r = call_with_slots([&](char** j, char** e) { return vision_recognize_text(png.c_str(), nullptr, j, e); });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "open image failed: CGImageSourceCreateImageAtIndex returned nil for " + png);
  ScopedEnv enough("KIV_VISION_MAX_PIXELS", "40000");
  EXPECT_EQ(vision_recognize_text(png.c_str(), nullptr, nullptr, nullptr), 0);
}

TEST_F(VisionShim, ReadsTheDrawnLineWhereItIsDrawn) {
  const std::string png = dir_.at("line.png");
  const int width = 640, height = 160;
  const testing::DrawnText drawn = testing::write_text_png(png, width, height, "Hello World 42", 20, 40);
  const Reply r = call_with_slots([&](char** j, char** e) { return vision_recognize_text(png.c_str(), nullptr, j, e); });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "<untouched>");
  auto read = read_ocr_reply(r.json);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read.value().size(), 1u) << r.json;
  const Observation& o = read.value()[0];
  EXPECT_EQ(o.text, "Hello World 42");
  EXPECT_GT(o.confidence, 0.5f);
  EXPECT_LE(o.confidence, 1.0f);
  // Fractions of the image, origin at the lower-left corner: the line sits in the upper half.
  const double tolerance = 12.0;
  EXPECT_NEAR(o.x * width, drawn.left, tolerance);
  EXPECT_NEAR(o.w * width, drawn.width, tolerance);
  EXPECT_NEAR((1.0 - o.y - o.h) * height, drawn.top, tolerance);  // the top edge, from the top
  EXPECT_GT(o.y, 0.0);
  EXPECT_LT(o.y + o.h, 1.0);
  EXPECT_LE(o.h * height, drawn.height + tolerance);
}

TEST_F(VisionShim, OptionsChooseLanguagesAndHeightAndNeverFail) {
  const std::string png = dir_.at("line.png");
  testing::write_text_png(png, 640, 160, "Hello World 42", 20, 40);
  const auto run = [&](const char* options) {
    return call_with_slots([&](char** j, char** e) { return vision_recognize_text(png.c_str(), options, j, e); });
  };
  const Reply defaults = run(nullptr);
  ASSERT_EQ(defaults.status, 0);
  // Anything malformed or mistyped is the defaults.
  for (const char* options : {"{}", "not json", "[1,2]", R"({"languages":["en-US",1]})", R"({"fast_path":"yes"})",
                              R"({"minimum_text_height":"big","language_correction":null})", R"({"languages":[]})"}) {
    SCOPED_TRACE(options);
    const Reply r = run(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.json, defaults.json);
  }
  EXPECT_EQ(run(R"({"languages":["en-US"]})").json, defaults.json);
  EXPECT_EQ(run(R"({"languages":["eng"],"fast_path":true})").status, 0);
  EXPECT_EQ(run(R"({"minimum_text_height":0.2})").json, defaults.json);
  EXPECT_EQ(run(R"({"minimum_text_height":-1})").json, defaults.json);
  // The drawn line is about a third of the image high.
  EXPECT_EQ(run(R"({"minimum_text_height":0.6})").json, "[]");

  ::testing::internal::CaptureStderr();
  for (const char* options : {R"({"languages":["en-US","xx-YY"]})", R"({"languages":["../../etc/passwd"]})",
                              R"({"languages":["zu"]})"}) {
    SCOPED_TRACE(options);
    const Reply r = run(options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("vision request failed: ", 0), 0u) << r.err;
    EXPECT_EQ(r.json, "<untouched>");
  }
  // A language this table knows whose data is not installed: Debian's French data is absent here.
  ScopedEnv data("TESSDATA_PREFIX", dir_.path().string());
  EXPECT_EQ(run(nullptr).err, "vision request failed: no recognition data installed for languages: eng");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(VisionShim, AKeptEngineAnswersAsAFreshOne) {
  const std::string png = dir_.at("line.png");
  testing::write_text_png(png, 640, 160, "Hello World 42", 20, 40);
  const auto on_fresh_thread = [&](const char* options) {
    Reply r;
    std::jthread([&] {
      r = call_with_slots([&](char** j, char** e) { return vision_recognize_text(png.c_str(), options, j, e); });
    }).join();
    return r;
  };
  const auto here = [&](const char* options) {
    return call_with_slots([&](char** j, char** e) { return vision_recognize_text(png.c_str(), options, j, e); });
  };
  for (const char* options : {R"({"fast_path":false})", R"({"fast_path":true})", R"({"language_correction":false})"}) {
    SCOPED_TRACE(options);
    const Reply fresh = on_fresh_thread(options);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    // This thread's engines have read other images with other settings in between.
    here(R"({"fast_path":true})");
    EXPECT_EQ(here(options).json, fresh.json);
    EXPECT_EQ(here(options).json, fresh.json);
  }
}

TEST_F(VisionShim, EnginesStartingOnSeveralThreadsAtOnceReadAlike) {
  // Each new thread starts engines of its own, all at once; under the thread sanitizer this also
  // checks that starting one writes nothing the others read (the library's process-wide
  // settings are made once, before the first engine).
  const std::string png = dir_.at("line.png");
  testing::write_text_png(png, 640, 160, "Hello World 42", 20, 40);
  const char* const options[] = {nullptr, R"({"language_correction":false})"};
  std::vector<Reply> replies(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] {
      replies[i] = call_with_slots(
          [&](char** j, char** e) { return vision_recognize_text(png.c_str(), options[i % 2], j, e); });
    });
  }
  for (std::jthread& t : threads) t.join();
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 0) << r.err;
    auto read = read_ocr_reply(r.json);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read.value().size(), 1u) << r.json;
    EXPECT_EQ(read.value()[0].text, "Hello World 42");
  }
}

TEST_F(VisionShim, BlankImagesAndNullReplySlots) {
  const std::string blank = dir_.at("blank.png");
  testing::write_text_png(blank, 200, 100, "");
  const Reply r = call_with_slots([&](char** j, char** e) { return vision_recognize_text(blank.c_str(), nullptr, j, e); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.json, "[]");
  EXPECT_EQ(r.err, "<untouched>");
  EXPECT_EQ(vision_recognize_text(blank.c_str(), nullptr, nullptr, nullptr), 0);
}

TEST_F(VisionShim, ClassificationIsUnavailableAfterTheImageIsRead) {
  const std::string blank = dir_.at("blank.png");
  testing::write_text_png(blank, 200, 100, "");
  for (const int32_t limit : {0, 3, -1}) {
    const Reply r =
        call_with_slots([&](char** j, char** e) { return vision_classify_image(blank.c_str(), limit, j, e); });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vision request failed: image classification is not available on this platform");
    EXPECT_EQ(r.json, "<untouched>");
  }
  EXPECT_EQ(vision_classify_image(blank.c_str(), 3, nullptr, nullptr), 2);
}

// ---- the client over a scripted C function ------------------------------------------------

struct Script {
  int32_t status = 0;
  const char* json = nullptr;  // copied into the reply slot when not null and status is 0
  const char* err = nullptr;   // copied into the error slot when not null and status is not 0
  int calls = 0;
  std::string path;
  std::string options;
};
Script script;

int32_t scripted(const char* image_path, const char* options_json, char** out_json, char** out_err) {
  ++script.calls;
  script.path = image_path;
  script.options = options_json;
  if (script.status == 0 && script.json != nullptr) *out_json = ::strdup(script.json);
  if (script.status != 0 && script.err != nullptr) *out_err = ::strdup(script.err);
  return script.status;
}

class RecognitionClient : public ::testing::Test {
 protected:
  void SetUp() override { script = Script{}; }
  BrowserResult<std::vector<Observation>, VisionClientError> run(std::string_view path = "/shots/a.png",
                                                                 const OcrOptions& options = {}) {
    return recognize_text(path, options, &scripted);
  }
};

TEST_F(RecognitionClient, PathsAreCheckedInOrderBeforeTheShimIsCalled) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff\xfe.png"s, "invalid input: image path is not valid UTF-8"},
      {"\xff\0.png"s, "invalid input: image path is not valid UTF-8"},
      {""s, "invalid input: image path is empty"},
      {"ab\0c.png"s, "invalid input: path has interior NUL: nul byte found in provided data at position: 2"},
  };
  for (const auto& [path, text] : cases) {
    auto r = run(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VisionClientErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), text);
  }
  EXPECT_EQ(script.calls, 0);
  script.json = "[]";
  ASSERT_TRUE(run("/shots/é.png"));
  EXPECT_EQ(script.path, "/shots/é.png");
}

TEST_F(RecognitionClient, OptionsAreWrittenCompactlyInDeclaredOrder) {
  script.json = "[]";
  ASSERT_TRUE(run("/a.png", OcrOptions{true, {}, true, 0.0f}));
  EXPECT_EQ(script.options, R"({"fast_path":true,"languages":[],"language_correction":true,"minimum_text_height":0.0})");
  ASSERT_TRUE(run("/a.png", OcrOptions{false, {"en-US", "fr-FR"}, false, 0.5f}));
  EXPECT_EQ(script.options,
            R"({"fast_path":false,"languages":["en-US","fr-FR"],"language_correction":false,"minimum_text_height":0.5})");
  EXPECT_EQ(write_ocr_options(OcrOptions{false, {"a\"b\x01"}, true, 0.0f}),
            R"({"fast_path":false,"languages":["a\"b\u0001"],"language_correction":true,"minimum_text_height":0.0})");
  for (float height : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_NE(write_ocr_options(OcrOptions{false, {}, true, height}).find(R"("minimum_text_height":null})"),
              std::string::npos);
  }
  // The written height reads back as the same 32-bit value.
  for (float height : {0.1f, 1.0f / 3.0f, 1e-7f, 123456.79f, std::numeric_limits<float>::max()}) {
    const auto value = kiv::json::parse(write_ocr_options(OcrOptions{false, {}, true, height}));
    EXPECT_EQ(static_cast<float>(value.find("minimum_text_height")->as_f64()), height);
  }
}

TEST_F(RecognitionClient, RepliesAreReadStrictly) {
  struct Case {
    const char* reply;
    std::vector<Observation> expected;  // when readable
    bool readable;
  };
  const std::vector<Case> cases = {
      {"[]", {}, true},
      {"[]\n", {}, true},
      {" \t\r\n[] ", {}, true},
      {R"([{"h":0.1,"w":0.2,"y":0.3,"x":0.4,"confidence":0.5,"text":"Buy","extra":[1,{"k":null}]}])",
       {{"Buy", 0.5f, 0.4, 0.3, 0.2, 0.1}}, true},
      {R"([{"text":"a","confidence":1,"x":0,"y":0,"w":1,"h":1},{"text":"b","confidence":0.25,"x":0.5,"y":0.5,"w":0.5,"h":0.5}])",
       {{"a", 1.0f, 0, 0, 1, 1}, {"b", 0.25f, 0.5, 0.5, 0.5, 0.5}}, true},
      {"[] x", {}, false},
      {"", {}, false},
      {"{}", {}, false},
      {R"([{"text":"a","confidence":1,"x":0,"y":0,"w":1}])", {}, false},
      {R"([{"text":"a","text":"b","confidence":1,"x":0,"y":0,"w":1,"h":1}])", {}, false},
      {R"([{"text":1,"confidence":1,"x":0,"y":0,"w":1,"h":1}])", {}, false},
      {R"([{"text":"a","confidence":"1","x":0,"y":0,"w":1,"h":1}])", {}, false},
      {R"([["a",1,0,0,1,1]])", {}, false},
      {R"([null])", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    script.json = c.reply;
    auto r = run();
    if (c.readable) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r.value(), c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, VisionClientErrorKind::MalformedResponse);
      const std::string body = std::string(": body=") + c.reply;
      const std::string shown = r.error().display();
      EXPECT_EQ(shown.rfind("response from KivVision was malformed: ", 0), 0u) << shown;
      EXPECT_EQ(shown.substr(shown.size() - body.size()), body);
    }
  }
}

TEST_F(RecognitionClient, StatusesAndNullSlots) {
  script.status = 2;
  script.err = "open image failed: CGImageSourceCreateWithURL returned nil for /a.png";
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, VisionClientErrorKind::RequestFailed);
  EXPECT_EQ(failed.error().display(), "vision request failed: open image failed: CGImageSourceCreateWithURL returned nil for /a.png");

  script.err = nullptr;
  auto bare = run();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(), "vision request failed: ");

  script.status = 0;
  script.json = nullptr;
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, VisionClientErrorKind::MalformedResponse);
  EXPECT_EQ(none.error().message.substr(none.error().message.size() - 7), ": body=");

  script.json = "[{\"text\":\"caf\xff\",\"confidence\":1,\"x\":0,\"y\":0,\"w\":1,\"h\":1}]";
  auto repaired = run();
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(repaired.value()[0].text, "caf\xEF\xBF\xBD");
}

TEST_F(RecognitionClient, TheShimsTextIsReleased) {
  // Texts this large are mapped by the allocator on their own, so a text kept or released
  // twice shows in the mapped total (or aborts).
  const std::string big_error(8 << 20, 'e');
  const std::string big_reply = "[" + std::string(8 << 20, ' ') + "]";
  const auto mapped = [] { return mallinfo2().hblkhd; };
  script.status = 2;
  script.err = big_error.c_str();
  const auto before = mapped();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(run());
  EXPECT_EQ(mapped(), before);
  script.status = 0;
  script.json = big_reply.c_str();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run());
  EXPECT_EQ(mapped(), before);
}

TEST(TextRecognizerOnTheEngine, ReadsTheFixtureAndReportsFailuresAsDisplayTexts) {
  TempDir dir;
  const std::string png = dir.at("line.png");
  testing::write_text_png(png, 640, 160, "Hello World 42", 20, 40);
  EXPECT_TRUE(ocr_available());
  const auto recognizer = make_text_recognizer();
  EXPECT_TRUE(recognizer->available());
  const auto read = recognizer->recognize_text(png, OcrOptions{true, {}, true, 0.0f});
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read.value().size(), 1u);
  EXPECT_EQ(read.value()[0].text, "Hello World 42");
  const auto missing = recognizer->recognize_text(dir.at("none.png"), OcrOptions{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "vision request failed: open image failed: CGImageSourceCreateWithURL returned nil for " +
                                      dir.at("none.png"));
}

}  // namespace
}  // namespace kiv::browser
