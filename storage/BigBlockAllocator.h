#pragma once
// Large blocks straight from the system's virtual memory: whole pages, zero-filled on arrival,
// returned to the system whole by bigFree.
//
// bigAlloc makes up to 50 attempts; after each failed one it sleeps 100 ms and logs
// "Warning: Big Malloc() failed. Retrying..." at level 4 (MainUI::addLog), so that a request
// that can never succeed returns null after about 5 seconds and 50 messages.
//
// Block grammar (one private anonymous mapping per block):
//   mapping := header-page data
//   header-page := magic:u64 mappedBytes:u64 zero*   ; one page, read-only after bigAlloc
//   data        := byte{size rounded up to pages}    ; the address bigAlloc returns
// The header page is write-protected, so no overrun of a neighbouring block and no underrun
// of this one can change the size that bigFree unmaps.
//
// Thread safety: no state; any thread may allocate and free. A sleeping thread blocks only
// itself. Blocks must be freed with bigFree, never with free(), and the reverse.

#include <cstddef>
#include <cstdint>

namespace kestrilo {

// A new block of at least `size` bytes, every byte zero; null after the last failed attempt.
void* bigAlloc(std::uint32_t size);

// Releases a block from bigAlloc; null is ignored.
void bigFree(void* block);

// Bytes of memory a block of `size` takes from the system, its header page included.
std::size_t bigBlockFootprint(std::uint32_t size);

// The system calls bigAlloc uses, replaceable by tests (not thread-safe to replace while
// blocks are being allocated).
struct BigBlockSystem {
  // Maps `bytes` of zero-filled readable and writable pages; null on failure.
  void* (*mapPages)(std::size_t bytes);
  void (*sleepMilliseconds)(int milliseconds);
};

// Installs `system` and returns the one it replaces.
BigBlockSystem setBigBlockSystem(BigBlockSystem system);
// The operating system's own calls (mmap and nanosleep).
BigBlockSystem defaultBigBlockSystem();

}  // namespace kestrilo
