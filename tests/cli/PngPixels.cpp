/*
 * Turns a PNG held in memory into RGBA words in three stages. It walks the chunks to get the image
 * size and gather the compressed data, inflates that data with zlib in one call, then undoes the
 * row filters from top to bottom. The header chunk sets the channel count, on which the buffer
 * size and the filter distances depend. The output is filled along the way, so its content counts
 * only when the result is true.
 */
#include "tests/cli/PngPixels.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {
std::uint32_t bigEndian(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}
}  // namespace

bool decodePng(const QByteArray& file, PngPixels* out) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto* data = reinterpret_cast<const unsigned char*>(file.constData());
  const std::size_t size = static_cast<std::size_t>(file.size());
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return false;
  int channels = 0;
  QByteArray compressed;
  for (std::size_t pos = 8; pos + 12 <= size;) {
    const std::uint32_t length = bigEndian(data + pos);
    // The loop condition keeps the subtraction from wrapping below zero, and comparing this way
    // avoids a sum of position and length that could overflow.
    if (length > size - pos - 12) return false;
    const unsigned char* type = data + pos + 4;
    const unsigned char* body = data + pos + 8;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (length < 13) return false;
      out->width = static_cast<int>(bigEndian(body));
      out->height = static_cast<int>(bigEndian(body + 4));
      const int depth = body[8], color = body[9], interlace = body[12];
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return false;
      channels = color == 2 ? 3 : 4;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      compressed.append(reinterpret_cast<const char*>(body), static_cast<int>(length));
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    pos += 12 + length;
  }
  // Zero channels means that no header chunk was met. The size limits are applied before the
  // buffer is allocated.
  if (channels == 0 || out->width <= 0 || out->height <= 0 || out->width > 20000 ||
      out->height > 20000)
    return false;
  const std::size_t stride = static_cast<std::size_t>(out->width) * channels;
  // A row is stored with one filter byte in front: an RGB image 3 wide and 2 high needs (9 + 1) *
  // 2 = 20 bytes.
  std::vector<unsigned char> raw((stride + 1) * static_cast<std::size_t>(out->height));
  uLongf rawSize = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(compressed.constData()),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      rawSize != raw.size())
    return false;
  std::vector<unsigned char> previous(stride, 0), line(stride);
  out->rgba.clear();
  out->rgba.reserve(static_cast<std::size_t>(out->width) * out->height);
  for (int y = 0; y < out->height; ++y) {
    const unsigned char* row = raw.data() + y * (stride + 1);
    const int filter = row[0];
    for (std::size_t i = 0; i < stride; ++i) {
      // Going back by the channel count reaches the same colour of the pixel to the left, already
      // restored; left of the first pixel counts as 0.
      const int a = i >= static_cast<std::size_t>(channels) ? line[i - channels] : 0;
      const int b = previous[i];
      const int c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
      int predicted;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = paeth(a, b, c);
          break;
        default:
          return false;
      }
      // The cast keeps the sum modulo 256, as PNG filters need: 250 + 10 gives 4.
      line[i] = static_cast<unsigned char>(row[1 + i] + predicted);
    }
    for (int x = 0; x < out->width; ++x) {
      const unsigned char* p = line.data() + x * channels;
      out->rgba.push_back((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                          (std::uint32_t(p[2]) << 8) | (channels == 4 ? p[3] : 0xff));
    }
    previous.swap(line);
  }
  return true;
}
