/*
 * Hands out room for records in large blocks and names each place by a block index and an offset
 * packed into 32 bits. reserve() fills the current block and abandons its rest when a record does
 * not fit; reserveAnySize() gives an oversized record its own block and leaves the current one as
 * it was. The link takes up offset 0, so no reference is 0, which SlaveHashMap relies on to mark
 * empty slots.
 */
#include "actions/join/SlaveRecordStore.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "storage/BigBlockAllocator.h"

namespace kestrilo {

SlaveRecordStore::SlaveRecordStore(std::uint32_t blockBytes)
    : blockBytes_(std::clamp<std::uint32_t>(blockBytes, 1024, 1u << 31)) {
  // A block of 1024 bytes gives shift 10 and mask 1023; one of 1500 bytes needs shift 11.
  shift_ = static_cast<std::uint32_t>(std::bit_width(blockBytes_ - 1));
  mask_ = (1u << shift_) - 1;
  used_ = blockBytes_;  // no block to fill yet
}

SlaveRecordStore::~SlaveRecordStore() {
  for (char* block : blocks_) bigFree(block);
}

bool SlaveRecordStore::newBlock(std::uint32_t bytes, bool own) {
  const std::uint64_t maxBlocks = std::uint64_t{1} << (32 - shift_);
  if (blocks_.size() >= maxBlocks) return false;
  char* block = static_cast<char*>(bigAlloc(bytes));
  if (!block) return false;
  // Blocks arrive zero-filled: the first block's link is already 0.
  const std::uint32_t previous = static_cast<std::uint32_t>(blocks_.size());
  std::memcpy(block, &previous, kLinkBytes);
  blocks_.push_back(block);
  memoryBytes_ += bigBlockFootprint(bytes);
  if (!own) {
    filling_ = previous;
    used_ = kLinkBytes;
  }
  return true;
}

SlaveRecordStore::Reserve SlaveRecordStore::reserve(std::uint32_t bytes, char** dest,
                                                    std::uint32_t* ref) {
  if (bytes > blockBytes_ - used_) {
    if (bytes > blockBytes_ - kLinkBytes) return Reserve::kTooLarge;
    if (!newBlock(blockBytes_, false)) return Reserve::kNoMemory;
  }
  *dest = blocks_[filling_] + used_;
  *ref = (filling_ << shift_) | used_;
  // With shift 10, block index 2 and offset 36 the reference is 2084, which at() splits back into
  // 2 and 36.
  used_ += bytes;
  return Reserve::kOk;
}

SlaveRecordStore::Reserve SlaveRecordStore::reserveAnySize(std::uint32_t bytes, char** dest,
                                                           std::uint32_t* ref) {
  if (bytes <= blockBytes_ - kLinkBytes) return reserve(bytes, dest, ref);
  // The record starts right after the link, so its reference has the form of any other.
  if (bytes > UINT32_MAX - kLinkBytes || !newBlock(bytes + kLinkBytes, true))
    return Reserve::kNoMemory;
  const auto index = static_cast<std::uint32_t>(blocks_.size() - 1);
  *dest = blocks_[index] + kLinkBytes;
  *ref = (index << shift_) | kLinkBytes;
  return Reserve::kOk;
}

}  // namespace kestrilo
