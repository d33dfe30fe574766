// parseNumber over arbitrary UTF-16 code units, read from an unaligned address as the engine's
// 'U' values are, and again through the QString form: both must give the same bits.

#include <QString>
#include <cstring>
#include <vector>

#include "host/api/ParseNumber.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

int parseNumberText(const std::uint8_t* data, std::size_t size) {
  const int count = static_cast<int>(std::min<std::size_t>(size / 2, 1 << 16));
  // One byte in front, so that the code units start at an odd address.
  std::vector<char> units(1 + 2 * static_cast<std::size_t>(count));
  if (count > 0) std::memcpy(units.data() + 1, data, 2 * static_cast<std::size_t>(count));
  bool okUnits = false;
  const double fromUnits = parseNumber(units.data() + 1, &okUnits, count);
  QString text(count, QChar(0));
  if (count > 0) std::memcpy(text.data(), data, 2 * static_cast<std::size_t>(count));
  bool okText = false;
  const double fromText = parseNumber(text, &okText);
  if (okUnits != okText || std::memcmp(&fromUnits, &fromText, sizeof(double)) != 0)
    fuzzFailure(QString("parseNumber of %1 code units: %2 (ok %3) from the units, %4 (ok %5) from "
                        "the QString")
                    .arg(count)
                    .arg(fromUnits, 0, 'g', 17)
                    .arg(okUnits)
                    .arg(fromText, 0, 'g', 17)
                    .arg(okText));
  return 0;
}

}  // namespace kestrilo_fuzz
