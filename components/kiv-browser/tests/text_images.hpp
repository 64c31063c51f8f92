// Small PNG images for the recognition tests, drawn with leptonica's built-in bitmap font: white
// ground, black text. Coordinates are pixels from the top-left corner.
#pragma once

#include <leptonica/allheaders.h>

#include <stdexcept>
#include <string>

namespace kiv::browser::testing {

struct DrawnText {
  int left = 0;    // where the text's box starts
  int top = 0;
  int width = 0;   // the drawn line's width
  int height = 0;  // the font's line height, scaled
};

// Writes a `width` x `height` PNG to `path` holding `text` (empty: a blank image) drawn in
// leptonica's 10-point font scaled by `scale`, its baseline area starting at (`left`, `top`).
inline DrawnText write_text_png(const std::string& path, int width, int height, const std::string& text,
                                int left = 20, int top = 20, int scale = 2) {
  Pix* small = pixCreate(width / scale, height / scale, 32);
  pixSetAll(small);
  DrawnText drawn{left, top, 0, 0};
  if (!text.empty()) {
    L_Bmf* font = bmfCreate(nullptr, 10);
    if (font == nullptr) throw std::runtime_error("no bitmap font");
    // pixSetTextline puts the baseline at y0; the font's ascent sits above it.
    const int baseline = top / scale + font->baselinetab[static_cast<int>('A')];
    l_int32 line_width = 0;
    l_int32 overflow = 0;
    pixSetTextline(small, font, text.c_str(), 0x00000000, left / scale, baseline, &line_width, &overflow);
    drawn.width = line_width * scale;
    drawn.height = font->lineheight * scale;
    bmfDestroy(&font);
  }
  Pix* big = pixScaleBySampling(small, static_cast<float>(scale), static_cast<float>(scale));
  pixDestroy(&small);
  const int rc = pixWrite(path.c_str(), big, IFF_PNG);
  pixDestroy(&big);
  if (rc != 0) throw std::runtime_error("cannot write " + path);
  return drawn;
}

}  // namespace kiv::browser::testing
