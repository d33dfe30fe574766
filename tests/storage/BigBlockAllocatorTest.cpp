/*
 * Exercises bigAlloc and bigFree: retries, zero-filled contents, complete release, the protected
 * size record and concurrent use. The fixture installs FlakySystem before each test and puts the
 * former system back afterwards. FlakySystem's failure count is static and outlives a test, so
 * tests that allocate through it set the count first.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "host/api/MainUI.h"
#include "storage/BigBlockAllocator.h"

namespace kestrilo {
namespace {

// A system whose first `failures` mappings fail; it counts calls and sleeps without waiting.
struct FlakySystem {
  // The state is static because map and sleep are installed as bare function addresses, with no
  // object to carry it.
  static inline int failures = 0;
  static inline int mapCalls = 0;
  static inline int sleptMs = 0;
  static void* map(std::size_t bytes) {
    ++mapCalls;
    if (failures > 0) {
      --failures;
      return nullptr;
    }
    return defaultBigBlockSystem().mapPages(bytes);
  }
  static void sleep(int ms) { sleptMs += ms; }
};

class BigBlockAllocatorTest : public testing::Test {
 protected:
  void SetUp() override {
    LogSink::instance().clear();
    FlakySystem::mapCalls = FlakySystem::sleptMs = 0;
    previous_ = setBigBlockSystem(BigBlockSystem{&FlakySystem::map, &FlakySystem::sleep});
  }
  void TearDown() override { setBigBlockSystem(previous_); }
  // An entry other than the retry warning fails the test here, so a matching count also shows that
  // nothing else was logged.
  static int retryMessages() {
    int count = 0;
    for (const LogEntry& e : LogSink::instance().entries()) {
      EXPECT_EQ(e.level, 4);
      EXPECT_EQ(e.text, QStringLiteral("Warning: Big Malloc() failed. Retrying..."));
      ++count;
    }
    return count;
  }
  BigBlockSystem previous_{};
};

TEST_F(BigBlockAllocatorTest, RetriesThenSucceedsOrGivesUp) {
  // Each failed attempt logs once and adds 100 ms, up to 50 attempts. Two failures give 3 attempts
  // and 200 ms; 50 failures give 5000 ms, because the last failed attempt sleeps too.
  struct {
    int failures;
    bool succeeds;
    int attempts;
    int messages;
    int sleptMs;
  } cases[] = {
      {0, true, 1, 0, 0},        {2, true, 3, 2, 200},        {49, true, 50, 49, 4900},
      {50, false, 50, 50, 5000}, {1000, false, 50, 50, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    LogSink::instance().clear();
    FlakySystem::failures = c.failures;
    FlakySystem::mapCalls = FlakySystem::sleptMs = 0;
    void* block = bigAlloc(100000);
    EXPECT_EQ(block != nullptr, c.succeeds);
    EXPECT_EQ(FlakySystem::mapCalls, c.attempts);
    EXPECT_EQ(retryMessages(), c.messages);
    EXPECT_EQ(FlakySystem::sleptMs, c.sleptMs);
    // In the cases that give up, block is null, so bigFree has to accept null.
    bigFree(block);
  }
}

TEST_F(BigBlockAllocatorTest, BlocksArriveZeroFilledAndWritable) {
  FlakySystem::failures = 0;
  for (std::uint32_t size : {1u, 4095u, 4096u, 4097u, 3145728u}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(bigAlloc(size));
    ASSERT_NE(block, nullptr);
    bool allZero = true;
    for (std::uint32_t i = 0; i < size; ++i) allZero &= block[i] == 0;
    EXPECT_TRUE(allZero);
    block[0] = 1;
    block[size - 1] = 2;
    bigFree(block);
    // Released whole: neither the header page nor the last data page is mapped any more.
    const long page = sysconf(_SC_PAGESIZE);
    unsigned char resident;
    EXPECT_EQ(mincore(block - page, 1, &resident), -1);
    EXPECT_EQ(errno, ENOMEM);
    // Rounds down to the page holding the last byte: with 4096-byte pages, size 4097 gives offset
    // 4096 and size 4096 gives 0.
    auto* lastPage = block + (size - 1) / page * page;
    EXPECT_EQ(mincore(lastPage, 1, &resident), -1);
  }
  bigFree(nullptr);
}

// The size bigFree unmaps lives on a read-only page in front of the block.
TEST_F(BigBlockAllocatorTest, TheRecordedSizeIsWriteProtected) {
  FlakySystem::failures = 0;
  auto* block = static_cast<char*>(bigAlloc(4096));
  ASSERT_NE(block, nullptr);
  // The write happens in a child process, so the parent's block stays valid for bigFree.
  EXPECT_DEATH({ block[-1] = 1; }, "");
  bigFree(block);
}

TEST_F(BigBlockAllocatorTest, ThreadsAllocateAndFreeAtOnce) {
  // FlakySystem's counters are plain ints and would race between threads, so the default system
  // takes over before they start.
  setBigBlockSystem(defaultBigBlockSystem());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 50; ++i) {
        auto* block = static_cast<char*>(bigAlloc(65536 + 4096 * t));
        // Byte 65535 lies inside even the smallest block. A reused block that was not cleared
        // would still show the 1 written below.
        if (!block || block[65535] != 0) ++failures;
        if (block) block[65535] = 1;
        bigFree(block);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestrilo
