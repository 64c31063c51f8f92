/*
 * Checks the OCR bridge from its JSON arguments to its JSON answer. Most tests pass in a
 * recognizer that replies from a script and records each request, so they can compare the answer
 * text and also see which path and options reached the engine. The bridge first reads the
 * arguments, then asks whether recognition is available, and only then recognizes; the tests stop
 * it at each of these points. The last test passes no recognizer, so the bridge's own default
 * handles the request.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/vision.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace vision_test {

using browser::Observation;
using browser::OcrOptions;

using RuntimeWaiter = test_support::RuntimeWaiter<>;

// Folds success and failure into one string, so a single comparison checks both the outcome and
// its text. An unexpected error then shows up in the failure output with its message.
std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }

// Answers from a script and keeps what it was asked.
class ScriptedRecognizer final : public browser::TextRecognizer {
 public:
  bool is_available = true;
  base::Outcome<std::vector<Observation>> answer = base::Outcome<std::vector<Observation>>::success({});
  bool throws = false;
  // Mutable because recognize_text is const in the interface. There is no lock: the tests read the
  // list only after the bridge call has returned.
  mutable std::vector<std::pair<std::string, OcrOptions>> calls;

  bool available() const override { return is_available; }
  base::Outcome<std::vector<Observation>> recognize_text(const std::string& image_path,
                                                         const OcrOptions& options) const override {
    // The request is recorded before the throw, so a call that ends in an exception is counted
    // too.
    calls.emplace_back(image_path, options);
    if (throws) throw std::runtime_error("engine exploded");
    return answer;
  }
};

TEST(VisionBridge, ArgumentsAreReadBeforeAnythingRuns) {
  RuntimeWaiter waiter;
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  // The four texts cover a missing path, a path of the wrong type, text that is not JSON, and
  // languages given as a string instead of a list. The empty call list at the end shows that none
  // of them reached the recognizer.
  for (const char* args : {"{}", R"({"image_path":1})", "not json", R"({"image_path":"a.png","languages":"en"})"}) {
    SCOPED_TRACE(args);
    const BridgeResult r = vision_ocr_json(waiter, args, recognizer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::runtime_error);
    EXPECT_EQ(r.error().message.rfind("invalid args: ", 0), 0u) << r.error().message;
  }
  EXPECT_NE(text(vision_ocr_json(waiter, "{}", recognizer)).find("image_path"), std::string::npos);
  EXPECT_TRUE(recognizer->calls.empty());
}

TEST(VisionBridge, AnswersWithTheRecognisersObservations) {
  RuntimeWaiter waiter;
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  // The fractions are sums of powers of two, so float and double hold them exactly and the text
  // can be compared digit by digit. The second entry shows that whole numbers are still written
  // with a decimal part, as 1.0.
  recognizer->answer = base::Outcome<std::vector<Observation>>::success(
      {{"Total", 0.5f, 0.25, 0.5, 0.125, 0.0625}, {"Pay", 1.0f, 0, 0, 1, 1}});
  EXPECT_EQ(text(vision_ocr_json(waiter, R"({"image_path":"/s/a.png"})", recognizer)),
            R"({"available":true,"observations":[{"text":"Total","confidence":0.5,"x":0.25,"y":0.5,"w":0.125,"h":0.0625},)"
            R"({"text":"Pay","confidence":1.0,"x":0.0,"y":0.0,"w":1.0,"h":1.0}]})");
  ASSERT_TRUE(vision_ocr_json(waiter,
                              R"({"minimum_text_height":0.25,"image_path":"/s/b.png","languages":["en-US","de-DE"],)"
                              R"("fast_path":true,"language_correction":false})",
                              recognizer));
  ASSERT_EQ(recognizer->calls.size(), 2u);
  EXPECT_EQ(recognizer->calls[0].first, "/s/a.png");
  // These are the defaults when only image_path is given: accurate path, no languages, language
  // correction on, no minimum height. The next request sets all four to something else, so a field
  // that was dropped or swapped would show.
  EXPECT_EQ(recognizer->calls[0].second, (OcrOptions{false, {}, true, 0.0f}));
  EXPECT_EQ(recognizer->calls[1].first, "/s/b.png");
  EXPECT_EQ(recognizer->calls[1].second, (OcrOptions{true, {"en-US", "de-DE"}, false, 0.25f}));
}

TEST(VisionBridge, UnavailableFailedAndPanickedRecognitions) {
  RuntimeWaiter waiter;
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  // Missing recognition is an answer and not an error: the call succeeds with available false, and
  // the recognizer is not asked to read the image.
  recognizer->is_available = false;
  EXPECT_EQ(text(vision_ocr_json(waiter, R"({"image_path":"/a.png"})", recognizer)),
            R"({"available":false,"observations":[]})");
  EXPECT_TRUE(recognizer->calls.empty());

  recognizer->is_available = true;
  recognizer->answer = base::Outcome<std::vector<Observation>>::failure("vision request failed: nope");
  EXPECT_EQ(text(vision_ocr_json(waiter, R"({"image_path":"/a.png"})", recognizer)), "ERR vision request failed: nope");

  // The scripted failure is still in place, but the throw comes before it is returned. The bridge
  // must turn the exception into an error result instead of letting it reach the caller.
  recognizer->throws = true;
  EXPECT_EQ(text(vision_ocr_json(waiter, R"({"image_path":"/a.png"})", recognizer)),
            "ERR ocr task panicked: engine exploded");
}

TEST(VisionBridge, TheClientReportsAMissingFile) {
  RuntimeWaiter waiter;
  EXPECT_EQ(text(vision_ocr_json(waiter, R"({"image_path":"/nonexistent/shot.png"})")),
            "ERR vision request failed: open image failed: CGImageSourceCreateWithURL returned nil for "
            "/nonexistent/shot.png");
  // An empty path is present and of the right type, so it passes argument reading. It is refused
  // later as invalid input, with a different message from that of a file that cannot be opened.
  EXPECT_EQ(text(vision_ocr_json(waiter, R"({"image_path":""})")), "ERR invalid input: image path is empty");
}

}  // namespace
}  // namespace kiv::ffi_common
