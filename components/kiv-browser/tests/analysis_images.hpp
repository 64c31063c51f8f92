// Grey PNG images for the face and barcode tests, drawn pixel by pixel with leptonica: EAN-13
// codes, version 1 QR codes and simple drawn faces (an oval with brows, eyes, nose and mouth darker than the skin,
// which is what a frontal-face detector keys on). Coordinates are pixels from the top-left corner.
#pragma once

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>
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

// ---- QR codes -----------------------------------------------------------------------------------
// A version 1 QR code (21 x 21 modules) in byte mode with the lowest error-correction level (up to
// 17 bytes) and mask 0, built module by module: finder and timing patterns, the format bits, the
// data and its Reed-Solomon check codewords placed in the standard zigzag.

namespace qr_detail {

inline std::uint8_t gf_multiply(std::uint8_t x, std::uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<std::uint8_t>(z);
}

inline std::vector<std::uint8_t> check_codewords(const std::vector<std::uint8_t>& data, int degree) {
  std::vector<std::uint8_t> divisor(static_cast<std::size_t>(degree), 0);
  divisor.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (std::size_t j = 0; j < divisor.size(); ++j) {
      divisor[j] = gf_multiply(divisor[j], root);
      if (j + 1 < divisor.size()) divisor[j] ^= divisor[j + 1];
    }
    root = gf_multiply(root, 0x02);
  }
  std::vector<std::uint8_t> result(static_cast<std::size_t>(degree), 0);
  for (const std::uint8_t b : data) {
    const std::uint8_t factor = b ^ result.front();
    result.erase(result.begin());
    result.push_back(0);
    for (std::size_t i = 0; i < result.size(); ++i) result[i] ^= gf_multiply(divisor[i], factor);
  }
  return result;
}

}  // namespace qr_detail

// The modules of the code for `text` (true: dark), rows from the top.
inline std::vector<std::vector<bool>> qr_modules(const std::string& text) {
  constexpr int kSize = 21;
  constexpr std::size_t kDataCodewords = 19;
  constexpr int kCheckCodewords = 7;
  if (text.size() > 17) throw std::invalid_argument("a version 1 code holds at most 17 bytes");
  std::vector<bool> bits;
  const auto append = [&](unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
  };
  append(0b0100, 4);  // byte mode
  append(static_cast<unsigned>(text.size()), 8);
  for (const char c : text) append(static_cast<unsigned char>(c), 8);
  const std::size_t capacity = kDataCodewords * 8;
  append(0, static_cast<int>(std::min<std::size_t>(4, capacity - bits.size())));
  while (bits.size() % 8 != 0) bits.push_back(false);
  for (unsigned pad = 0xEC; bits.size() < capacity; pad ^= 0xEC ^ 0x11) append(pad, 8);
  std::vector<std::uint8_t> codewords;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    unsigned byte = 0;
    for (std::size_t j = 0; j < 8; ++j) byte = (byte << 1) | (bits[i + j] ? 1u : 0u);
    codewords.push_back(static_cast<std::uint8_t>(byte));
  }
  for (const std::uint8_t c : qr_detail::check_codewords(codewords, kCheckCodewords)) codewords.push_back(c);

  std::vector<std::vector<bool>> dark(kSize, std::vector<bool>(kSize, false));
  std::vector<std::vector<bool>> fixed(kSize, std::vector<bool>(kSize, false));
  const auto set = [&](int col, int row, bool value) {
    dark[row][col] = value;
    fixed[row][col] = true;
  };
  for (int i = 0; i < kSize; ++i) {
    set(6, i, i % 2 == 0);
    set(i, 6, i % 2 == 0);
  }
  for (const auto& [cx, cy] : {std::pair{3, 3}, std::pair{kSize - 4, 3}, std::pair{3, kSize - 4}}) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int col = cx + dx, row = cy + dy;
        if (col < 0 || row < 0 || col >= kSize || row >= kSize) continue;
        const int distance = std::max(std::abs(dx), std::abs(dy));
        set(col, row, distance != 2 && distance != 4);
      }
    }
  }
  // Format: error-correction level L (01) and mask 0, with its BCH check bits, masked.
  const int format_data = 0b01000;
  int remainder = format_data;
  for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
  const int format = ((format_data << 10) | remainder) ^ 0x5412;
  const auto format_bit = [&](int i) { return ((format >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) set(8, i, format_bit(i));
  set(8, 7, format_bit(6));
  set(8, 8, format_bit(7));
  set(7, 8, format_bit(8));
  for (int i = 9; i < 15; ++i) set(14 - i, 8, format_bit(i));
  for (int i = 0; i < 8; ++i) set(kSize - 1 - i, 8, format_bit(i));
  for (int i = 8; i < 15; ++i) set(8, kSize - 15 + i, format_bit(i));
  set(8, kSize - 8, true);  // the module that is always dark

  std::size_t at = 0;
  for (int right = kSize - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    for (int step = 0; step < kSize; ++step) {
      for (int j = 0; j < 2; ++j) {
        const int col = right - j;
        const bool upward = ((right + 1) & 2) == 0;
        const int row = upward ? kSize - 1 - step : step;
        if (fixed[row][col] || at >= codewords.size() * 8) continue;
        const bool bit = ((codewords[at / 8] >> (7 - at % 8)) & 1) != 0;
        dark[row][col] = bit != ((row + col) % 2 == 0);  // mask 0
        ++at;
      }
    }
  }
  return dark;
}

// Draws the QR code of `text` with `module` pixels per module, its top-left module at
// (left, top); the caller leaves a quiet zone of four modules around it. Returns its box.
inline PixelBox draw_qr(GreyCanvas& canvas, const std::string& text, int left, int top, int module = 6) {
  const auto modules = qr_modules(text);
  const int size = static_cast<int>(modules.size());
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      if (modules[row][col]) canvas.fill(left + col * module, top + row * module, module, module, 0);
    }
  }
  return {left, top, size * module, size * module};
}

}  // namespace kiv::browser::drawn
