#pragma once
// Text forms of numbers shared by row printing and the CSV writer.

#include <QString>
#include <cstdint>

namespace kestrilo {

// The shortest text that reads back to the same double; "inf", "-inf", "nan" for
// infinities and every NaN. Writes at most 32 chars into `out` and returns the length.
int writeShortestDouble(char* out, double d);
QString shortestDoubleText(double d);

// Unsigned decimal of a K value; returns the length (at most 10).
int writeUnsigned(char* out, std::uint32_t v);

}  // namespace kestrilo
