#pragma once
// The fuzz targets: one function per parser, fed with arbitrary bytes.
//
// Each function takes any input and returns 0; it never throws. A fault it finds ends the
// process: a sanitizer report, or fuzzFailure for a broken property (a saved document that
// does not load back, a parallel CSV read that differs from the sequential one, ...).
// The same functions are built twice: into one libFuzzer executable each (tests/fuzz/Fuzz.cmake,
// `make fuzz`), and into test_fuzz, which replays every input of tests/fuzz/corpus/<name>/ in
// the ordinary builds, so each crash once found stays a test.

#include <cstddef>
#include <cstdint>

namespace kestrilo_fuzz {

using FuzzFunction = int (*)(const std::uint8_t* data, std::size_t size);

// A graph document: loaded with every box type (variables, wiring, settings), saved, loaded
// back and saved again, which must give the same text.
int graphDocument(const std::uint8_t* data, std::size_t size);
// A CSV file read with options taken from the first bytes, once sequentially and once on the
// parallel path with tiny chunks: rows, errors and skips must agree.
int csvReader(const std::uint8_t* data, std::size_t size);
// A row file read to its end, row by row or a block at a time, with or without read-ahead.
int rowFile(const std::uint8_t* data, std::size_t size);
// UTF-16 text through parseNumber, as code units and as a QString (which must agree).
int parseNumberText(const std::uint8_t* data, std::size_t size);
// One box's element: the first byte picks the type (the 26 actions of the catalogue, then
// the engine's boxes), the rest is the XML document whose root is built with newInstance; its
// save must load back and save to the same text.
int actionSettings(const std::uint8_t* data, std::size_t size);
// ReadSquareFiles' fixed-width definitions (up to the first line break) and records decoded
// with them (the bytes after it).
int fixedWidth(const std::uint8_t* data, std::size_t size);
// The file layer's containers: the first byte picks gzip, zip, .Z or RAR, the rest is the
// file, read to its end and read again after a seek.
int containers(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;  // also the corpus folder under tests/fuzz/corpus/
  FuzzFunction run;
};

inline constexpr FuzzTarget kFuzzTargets[] = {
    {"graph_document", graphDocument},
    {"csv_reader", csvReader},
    {"row_file", rowFile},
    {"parse_number", parseNumberText},
    {"action_settings", actionSettings},
    {"fixed_width", fixedWidth},
    {"containers", containers},
};

}  // namespace kestrilo_fuzz
