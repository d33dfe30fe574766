#pragma once
// KeyIndex: exact-match index over one key column ('K', 'F' or 'U' keys), loaded in bulk,
// built once into a static radix trie over the key's bytes, then only read.
//
// Storage grammar. Every item is addressed by a 32-bit handle: the block number in the high
// bits, the byte offset in the block in the low bits (blocks are numbered from 1, so 0 is
// "empty"). Data blocks and node blocks come from bigAlloc and arrive zero-filled.
//   data-block := entry* endMark?          ; 'U' indexes: a 0 byte where the next entry would be
//   entry      := 0x02 key payload
//   key        := byte{4} | byte{8} | U-value   ; exactly as stored in the column value
//   payload    := link? byte{payloadSize - |link|}
//   link       := handle                   ; chained duplicates only: next entry of the key, 0 ends
//   kf-node    := 0x00 byteIndex:u8 low:u8 span:u8 child{span+1}
//   u-node     := 0x00 position:u24 low:u8 span:u8 positionHigh:u8 0x00 endSlot:handle
//                 child{span+1}           ; position counts text bytes after the prefix
//   child, endSlot := handle               ; u32 little-endian, 0 = empty
// A node tests one key byte; child i holds the keys whose byte is low + i. positionHigh is 0
// unless texts share more than 2^24 bytes.
//
// Lifecycle: construct -> append* -> build once -> find* -> destroy. One form (int, double
// or text) per index. An entry larger than a block gets a block of its own.
// Thread safety: append and build are single-threaded; after a successful build every
// const member may be called from any number of threads at once without locking.
// Chained duplicates (InMemoryJoin): KeyIndex(3145728, kChainLinkBytes + sizeof(char*),
// kChainAll); store the row's record address at payload + kChainLinkBytes after each append;
// a lookup gives the first match, nextDuplicate the following ones in chain order.
// Capacity: with 3 MB blocks a handle addresses 1023 blocks (about 3 GB of entries and nodes
// together); appends beyond that, like a failed bigAlloc, return null.

#include <QString>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrilo {

class KeyIndex {
 public:
  enum DuplicatePolicy : std::uint8_t { kForbidDuplicates = 0, kKeepFirst = 1, kChainAll = 2 };
  // Bytes of the chain link at the start of every payload under kChainAll.
  static constexpr std::uint32_t kChainLinkBytes = 4;

  // `blockSize` is clamped to 4 KiB .. 64 MiB. Under kChainAll, `payloadSize` must be at
  // least kChainLinkBytes; the caller's own data goes after the link.
  KeyIndex(std::uint32_t blockSize, std::uint32_t payloadSize, std::uint8_t duplicatePolicy);
  ~KeyIndex();
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // Named by the duplicate-key message.
  void setColumnName(const QString& name) { columnName_ = name; }
  const QString& columnName() const { return columnName_; }

  // Append one key; the result is the entry's payload (zero-filled, so a chain link reads as
  // its end), valid for the index's life, or null when no memory is left (or after a build).
  char* appendInt(std::uint32_t key);
  char* appendInt(const char* value);
  char* appendDouble(const char* value);  // the 8 bytes as they are: -0.0 and NaNs stay apart
  char* appendDouble(double key);
  char* appendText(const char* value);  // an encoded U-value

  // Build once after the last append. True on failure (a duplicate under kForbidDuplicates,
  // logged at level 1, or no memory); the index then finds nothing.
  bool buildInt() { return buildFixed(4); }
  bool buildDouble() { return buildFixed(8); }
  bool buildText();

  // The payload of the entry that stands for the key, or null. With payloadSize 0 a non-null
  // result only means "found".
  const char* findInt(std::uint32_t key) const {
    char bytes[4];
    std::memcpy(bytes, &key, 4);
    return findInt(bytes);
  }
  const char* findInt(const char* value) const {
    return form_ == Form::kInt ? findFixed<4>(value) : nullptr;
  }
  const char* findDouble(const char* value) const {
    return form_ == Form::kDouble ? findFixed<8>(value) : nullptr;
  }
  const char* findDouble(double key) const {
    char bytes[8];
    std::memcpy(bytes, &key, 8);
    return findDouble(bytes);
  }
  const char* findText(const char* value) const;

  // Many finds at once: out[i] is what the one-key find gives for keys[i] (the encoded value
  // as stored in the column). The keys walk the trie side by side, a level at a time, each
  // next node prefetched, so that the cache misses of different keys overlap.
  void findIntMany(const char* const* keys, int count, const char** out) const;
  void findDoubleMany(const char* const* keys, int count, const char** out) const;
  void findTextMany(const char* const* keys, int count, const char** out) const;

  // Under kChainAll: the payload of the next entry with the same key, or null at the end.
  const char* nextDuplicate(const char* payload) const;

  std::uint64_t entryCount() const { return entryCount_; }
  // Bytes the data and node blocks take from the system (whole pages, headers included).
  std::uint64_t memoryBytes() const { return memoryBytes_; }

 private:
  enum class Form : std::uint8_t { kNone, kInt, kDouble, kText };
  struct DataBlock {
    std::uint32_t number;
    std::uint32_t used;
    std::uint32_t size;
  };

  char* append(Form form, const char* key, std::uint32_t keyBytes);
  bool buildFixed(std::uint32_t keyBytes);
  template <typename KeyBits>
  bool partitionFixed();
  bool partitionText(const std::uint32_t* handles, std::uint64_t n);
  // Registers a new block of `bytes`; returns its number, 0 when out of handles or memory.
  std::uint32_t newBlock(std::uint32_t bytes);
  // A node of `bytes` in the node blocks; null when out of memory.
  char* newNode(std::uint32_t bytes, std::uint32_t* handle);
  bool failForMemory();
  // Applies the duplicate policy to equal keys, in list order; false when it forbids them.
  bool applyDuplicates(const std::uint32_t* entries, std::uint64_t count, char* slot);
  // Entry handles in data-block order.
  template <typename Visit>
  void forEachEntry(Visit visit) const;
  char* payloadOf(char* entry) const { return entry + 1 + keyBytesOf(entry); }
  QString keyText(const char* entry) const;
  std::uint32_t keyBytesOf(const char* entry) const;

  char* at(std::uint32_t handle) const { return blocks_[handle >> shift_] + (handle & mask_); }
  template <std::uint32_t L>
  const char* findFixed(const char* key) const;
  template <std::uint32_t L>
  void findFixedMany(const char* const* keys, int count, const char** out) const;

  std::uint32_t blockSize_;
  std::uint32_t payloadSize_;
  std::uint8_t policy_;
  Form form_ = Form::kNone;
  bool built_ = false;
  std::uint32_t shift_;
  std::uint32_t mask_;
  QString columnName_;

  std::vector<char*> blocks_;  // by block number; entry 0 is unused
  std::vector<DataBlock> dataBlocks_;
  std::uint32_t nodeBlock_ = 0;
  std::uint32_t nodeUsed_ = 0;
  std::uint64_t entryCount_ = 0;
  std::uint64_t memoryBytes_ = 0;
  std::uint32_t root_ = 0;
  std::uint32_t nullEntry_ = 0;
};

// Inline so that a caller's row loop keeps several lookups in flight at once.
template <std::uint32_t L>
const char* KeyIndex::findFixed(const char* key) const {
  std::uint32_t h = root_;
  if (h == 0) return nullptr;
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  const auto* p = reinterpret_cast<const unsigned char*>(at(h));
  while (p[0] == 0) {
    const std::uint32_t i = static_cast<std::uint32_t>(k[p[1]]) - p[2];
    if (i > p[3]) return nullptr;
    std::memcpy(&h, p + 4 + 4 * i, 4);
    if (h == 0) return nullptr;
    p = reinterpret_cast<const unsigned char*>(at(h));
  }
  if (std::memcmp(p + 1, key, L) != 0) return nullptr;
  return reinterpret_cast<const char*>(p + 1 + L);
}

}  // namespace kestrilo
