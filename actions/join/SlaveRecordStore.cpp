#include "actions/join/SlaveRecordStore.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "storage/BigBlockAllocator.h"

namespace kestrilo {

SlaveRecordStore::SlaveRecordStore(std::uint32_t blockBytes)
    : blockBytes_(std::clamp<std::uint32_t>(blockBytes, 1024, 1u << 31)) {
  shift_ = static_cast<std::uint32_t>(std::bit_width(blockBytes_ - 1));
  mask_ = (1u << shift_) - 1;
}

SlaveRecordStore::~SlaveRecordStore() {
  for (char* block : blocks_) bigFree(block);
}

bool SlaveRecordStore::newBlock() {
  const std::uint64_t maxBlocks = std::uint64_t{1} << (32 - shift_);
  if (blocks_.size() >= maxBlocks) return false;
  char* block = static_cast<char*>(bigAlloc(blockBytes_));
  if (!block) return false;
  // Blocks arrive zero-filled: the first block's link is already 0.
  const std::uint32_t previous = static_cast<std::uint32_t>(blocks_.size());
  std::memcpy(block, &previous, kLinkBytes);
  blocks_.push_back(block);
  memoryBytes_ += bigBlockFootprint(blockBytes_);
  used_ = kLinkBytes;
  return true;
}

SlaveRecordStore::Reserve SlaveRecordStore::reserve(std::uint32_t bytes, char** dest,
                                                    std::uint32_t* ref) {
  if (blocks_.empty() || bytes > blockBytes_ - used_) {
    if (bytes > blockBytes_ - kLinkBytes) return Reserve::kTooLarge;
    if (!newBlock()) return Reserve::kNoMemory;
  }
  const std::uint32_t index = static_cast<std::uint32_t>(blocks_.size() - 1);
  *dest = blocks_.back() + used_;
  *ref = (index << shift_) | used_;
  used_ += bytes;
  return Reserve::kOk;
}

}  // namespace kestrilo
