#pragma once
// Length-specialised byte copy and comparison for the short values of packed rows and text
// keys. Stateless and thread-safe; neither routine allocates.

#include <cstdint>

namespace kestrilo {

// Copies n bytes from `src` to `dest`; the ranges must not overlap.
void copyBytes(char* dest, const char* src, std::uint32_t n);

// Number of leading bytes (0 to n) on which `a` and `b` agree; n means equal.
std::uint32_t equalPrefixLength(const char* a, const char* b, std::uint32_t n);

}  // namespace kestrilo
