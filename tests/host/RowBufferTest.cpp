/*
 * Checks the allocation, byte counting and reuse of RowBuffer through its calls. A shared helper
 * makes many random allocations, writes to them and then tests their contents and addresses, while
 * other tests pin down used() and reserved() after fixed sequences of alloc(), reset() and
 * deepReset(). The random engines have fixed seeds, so a failure repeats with the same sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "host/api/RowBuffer.h"

namespace {

struct Block {
  char* p;
  std::size_t n;
  char fill;
};

// Allocates blocks of random sizes, fills each with its own byte and checks that none was
// overwritten and that no two overlap.
void allocateAndCheck(RowBuffer& arena, std::mt19937& rng, int count, std::size_t maxSize) {
  std::vector<Block> blocks;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    std::size_t n = 1 + rng() % maxSize;
    char* p = arena.alloc(n);
    ASSERT_NE(p, nullptr);
    // The byte repeats after 256 blocks, so blocks 0 and 256 look alike; the address check at the
    // end still tells whether they overlap.
    char fill = static_cast<char>(i);
    std::memset(p, fill, n);
    blocks.push_back({p, n, fill});
    total += n;
    ASSERT_EQ(arena.used(), total);
  }
  // Checked after the last allocation, so that a write to a later block which spills into an
  // earlier one shows here.
  for (const Block& b : blocks)
    for (std::size_t j = 0; j < b.n; ++j) ASSERT_EQ(b.p[j], b.fill);
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.p < b.p; });
  for (std::size_t i = 1; i < blocks.size(); ++i)
    ASSERT_LE(blocks[i - 1].p + blocks[i - 1].n, blocks[i].p);
}

TEST(RowBufferTest, AllocatesAcrossChunks) {
  std::mt19937 rng(1);
  RowBuffer arena(256);
  // Sizes run from 1 to 300 against chunks of 256, so a request can exceed the chunk size.
  allocateAndCheck(arena, rng, 2000, 300);
  EXPECT_GT(arena.reserved(), 256u);
}

TEST(RowBufferTest, UsedCountsOnlyHandedOutBytes) {
  RowBuffer arena(4096);
  EXPECT_EQ(arena.used(), 0u);
  arena.alloc(3000);
  arena.alloc(2000);  // does not fit: a new chunk; the 1096 bytes left are not counted
  EXPECT_EQ(arena.used(), 5000u);
  arena.alloc(10);
  EXPECT_EQ(arena.used(), 5010u);
  arena.reset();
  EXPECT_EQ(arena.used(), 0u);
}

TEST(RowBufferTest, ResetReusesTheMemory) {
  RowBuffer arena(1024);
  std::vector<char*> first;
  for (int i = 0; i < 50; ++i) first.push_back(arena.alloc(100));
  std::size_t reserved = arena.reserved();
  for (int round = 0; round < 5; ++round) {
    arena.reset();
    // The same requests must give the same addresses in the same order, so reset() has to start
    // again at the first chunk.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(arena.alloc(100), first[i]) << round << " " << i;
  }
  EXPECT_EQ(arena.reserved(), reserved);
}

TEST(RowBufferTest, ResetWithALargerDemandSkipsSmallChunks) {
  RowBuffer arena(128);
  arena.alloc(100);
  arena.alloc(200);
  arena.reset();
  char* big = arena.alloc(10000);
  std::memset(big, 1, 10000);
  EXPECT_EQ(arena.used(), 10000u);
}

TEST(RowBufferTest, LargerThanAChunk) {
  RowBuffer arena(4096);
  char* small = arena.alloc(10);
  std::memset(small, 7, 10);
  const std::size_t big = 5 * 1024 * 1024;
  char* p = arena.alloc(big);
  std::memset(p, 3, big);  // every byte is ours (ASan)
  EXPECT_EQ(small[9], 7);
  EXPECT_EQ(arena.used(), big + 10);
  char* after = arena.alloc(16);
  std::memset(after, 1, 16);
  EXPECT_EQ(p[big - 1], 3);
}

TEST(RowBufferTest, DeepResetFreesAndStartsAgain) {
  RowBuffer arena(4096);
  arena.alloc(100000);
  arena.deepReset(0);
  EXPECT_EQ(arena.used(), 0u);
  EXPECT_EQ(arena.reserved(), 0u);
  // An empty request straight after everything was freed must add nothing: used() is 5 after the
  // next call.
  arena.alloc(0);
  char* p = arena.alloc(5);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0, 5);
  EXPECT_EQ(arena.used(), 5u);
  arena.deepReset(64);
  EXPECT_EQ(arena.reserved(), 64u);
  std::mt19937 rng(5);
  allocateAndCheck(arena, rng, 500, 100);
}

TEST(RowBufferTest, ZeroSizedArena) {
  RowBuffer arena(0);
  EXPECT_EQ(arena.used(), 0u);
  std::mt19937 rng(3);
  allocateAndCheck(arena, rng, 100, 50);
}

}  // namespace
