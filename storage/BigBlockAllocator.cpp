#include "storage/BigBlockAllocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/api/MainUI.h"

namespace kestrilo {
namespace {

constexpr std::uint64_t kBlockMagic = 0x4b424947424c4f43ull;
constexpr int kAttempts = 50;
constexpr int kRetrySleepMs = 100;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void* systemMapPages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void systemSleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BigBlockSystem gSystem{&systemMapPages, &systemSleep};

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

BigBlockSystem defaultBigBlockSystem() {
  return BigBlockSystem{&systemMapPages, &systemSleep};
}

BigBlockSystem setBigBlockSystem(BigBlockSystem system) {
  BigBlockSystem previous = gSystem;
  gSystem = system;
  return previous;
}

std::size_t bigBlockFootprint(std::uint32_t size) {
  const std::size_t page = pageSize();
  return page + (std::max<std::size_t>(size, 1) + page - 1) / page * page;
}

void* bigAlloc(std::uint32_t size) {
  const std::size_t page = pageSize();
  const std::size_t mapped = bigBlockFootprint(size);
  const std::size_t dataBytes = mapped - page;
  // Large blocks start on a huge-page boundary so that most of them can be backed by huge
  // pages: lookups over gigabytes of blocks then miss the TLB far less often.
  const bool huge = dataBytes >= kHugePage;
  const std::size_t reserved = mapped + (huge ? kHugePage : 0);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (void* p = gSystem.mapPages(reserved)) {
      auto* start = static_cast<char*>(p);
      char* data = start + page;
      if (huge) {
        const auto at = reinterpret_cast<std::uintptr_t>(data);
        data += (kHugePage - at % kHugePage) % kHugePage;
        char* header = data - page;
        if (header > start) munmap(start, header - start);
        char* end = header + mapped;
        if (start + reserved > end) munmap(end, start + reserved - end);
        madvise(data, dataBytes, MADV_HUGEPAGE);
      }
      char* header = data - page;
      const std::uint64_t fields[2] = {kBlockMagic, mapped};
      std::memcpy(header, fields, sizeof fields);
      // A test's replacement may hand out memory that cannot be protected; the size is then
      // merely unguarded.
      mprotect(header, page, PROT_READ);
      return data;
    }
    gSystem.sleepMilliseconds(kRetrySleepMs);
    MainUI::addLog(4, QStringLiteral("Warning: Big Malloc() failed. Retrying..."));
  }
  return nullptr;
}

void bigFree(void* block) {
  if (!block) return;
  char* header = static_cast<char*>(block) - pageSize();
  std::uint64_t fields[2];
  std::memcpy(fields, header, sizeof fields);
  if (fields[0] != kBlockMagic) return;  // not from bigAlloc: leave it rather than corrupt
  munmap(header, fields[1]);
}

}  // namespace kestrilo
