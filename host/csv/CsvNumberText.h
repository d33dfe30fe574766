#pragma once
// The texts of numbers in CSV fields: exactly those of host/api/NumberText.h, produced faster.

#include <cstdint>

namespace kestrilo::csv {

// The shortest round-trip text (writeShortestDouble's, byte for byte). Magnitudes from 2^-17
// to 2^50 are written here: whole values from their digits, values of at most 15 digits from
// one rounded product, the rest from exact 128-bit arithmetic; others, and the rare exact
// ties, by writeShortestDouble. May write scratch bytes past the text, never more than 32
// bytes in all; returns the length.
int writeDoubleField(char* out, double d);

// Unsigned decimal (writeUnsigned's); writes at most 10 bytes, returns the length.
int writeUnsignedField(char* out, std::uint32_t v);

}  // namespace kestrilo::csv
