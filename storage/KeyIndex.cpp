/*
 * Stores keys with their payloads in large blocks and finds them again through a tree that
 * branches on one key byte per node. The append methods write entries of tag, key and payload;
 * lookups start at root_ and follow 32-bit handles, each a block number and an offset, until a
 * nonzero first byte marks an entry. Handle 0 means nothing there. The first append fixes the key
 * form for the whole index, and no entry is accepted once built_ is set.
 */
#include "storage/KeyIndex.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/TextBytes.h"
#include "storage/BigBlockAllocator.h"
#include "storage/ByteRoutines.h"

namespace kestrilo {
namespace {

constexpr std::uint32_t kMinBlockSize = 4096;
constexpr std::uint32_t kMaxBlockSize = 1u << 26;
// Must not be zero: a zero first byte tells the lookups that they are at an inner node.
constexpr char kEntryTag = 2;

inline std::uint32_t load32(const void* p) {
  std::uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

}  // namespace

KeyIndex::KeyIndex(std::uint32_t blockSize, std::uint32_t payloadSize, std::uint8_t duplicatePolicy)
    : blockSize_(std::clamp(blockSize, kMinBlockSize, kMaxBlockSize)),
      payloadSize_(payloadSize),
      policy_(duplicatePolicy) {
  // The shift is the number of bits an offset needs: a block size of 5000 gives 13 and a mask of
  // 8191.
  shift_ = static_cast<std::uint32_t>(std::bit_width(blockSize_ - 1));
  mask_ = (1u << shift_) - 1;
  // Block number 0 is taken by a null pointer, so that no real entry or node gets handle 0.
  blocks_.push_back(nullptr);
  // A failure here is not final: dataBlocks_ stays empty and the first append tries again.
  if (std::uint32_t number = newBlock(blockSize_)) {
    dataBlocks_.push_back(DataBlock{number, 0, blockSize_});
  }
}

KeyIndex::~KeyIndex() {
  for (char* block : blocks_) bigFree(block);
}

std::uint32_t KeyIndex::newBlock(std::uint32_t bytes) {
  // The bits above the offset hold the block number, so 4096-byte blocks allow 1048576 numbers and
  // 64 MiB blocks only 64, the reserved 0 included.
  const std::size_t maxBlocks = std::size_t{1} << (32 - shift_);
  if (blocks_.size() >= maxBlocks) return 0;
  char* block = static_cast<char*>(bigAlloc(bytes));
  if (!block) return 0;
  blocks_.push_back(block);
  memoryBytes_ += bigBlockFootprint(bytes);
  return static_cast<std::uint32_t>(blocks_.size() - 1);
}

// Carves a node from the current node block and reports its handle. A node lies within one block,
// so bytes must stay below blockSize_; the largest layout the lookups read, 12 + 4 * 256 = 1036
// bytes, fits even the smallest block.
char* KeyIndex::newNode(std::uint32_t bytes, std::uint32_t* handle) {
  if (nodeBlock_ == 0 || nodeUsed_ + bytes >= blockSize_) {
    nodeBlock_ = newBlock(blockSize_);
    nodeUsed_ = 0;
    if (nodeBlock_ == 0) return nullptr;
  }
  *handle = (nodeBlock_ << shift_) | nodeUsed_;
  char* node = blocks_[nodeBlock_] + nodeUsed_;
  nodeUsed_ += bytes;
  return node;
}

bool KeyIndex::failForMemory() {
  MainUI::addLog(
      1,
      QStringLiteral("Not enough memory to build the key index of column '%1'").arg(columnName_));
  // With both handles cleared, lookups find nothing instead of walking a partly built tree. The
  // blocks stay allocated until the destructor.
  root_ = 0;
  nullEntry_ = 0;
  return true;
}

// --- append

char* KeyIndex::append(Form form, const char* key, std::uint32_t keyBytes) {
  if (built_) return nullptr;
  if (form_ == Form::kNone) form_ = form;
  if (form_ != form) return nullptr;
  // The sum is 64-bit so that a long key cannot wrap it. An integer key with an 8-byte payload
  // takes 1 + 4 + 8 = 13 bytes.
  const std::uint64_t entryBytes = 1ull + keyBytes + payloadSize_;
  const std::uint64_t needed = entryBytes + (form == Form::kText ? 1 : 0);  // room for the end mark
  if (dataBlocks_.empty() || dataBlocks_.back().used + needed > dataBlocks_.back().size) {
    // Leaving a block needs no end mark of its own: the block arrived zero-filled.
    const std::uint64_t bytes = std::max<std::uint64_t>(blockSize_, needed);
    // An entry too big for a normal block gets a block of its own size and fills it, so it sits at
    // offset 0 and its handle still fits the shift.
    if (bytes > UINT32_MAX) return nullptr;
    std::uint32_t number = newBlock(static_cast<std::uint32_t>(bytes));
    if (number == 0) return nullptr;
    dataBlocks_.push_back(DataBlock{number, 0, static_cast<std::uint32_t>(bytes)});
  }
  DataBlock& block = dataBlocks_.back();
  char* entry = blocks_[block.number] + block.used;
  entry[0] = kEntryTag;
  std::memcpy(entry + 1, key, keyBytes);
  // The spare byte for the end mark is not counted as used, so the next entry starts on it.
  block.used += static_cast<std::uint32_t>(entryBytes);
  ++entryCount_;
  // The caller writes the payload through this pointer, which need not be aligned. Until then the
  // payload is zero, as the block arrived that way.
  return entry + 1 + keyBytes;
}

char* KeyIndex::appendInt(std::uint32_t key) {
  char bytes[4];
  writeK(bytes, key);
  return append(Form::kInt, bytes, 4);
}

char* KeyIndex::appendInt(const char* value) {
  return append(Form::kInt, value, 4);
}

// Lookups compare the eight stored bytes, not the numeric value, so 0.0 and -0.0 are different
// keys.
char* KeyIndex::appendDouble(const char* value) {
  return append(Form::kDouble, value, 8);
}

char* KeyIndex::appendDouble(double key) {
  char bytes[8];
  std::memcpy(bytes, &key, 8);
  return append(Form::kDouble, bytes, 8);
}

char* KeyIndex::appendText(const char* value) {
  int prefix;
  std::uint32_t n = decodeTextPrefix(value, &prefix);
  if (n == 0) return append(Form::kText, kNullUValue, 1);  // every null is stored as 0x80
  // The decoded count is one more than the number of two-byte units, which keeps empty text (1)
  // apart from null (0). A count of 4 means 6 bytes of text after the prefix.
  return append(Form::kText, value, static_cast<std::uint32_t>(prefix) + 2 * (n - 1));
}

// --- lookup

const char* KeyIndex::findText(const char* value) const {
  if (form_ != Form::kText) return nullptr;
  int prefix;
  const std::uint32_t n = decodeTextPrefix(value, &prefix);
  // The null entry is one tag byte and one key byte, so its payload starts at offset 2.
  if (n == 0) return nullEntry_ ? at(nullEntry_) + 2 : nullptr;
  const std::uint32_t length = 2 * (n - 1);
  const auto* text = reinterpret_cast<const unsigned char*>(value) + prefix;
  std::uint32_t h = root_;
  if (h == 0) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(at(h));
  while (p[0] == 0) {
    // The position's top byte is kept apart in p[6]: 0x01020304 is stored as 04 03 02 in p[1] to
    // p[3] and 01 in p[6].
    const std::uint32_t position = p[1] | p[2] << 8 | p[3] << 16 | std::uint32_t{p[6]} << 24;
    if (position < length) {
      // p[4] is the lowest byte with a slot and p[5] the last slot number. A smaller byte wraps
      // around, 0x41 - 0x61 giving 0xFFFFFFE0, so one comparison rejects both sides of the range.
      std::uint32_t i = static_cast<std::uint32_t>(text[position]) - p[4];
      if (i > p[5]) return nullptr;
      h = load32(p + 12 + 4 * i);
    } else {
      // Text that ends before the tested position has no byte to branch on and follows a separate
      // child.
      h = load32(p + 8);
    }
    if (h == 0) return nullptr;
    p = reinterpret_cast<const unsigned char*>(at(h));
  }
  int entryPrefix;
  // The walk tested only the branching bytes, so the entry may still differ elsewhere. Comparing
  // the counts first keeps the byte comparison inside the stored text.
  if (decodeTextPrefix(reinterpret_cast<const char*>(p + 1), &entryPrefix) != n) return nullptr;
  const char* stored = reinterpret_cast<const char*>(p + 1 + entryPrefix);
  if (equalPrefixLength(stored, reinterpret_cast<const char*>(text), length) != length) {
    return nullptr;
  }
  return stored + length;
}

// --- many lookups at once

namespace {
// Keys walked side by side; enough misses in flight for the memory system, few enough that
// the walk's state stays in registers and L1.
constexpr int kWalkGroup = 32;

// The state of one group of walks: each live key's current node, the keys still walking.
struct Walks {
  const unsigned char* node[kWalkGroup];
  int active[kWalkGroup];
  int live = 0;
  int kept = 0;  // keys that go on to the next round

  // Key i goes on to `child` (prefetched: its load overlaps the other keys' work), or ends
  // without a match when `child` is null.
  void descend(int i, const char* child, const char** out) {
    if (!child) {
      *out = nullptr;
      return;
    }
    __builtin_prefetch(child);
    node[i] = reinterpret_cast<const unsigned char*>(child);
    // kept never passes the place being read in the current round, so the list is compacted in
    // place.
    active[kept++] = i;
  }
};
}  // namespace

// Walks groups of up to 32 keys one level per round, and out[i] always answers keys[i]. With count
// = 70 the groups hold 32, 32 and 6 keys. L is the key length in bytes.
template <std::uint32_t L>
void KeyIndex::findFixedMany(const char* const* keys, int count, const char** out) const {
  Walks w;
  for (int base = 0; base < count; base += kWalkGroup) {
    const int n = std::min(kWalkGroup, count - base);
    if (root_ == 0) {
      for (int i = 0; i < n; ++i) out[base + i] = nullptr;
      continue;
    }
    const auto* root = reinterpret_cast<const unsigned char*>(at(root_));
    for (int i = 0; i < n; ++i) {
      w.node[i] = root;
      w.active[i] = i;
    }
    w.live = n;
    while (w.live > 0) {
      w.kept = 0;
      for (int a = 0; a < w.live; ++a) {
        const int i = w.active[a];
        const unsigned char* p = w.node[i];
        const auto* k = reinterpret_cast<const unsigned char*>(keys[base + i]);
        if (p[0] != 0) {
          out[base + i] =
              std::memcmp(p + 1, k, L) == 0 ? reinterpret_cast<const char*>(p + 1 + L) : nullptr;
          continue;
        }
        const std::uint32_t slot = static_cast<std::uint32_t>(k[p[1]]) - p[2];
        // Fixed-length nodes are smaller than text nodes: p[1] is the key byte to test, p[2] the
        // lowest value with a slot, p[3] the last slot, and the children start at offset 4.
        const std::uint32_t h = slot > p[3] ? 0 : load32(p + 4 + 4 * slot);
        w.descend(i, h ? at(h) : nullptr, out + base + i);
      }
      w.live = w.kept;
    }
  }
}

void KeyIndex::findIntMany(const char* const* keys, int count, const char** out) const {
  if (form_ != Form::kInt) {
    // Every result is written even when the form does not match, so callers need not clear out
    // first.
    std::fill(out, out + count, nullptr);
    return;
  }
  findFixedMany<4>(keys, count, out);
}

void KeyIndex::findDoubleMany(const char* const* keys, int count, const char** out) const {
  if (form_ != Form::kDouble) {
    std::fill(out, out + count, nullptr);
    return;
  }
  findFixedMany<8>(keys, count, out);
}

void KeyIndex::findTextMany(const char* const* keys, int count, const char** out) const {
  if (form_ != Form::kText) {
    std::fill(out, out + count, nullptr);
    return;
  }
  Walks w;
  const unsigned char* text[kWalkGroup];
  std::uint32_t units[kWalkGroup];
  for (int base = 0; base < count; base += kWalkGroup) {
    const int n = std::min(kWalkGroup, count - base);
    w.live = 0;
    for (int i = 0; i < n; ++i) {
      int prefix;
      units[i] = decodeTextPrefix(keys[base + i], &prefix);
      text[i] = reinterpret_cast<const unsigned char*>(keys[base + i]) + prefix;
      // Nulls and lookups in an empty tree are answered here and never join the walk, so live may
      // be smaller than n.
      if (units[i] == 0) {
        out[base + i] = nullEntry_ ? at(nullEntry_) + 2 : nullptr;
      } else if (root_ == 0) {
        out[base + i] = nullptr;
      } else {
        w.node[i] = reinterpret_cast<const unsigned char*>(at(root_));
        w.active[w.live++] = i;
      }
    }
    while (w.live > 0) {
      w.kept = 0;
      for (int a = 0; a < w.live; ++a) {
        const int i = w.active[a];
        const unsigned char* p = w.node[i];
        const std::uint32_t length = 2 * (units[i] - 1);
        if (p[0] != 0) {
          int entryPrefix;
          const char* found = nullptr;
          if (decodeTextPrefix(reinterpret_cast<const char*>(p + 1), &entryPrefix) == units[i]) {
            const char* stored = reinterpret_cast<const char*>(p + 1 + entryPrefix);
            if (equalPrefixLength(stored, reinterpret_cast<const char*>(text[i]), length) == length)
              found = stored + length;
          }
          out[base + i] = found;
          continue;
        }
        // This is the same node layout that findText reads; a change must be made in both.
        const std::uint32_t position = p[1] | p[2] << 8 | p[3] << 16 | std::uint32_t{p[6]} << 24;
        std::uint32_t h;
        if (position < length) {
          const std::uint32_t slot = static_cast<std::uint32_t>(text[i][position]) - p[4];
          h = slot > p[5] ? 0 : load32(p + 12 + 4 * slot);
        } else {
          h = load32(p + 8);
        }
        w.descend(i, h ? at(h) : nullptr, out + base + i);
      }
      w.live = w.kept;
    }
  }
}

// The first four payload bytes are read as a handle, so this is valid only for payloads chained by
// applyDuplicates.
const char* KeyIndex::nextDuplicate(const char* payload) const {
  std::uint32_t link = load32(payload);
  return link ? payloadOf(at(link)) : nullptr;
}

std::uint32_t KeyIndex::keyBytesOf(const char* entry) const {
  if (form_ == Form::kInt) return 4;
  if (form_ == Form::kDouble) return 8;
  return static_cast<std::uint32_t>(encodedTextLength(entry + 1));
}

// --- duplicates

QString KeyIndex::keyText(const char* entry) const {
  if (form_ == Form::kInt) return QString::number(readK(entry + 1));
  if (form_ == Form::kDouble) return QStringLiteral("%1").arg(readF(entry + 1));
  return qStringFromBytes(entry + 1);
}

// Settles a group of entries with the same key and stores in slot the handle that lookups will
// reach. It needs at least one entry, and since kForbidDuplicates fails whatever the count, it
// should be called only for keys that repeat.
bool KeyIndex::applyDuplicates(const std::uint32_t* entries, std::uint64_t count, char* slot) {
  if (policy_ == kForbidDuplicates) {
    MainUI::addLog(1, QStringLiteral("Error: Primary key in column '") + columnName_ +
                          QStringLiteral("' on pin 1 is not unique: Duplicate value is :'") +
                          keyText(at(entries[0])) + QStringLiteral("'"));
    return false;
  }
  if (policy_ == kChainAll && payloadSize_ >= kChainLinkBytes) {
    // Handles 5, 9 and 12 are linked 5 to 9 and 9 to 12. The last link is not written, so the
    // chain ends only if those payload bytes were left zero after the append.
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
      std::memcpy(payloadOf(at(entries[i])), &entries[i + 1], 4);
    }
  }
  // Without chaining, only the first entry can be reached; the others stay in their blocks.
  std::memcpy(slot, &entries[0], 4);
  return true;
}

}  // namespace kestrilo
