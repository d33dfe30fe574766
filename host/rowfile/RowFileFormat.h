#pragma once
// The engine's row files: the byte layout shared by RowFileWriter and CItemHDReader.
//
// Grammar (all integers little-endian, no padding; docs/row-files.md explains each field):
//   file        := header block* end
//   header      := magic[8] version:u32 reserved:u32 headerBytes:u32 columnCount:u32
//                  column{columnCount} sortCount:u32 sort{sortCount} headerCrc:u32
//   magic       := 0x89 'K' 'R' 'F' 0x0D 0x0A 0x1A 0x0A
//   column      := metaType:u8 ('K' | 'F' | 'U') nameUnits:u32 unit{nameUnits}
//   unit        := u16                  ; one UTF-16 code unit of the column name
//   sort        := column:u32 sortType:u8 ('0' | '9' | 'A' | 'Z' | 'I' | 'D')
//   block       := frame stored[storedBytes]
//   frame       := "RBLK" encoding:u32 rowCount:u32 rawBytes:u32 storedBytes:u32
//                  dataCrc:u32 frameCrc:u32
//   end         := "REND" reserved:u32 blockCount:u64 rowCount:u64 endOffset:u64 endCrc:u32
//
//   headerBytes counts the whole header, magic and headerCrc included; headerCrc covers every
//   header byte before it. encoding 0: stored is the raw rows; 1: stored is a zlib stream of
//   them. dataCrc covers the stored bytes; frameCrc the 24 frame bytes before it. endOffset
//   is the end marker's own offset (the file size minus kEndBytes); endCrc covers the 32
//   bytes before it. All CRCs are zlib's CRC-32.
//
//   raw rows    := row{rowCount}, exactly rawBytes bytes
//   row         := value{columnCount}  ; host/api/ColumnValue.h encodings, back to back
//
// A row never spans two blocks, so a block may exceed the writer's target size by one row.
// The null text is always the single byte 0x80.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/api/CItemHDReader.h"
#include "host/rowfile/Crc32.h"

namespace kestrilo::rowfile {

inline constexpr unsigned char kMagic[8] = {0x89, 'K', 'R', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::uint32_t kVersion = 1;

inline constexpr std::uint32_t kFixedHeaderBytes = 8 + 4 + 4 + 4 + 4;  // through columnCount
inline constexpr std::uint32_t kFrameBytes = 28;
inline constexpr std::uint32_t kEndBytes = 36;

inline constexpr char kBlockTag[4] = {'R', 'B', 'L', 'K'};
inline constexpr char kEndTag[4] = {'R', 'E', 'N', 'D'};

inline constexpr std::uint32_t kEncodingRaw = 0;
inline constexpr std::uint32_t kEncodingZlib = 1;

// Limits a reader enforces before allocating anything a file claims.
inline constexpr std::uint32_t kMaxHeaderBytes = 64u << 20;
inline constexpr std::uint32_t kMaxColumns = 1u << 20;
inline constexpr std::uint32_t kMaxBlockBytes = 1u << 30;
inline constexpr std::uint32_t kMaxRowsPerBlock = 1u << 24;
// Column pointers a block may need (rows times columns); bounds the reader's pointer table.
inline constexpr std::uint64_t kMaxValuesPerBlock = 1u << 24;
// zlib cannot expand data more than about 1032 times; a larger claim is a damaged frame.
inline constexpr std::uint64_t kMaxZlibRatio = 1032;

inline constexpr std::uint32_t kDefaultBlockBytes = 1u << 20;

inline void putU32(char* out, std::uint32_t v) {
  std::memcpy(out, &v, 4);
}
inline void putU64(char* out, std::uint64_t v) {
  std::memcpy(out, &v, 8);
}
inline std::uint32_t getU32(const char* in) {
  std::uint32_t v;
  std::memcpy(&v, in, 4);
  return v;
}
inline std::uint64_t getU64(const char* in) {
  std::uint64_t v;
  std::memcpy(&v, in, 8);
  return v;
}

// Smallest encoded size of a value of the meta-type: the null text is one byte.
inline std::uint32_t minValueBytes(char metaType) {
  return metaType == 'K' ? 4 : metaType == 'F' ? 8 : 1;
}

}  // namespace kestrilo::rowfile
