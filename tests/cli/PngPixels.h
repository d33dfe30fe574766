#pragma once
// PngPixels: the pixels of a PNG image as RGBA words, for tests that check a screenshot. Reads
// non-interlaced images of 8-bit RGB or RGBA (what Chromium's screenshots are); anything else
// is refused.

#include <QByteArray>
#include <cstdint>
#include <vector>

struct PngPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgba;  // row by row, 0xRRGGBBAA
};

// False for a file that is no PNG of the supported kinds, or is damaged.
bool decodePng(const QByteArray& file, PngPixels* out);
