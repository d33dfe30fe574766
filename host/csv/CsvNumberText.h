#pragma once
// The texts of numbers in CSV fields: exactly those of host/api/NumberText.h, produced faster.

#include <cstdint>

namespace kestrilo::csv {

// The shortest round-trip text (writeShortestDouble's); values with a short fixed form (at
// most 15 digits, magnitude from 1e-5 to 1e15) need no shortest-digit search. Writes at most
// 32 bytes; returns the length.
int writeDoubleField(char* out, double d);

// Unsigned decimal (writeUnsigned's); writes at most 10 bytes, returns the length.
int writeUnsignedField(char* out, std::uint32_t v);

}  // namespace kestrilo::csv
