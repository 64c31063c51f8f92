// Fixtures of the perception tests: accessibility nodes, PNG headers, a scripted recogniser and
// observations placed in pixels of the screenshot.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/browser/perception.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::browser {

inline AxNode ax(std::string id, std::string role, std::optional<std::string> name, double x, double y, double width,
                 double height) {
  AxNode n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.name = std::move(name);
  n.x = x;
  n.y = y;
  n.width = width;
  n.height = height;
  return n;
}

// The signature and IHDR chunk of a PNG image of the given size: all perception reads of it.
inline std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  for (std::uint8_t b : {8, 6, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}) png.push_back(b);
  return png;
}

// What the recogniser saw of one call.
struct RecognizerCall {
  std::string path;
  bool existed = false;
  mode_t mode = 0;
  std::string content;
  OcrOptions options;
};

class ScriptedRecognizer final : public TextRecognizer {
 public:
  explicit ScriptedRecognizer(std::vector<Observation> observations = {})
      : reply_(base::Outcome<std::vector<Observation>>::success(std::move(observations))) {}

  bool is_available = true;
  bool throws = false;

  void fail_with(std::string error) { reply_ = base::Outcome<std::vector<Observation>>::failure(std::move(error)); }

  bool available() const override { return is_available; }

  base::Outcome<std::vector<Observation>> recognize_text(const std::string& image_path,
                                                         const OcrOptions& options) const override {
    RecognizerCall call;
    call.path = image_path;
    call.options = options;
    struct stat st {};
    if (::lstat(image_path.c_str(), &st) == 0) {
      call.existed = true;
      call.mode = st.st_mode & 07777;
      call.content = testing::slurp(image_path);
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    if (throws) throw std::runtime_error("recogniser crashed");
    return reply_;
  }

  std::vector<RecognizerCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  base::Outcome<std::vector<Observation>> reply_;
  mutable std::mutex mu_;
  mutable std::vector<RecognizerCall> calls_;
};

// An observation at a box given in pixels (origin top left) of a screenshot `page_w` × `page_h`,
// written as the recogniser reports it: fractions with the origin at the lower left.
inline Observation observed(std::string text, double x, double y, double w, double h, double page_w = 1024,
                            double page_h = 512, float confidence = 0.75f) {
  return Observation{std::move(text), confidence, x / page_w, 1.0 - (y + h) / page_h, w / page_w, h / page_h};
}

inline PerceptionSnapshot perceive(const std::vector<AxNode>& nodes, const std::vector<std::uint8_t>& screenshot = {},
                                   std::shared_ptr<const TextRecognizer> recognizer = nullptr,
                                   Viewport viewport = {1280, 720, 1.0}) {
  auto result = testing::run(perceive_page(1.0, screenshot, nodes, "http://127.0.0.1/page", viewport, std::move(recognizer)));
  if (!result) throw std::runtime_error(result.error().text());
  return std::move(result).value();
}

}  // namespace kiv::browser
