// Grey PNG images for the face and barcode tests, drawn pixel by pixel with leptonica: EAN-13
// codes and simple drawn faces (an oval with brows, eyes, nose and mouth darker than the skin,
// which is what a frontal-face detector keys on). Coordinates are pixels from the top-left corner.
#pragma once

#include <leptonica/allheaders.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::browser::drawn {

struct PixelBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// A grey canvas; `ground` is the level of every pixel at first.
class GreyCanvas {
 public:
  GreyCanvas(int width, int height, int ground = 200) : pix_(pixCreate(width, height, 8)) {
    if (pix_ == nullptr) throw std::runtime_error("no canvas");
    pixSetAllArbitrary(pix_, static_cast<l_uint32>(ground));
  }
  GreyCanvas(const GreyCanvas&) = delete;
  GreyCanvas& operator=(const GreyCanvas&) = delete;
  ~GreyCanvas() { pixDestroy(&pix_); }

  int width() const { return pixGetWidth(pix_); }
  int height() const { return pixGetHeight(pix_); }

  void fill(int left, int top, int width, int height, int level) {
    for (int y = top; y < top + height; ++y) {
      for (int x = left; x < left + width; ++x) set(x, y, level);
    }
  }

  // A filled ellipse around (cx, cy) with radii rx, ry.
  void ellipse(int cx, int cy, int rx, int ry, int level) {
    for (int y = cy - ry; y <= cy + ry; ++y) {
      for (int x = cx - rx; x <= cx + rx; ++x) {
        const double dx = static_cast<double>(x - cx) / rx;
        const double dy = static_cast<double>(y - cy) / ry;
        if (dx * dx + dy * dy <= 1.0) set(x, y, level);
      }
    }
  }

  // A face whose oval is centred at (cx, cy), 2 * 90 * scale wide and 2 * 120 * scale high.
  // Returns the oval's box.
  PixelBox face(int cx, int cy, double scale = 1.0) {
    const auto s = [scale](double v) { return static_cast<int>(v * scale); };
    ellipse(cx, cy, s(90), s(120), 150);                  // skin
    ellipse(cx - s(40), cy - s(50), s(25), s(6), 40);     // brows
    ellipse(cx + s(40), cy - s(50), s(25), s(6), 40);
    ellipse(cx - s(40), cy - s(25), s(20), s(10), 60);    // eyes
    ellipse(cx + s(40), cy - s(25), s(20), s(10), 60);
    ellipse(cx, cy + s(28), s(14), s(6), 100);            // nose
    ellipse(cx, cy + s(60), s(35), s(10), 70);            // mouth
    return {cx - s(90), cy - s(120), 2 * s(90), 2 * s(120)};
  }

  // Turns the picture upside down.
  void flip_vertically() {
    Pix* flipped = pixFlipTB(nullptr, pix_);
    pixDestroy(&pix_);
    pix_ = flipped;
  }

  // Writes the canvas as a PNG, softened with a small box blur when `soften` (drawn edges are
  // harder than a photograph's); as 8-bit grey, or as 24-bit colour when `colour`.
  void write_png(const std::string& path, bool soften = true, bool colour = false) const {
    Pix* out = soften ? pixBlockconv(pix_, 2, 2) : pixClone(pix_);
    if (out != nullptr && colour) {
      Pix* rgb = pixConvertTo32(out);
      pixDestroy(&out);
      out = rgb;
    }
    const int rc = out == nullptr ? 1 : pixWrite(path.c_str(), out, IFF_PNG);
    pixDestroy(&out);
    if (rc != 0) throw std::runtime_error("cannot write " + path);
  }

 private:
  void set(int x, int y, int level) {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return;
    pixSetPixel(pix_, x, y, static_cast<l_uint32>(level));
  }

  Pix* pix_;
};

// The check digit that completes the first 12 digits of an EAN-13 code.
inline char ean13_check_digit(const std::string& twelve) {
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += (twelve.at(i) - '0') * (i % 2 == 0 ? 1 : 3);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The 95 modules of an EAN-13 code for 13 digits (true: a bar), without the quiet zones.
inline std::vector<bool> ean13_modules(const std::string& digits) {
  if (digits.size() != 13) throw std::invalid_argument("an EAN-13 code has 13 digits");
  static const char* const kOdd[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                       "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* const kEven[10] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                                        "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* const kRight[10] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                                         "1001110", "1010000", "1000100", "1001000", "1110100"};
  // Which of the six left digits use the even set, chosen by the first digit.
  static const char* const kParity[10] = {"OOOOOO", "OOEOEE", "OOEEOE", "OOEEEO", "OEOOEE",
                                          "OEEOOE", "OEEEOO", "OEOEOE", "OEOEEO", "OEEOEO"};
  std::string bits = "101";
  const char* parity = kParity[digits[0] - '0'];
  for (int i = 1; i <= 6; ++i) bits += (parity[i - 1] == 'O' ? kOdd : kEven)[digits[i] - '0'];
  bits += "01010";
  for (int i = 7; i <= 12; ++i) bits += kRight[digits[i] - '0'];
  bits += "101";
  std::vector<bool> modules;
  for (const char b : bits) modules.push_back(b == '1');
  return modules;
}

// Draws the EAN-13 code of `digits` in black with `module` pixels per module, its first bar at
// (left, top); the caller leaves white around it. Returns the bars' box.
inline PixelBox draw_ean13(GreyCanvas& canvas, const std::string& digits, int left, int top, int module = 3,
                           int height = 120) {
  const auto modules = ean13_modules(digits);
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (modules[i]) canvas.fill(left + static_cast<int>(i) * module, top, module, height, 0);
  }
  return {left, top, static_cast<int>(modules.size()) * module, height};
}

}  // namespace kiv::browser::drawn
