#pragma once
// The text of a double in a CSV field: exactly writeShortestDouble's (host/NumberText.h),
// produced faster for the common values that have a short fixed form (at most 15 digits,
// magnitude from 1e-5 to 1e15), which need no shortest-digit search.

namespace kestrilo::csv {

// Writes at most 32 bytes; returns the length.
int writeDoubleField(char* out, double d);

}  // namespace kestrilo::csv
