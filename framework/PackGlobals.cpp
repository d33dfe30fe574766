/*
 * Defines the pack's shared escaping tool and its null markers.
 */
#include "framework/PackGlobals.h"

#include <bit>
#include <cstdint>

ToXMLStringTool xmlTool;
const QString kNullKeyText(QChar(0));
const double kPackNullDouble = std::bit_cast<double>(~std::uint64_t{0});
