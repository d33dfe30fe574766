#pragma once
// Record boundaries for parallel parsing: where a run of text that starts outside quotes can
// be cut so that every piece holds whole records.
//
// A line feed ends a record when an even number of quotes precede it since the start. For
// well-formed records this is exact (an opening quote, doubled quotes and the closing quote
// leave the count even outside fields); for malformed ones a cut may fall inside a record,
// which the parser of that piece reports as malformed, and the reader then reads on
// sequentially from that record.

#include <cstddef>

namespace kestrilo::csv {

// Offset just past the last record-ending line feed of [p, p + n), or 0 when there is none.
// REQUIRES: p starts outside quotes; 15 readable bytes after p + n.
std::size_t lastRecordEnd(const char* p, std::size_t n);

}  // namespace kestrilo::csv
