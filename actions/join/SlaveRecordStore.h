#pragma once
// SlaveRecordStore: the memory buffer of an in-memory join, packed slave records written back
// to back into large blocks, each record named by a 32-bit reference.
//
// Block grammar (every block has the store's block size, from bigAlloc, zero-filled, except
// a block reserveOwnBlock makes for one record larger than that):
//   block  := link:u32 record*        ; link: number of the block allocated before, 0 in the
//                                     ; first (blocks are numbered from 1)
//   record := byte*                   ; a PackedRecord, its length known only to its layout
// A reference is (block index << shift) | offset in the block, shift the bit width of the
// block size, so that the references of all rows fit in the 4 bytes an index payload has for
// them; a store with more blocks than a reference can name reports no memory.
//
// Lifecycle: construct -> reserve* -> read with at() -> destroy (frees every block).
// Thread safety: reserve on one thread; once loading is done, at() from any thread.

#include <cstdint>
#include <vector>

namespace kestrilo {

class SlaveRecordStore {
 public:
  static constexpr std::uint32_t kLinkBytes = 4;
  enum class Reserve { kOk, kTooLarge, kNoMemory };

  // `blockBytes` is at least 1024 and at most 2^31.
  explicit SlaveRecordStore(std::uint32_t blockBytes);
  ~SlaveRecordStore();
  SlaveRecordStore(const SlaveRecordStore&) = delete;
  SlaveRecordStore& operator=(const SlaveRecordStore&) = delete;

  // Room for a record of `bytes`: *dest and *ref are set on kOk. kTooLarge: the record does
  // not fit in a block after its link.
  Reserve reserve(std::uint32_t bytes, char** dest, std::uint32_t* ref);
  // Room for a record of any size: reserve(), or a block of its own for a record larger than
  // a block (records after it go on filling the block they were filling). kNoMemory only.
  Reserve reserveAnySize(std::uint32_t bytes, char** dest, std::uint32_t* ref);

  const char* at(std::uint32_t ref) const { return blocks_[ref >> shift_] + (ref & mask_); }

  std::uint32_t blockBytes() const { return blockBytes_; }
  std::size_t blockCount() const { return blocks_.size(); }
  // Bytes the blocks take from the system.
  std::uint64_t memoryBytes() const { return memoryBytes_; }

 private:
  // A new block of `bytes`; it becomes the block records fill unless `own`.
  bool newBlock(std::uint32_t bytes, bool own);

  std::uint32_t blockBytes_;
  std::uint32_t shift_;
  std::uint32_t mask_;
  std::uint32_t used_ = 0;     // write position in the block records fill
  std::uint32_t filling_ = 0;  // index of that block
  std::vector<char*> blocks_;
  std::uint64_t memoryBytes_ = 0;
};

}  // namespace kestrilo
