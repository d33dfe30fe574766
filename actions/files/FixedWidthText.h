#pragma once
// FixedWidthText: how ReadSquareFiles turns the bytes of its text, packed and zoned fields
// into UTF-16 code units.
//
// Text fields are trimmed first: for the code page and UTF-8 the leading bytes 09 0A 0D 20
// and the trailing bytes 00 09 0A 0D 20; for EBCDIC the leading bytes 05 0C 0D 40 and the
// trailing bytes 00 05 0C 0D 40. Then:
//   kCodePage1252  windows-1252 (also stands for "the system's ANSI code page"); a byte the
//                  code page cannot convert makes the field null
//   kUtf8          UTF-8; a byte that starts no valid sequence stands for the character of
//                  the same number; characters above U+FFFF become surrogate pairs
//   kEbcdic037     IBM code page 037
// The tables of both code pages come from QTextCodec.
//
// Packed decimal (n bytes): two digits per byte, high nibble first, except the last byte:
// one digit and the sign nibble (0xD negative). Zoned decimal: one digit per byte (its low
// nibble), the sign in the high nibble of the last digit (0xD negative); leading 40 05 0C 0D
// and zero digits are skipped (never the last byte), trailing 00 05 0C 0D 40 dropped.
// A digit nibble above 9 is a problem: the field is null.
//
// Every converter writes the units little-endian at `out` (2 bytes each, no alignment), as
// the engine's text values hold them, and returns their number, or -1 for null; it sets
// *problem for a conversion problem. REQUIRES: `out` has room for maxUnits(kind, n) units.

#include <QString>
#include <cstdint>

#include "actions/files/FixedWidthLayout.h"

namespace kestrilo::files {

enum class TextEncoding { kCodePage1252, kUtf8, kEbcdic037 };

// Loads the code page tables (once per process); false with *error when Qt lacks one.
bool loadCodePages(QString* error);

// The most units a field of `width` bytes of the kind gives (text: one per byte at most).
int maxUnits(FieldKind kind, int width);

int decodeText(TextEncoding encoding, const unsigned char* bytes, int n, char* out, bool* problem);
// `complete` false: the field is cut before its last byte (null).
int decodePacked(const unsigned char* bytes, int n, bool complete, char* out, bool* problem);
int decodeZoned(const unsigned char* bytes, int n, char* out, bool* problem);

}  // namespace kestrilo::files
