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
  shift_ = static_cast<std::uint32_t>(std::bit_width(blockSize_ - 1));
  mask_ = (1u << shift_) - 1;
  blocks_.push_back(nullptr);
  if (std::uint32_t number = newBlock(blockSize_)) {
    dataBlocks_.push_back(DataBlock{number, 0, blockSize_});
  }
}

KeyIndex::~KeyIndex() {
  for (char* block : blocks_) bigFree(block);
}

std::uint32_t KeyIndex::newBlock(std::uint32_t bytes) {
  const std::size_t maxBlocks = std::size_t{1} << (32 - shift_);
  if (blocks_.size() >= maxBlocks) return 0;
  char* block = static_cast<char*>(bigAlloc(bytes));
  if (!block) return 0;
  blocks_.push_back(block);
  memoryBytes_ += bigBlockFootprint(bytes);
  return static_cast<std::uint32_t>(blocks_.size() - 1);
}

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
  root_ = 0;
  nullEntry_ = 0;
  return true;
}

// --- append

char* KeyIndex::append(Form form, const char* key, std::uint32_t keyBytes) {
  if (built_) return nullptr;
  if (form_ == Form::kNone) form_ = form;
  if (form_ != form) return nullptr;
  const std::uint64_t entryBytes = 1ull + keyBytes + payloadSize_;
  const std::uint64_t needed = entryBytes + (form == Form::kText ? 1 : 0);  // room for the end mark
  if (dataBlocks_.empty() || dataBlocks_.back().used + needed > dataBlocks_.back().size) {
    // Leaving a block needs no end mark of its own: the block arrived zero-filled.
    const std::uint64_t bytes = std::max<std::uint64_t>(blockSize_, needed);
    if (bytes > UINT32_MAX) return nullptr;
    std::uint32_t number = newBlock(static_cast<std::uint32_t>(bytes));
    if (number == 0) return nullptr;
    dataBlocks_.push_back(DataBlock{number, 0, static_cast<std::uint32_t>(bytes)});
  }
  DataBlock& block = dataBlocks_.back();
  char* entry = blocks_[block.number] + block.used;
  entry[0] = kEntryTag;
  std::memcpy(entry + 1, key, keyBytes);
  block.used += static_cast<std::uint32_t>(entryBytes);
  ++entryCount_;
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
  return append(Form::kText, value, static_cast<std::uint32_t>(prefix) + 2 * (n - 1));
}

// --- lookup

const char* KeyIndex::findText(const char* value) const {
  if (form_ != Form::kText) return nullptr;
  int prefix;
  const std::uint32_t n = decodeTextPrefix(value, &prefix);
  if (n == 0) return nullEntry_ ? at(nullEntry_) + 2 : nullptr;
  const std::uint32_t length = 2 * (n - 1);
  const auto* text = reinterpret_cast<const unsigned char*>(value) + prefix;
  std::uint32_t h = root_;
  if (h == 0) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(at(h));
  while (p[0] == 0) {
    const std::uint32_t position = p[1] | p[2] << 8 | p[3] << 16 | std::uint32_t{p[6]} << 24;
    if (position < length) {
      std::uint32_t i = static_cast<std::uint32_t>(text[position]) - p[4];
      if (i > p[5]) return nullptr;
      h = load32(p + 12 + 4 * i);
    } else {
      h = load32(p + 8);
    }
    if (h == 0) return nullptr;
    p = reinterpret_cast<const unsigned char*>(at(h));
  }
  int entryPrefix;
  if (decodeTextPrefix(reinterpret_cast<const char*>(p + 1), &entryPrefix) != n) return nullptr;
  const char* stored = reinterpret_cast<const char*>(p + 1 + entryPrefix);
  if (equalPrefixLength(stored, reinterpret_cast<const char*>(text), length) != length) {
    return nullptr;
  }
  return stored + length;
}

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

bool KeyIndex::applyDuplicates(const std::uint32_t* entries, std::uint64_t count, char* slot) {
  if (policy_ == kForbidDuplicates) {
    MainUI::addLog(1, QStringLiteral("Error: Primary key in column '") + columnName_ +
                          QStringLiteral("' on pin 1 is not unique: Duplicate value is :'") +
                          keyText(at(entries[0])) + QStringLiteral("'"));
    return false;
  }
  if (policy_ == kChainAll && payloadSize_ >= kChainLinkBytes) {
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
      std::memcpy(payloadOf(at(entries[i])), &entries[i + 1], 4);
    }
  }
  std::memcpy(slot, &entries[0], 4);
  return true;
}

}  // namespace kestrilo
