/*
 * Checks an index that is filled by appending keys of one form (int, double or encoded text),
 * built once and then searched. Many tests write an entry's position into its payload, call the
 * build method of the same form, where false means success, and compare the positions reached from
 * a lookup with the expected ones. The duplicate mode given to the constructor decides whether
 * equal keys are chained, reduced to one entry or make the build fail with a logged message.
 * Messages land in one shared sink, so it is cleared before each test. Other tests cover oversized
 * entries, a small stack, failing allocation and parallel lookups.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "host/api/MainUI.h"
#include "storage/BigBlockAllocator.h"
#include "storage/KeyIndex.h"
#include "tests/storage/TestValues.h"

namespace kestrilo {
namespace {

// 3 * 2^20 bytes, so a test that uses it with small entries stays within few blocks; tests about
// block limits pass 4096 instead.
constexpr std::uint32_t kBlock = 3145728;

class KeyIndexTest : public testing::Test {
 protected:
  void SetUp() override { LogSink::instance().clear(); }
  static std::vector<LogEntry> log() { return LogSink::instance().entries(); }
  // Appends with the position as the caller's data after the chain link.
  static void tag(char* payload, std::int32_t position) {
    // A fatal assertion leaves this helper but not the calling test, which goes on with its next
    // append.
    ASSERT_NE(payload, nullptr);
    // Needs a payload of at least 8 bytes: 4 for the link and 4 for the position. Tests with
    // payload size 0 must not call it.
    std::memcpy(payload + 4, &position, 4);
  }
  // Follows the links from a found payload and returns the positions in chain order. A null
  // payload gives an empty vector, so a failed lookup can be compared with {} directly.
  static std::vector<int> chain(const KeyIndex& index, const char* payload) {
    std::vector<int> out;
    for (; payload; payload = index.nextDuplicate(payload)) {
      std::int32_t x;
      std::memcpy(&x, payload + 4, 4);
      out.push_back(x);
    }
    return out;
  }
  // Owns the encoded keys. gtest makes a new fixture for each test, so the key pointers stay valid
  // until that test ends.
  test::Values v;
};

// The expected chain order depends on the number of nodes above the equal keys. With none it is
// the reverse of appending (3, 2, 1, 0), below one node it is appending order, and below two it is
// reversed again. In the second case 5 and 6 differ in the low byte, while 5 and 261 (0x105) share
// it and differ in the next one. In the last case the second bytes are 1 and 2, and the probe 1
// has 0 there, below that range.
TEST_F(KeyIndexTest, OrderOfEqualIntKeys) {
  struct {
    const char* name;
    std::vector<std::uint32_t> keys;
    std::uint32_t probe;
    std::vector<int> chained;
  } cases[] = {
      {"one node above", {5, 5, 7}, 5, {0, 1}},
      {"two nodes above", {5, 5, 6, 261}, 5, {1, 0}},
      {"no node: all equal", {9, 9, 9, 9}, 9, {3, 2, 1, 0}},
      {"no node: a pair", {4294967295u, 4294967295u}, 4294967295u, {1, 0}},
      {"single entry", {42}, 42, {0}},
      {"missing", {1, 2, 3}, 4, {}},
      {"outside the low..span range", {256, 512}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyIndex index(kBlock, 8, KeyIndex::kChainAll);
    // The tag must be written before the build; the build may fill the link in front of it but has
    // to leave these four bytes alone.
    for (std::size_t i = 0; i < c.keys.size(); ++i) tag(index.appendInt(c.keys[i]), i);
    ASSERT_FALSE(index.buildInt());
    EXPECT_EQ(chain(index, index.findInt(c.probe)), c.chained);
  }
}

// Equal keys below a node on the last key byte, with entries packed back to back.
TEST_F(KeyIndexTest, EqualKeysBelowANodeOnTheLastByte) {
  // With payload size 0 nothing separates a key from the entry that follows, so reading past the
  // last key byte would pick up bytes of a neighbour. Size 8 runs the same keys with room in
  // between.
  for (std::uint32_t payloadSize : {0u, 8u}) {
    SCOPED_TRACE(payloadSize);
    KeyIndex index(kBlock, payloadSize, KeyIndex::kKeepFirst);
    // In little-endian storage these keys are 00 00 00 01 and 00 00 00 02, so the first three
    // bytes are equal and the fourth alone decides.
    for (std::uint32_t k : {0x01000000u, 0x01000000u, 0x02000000u}) index.appendInt(k);
    ASSERT_FALSE(index.buildInt());
    EXPECT_NE(index.findInt(0x01000000u), nullptr);
    EXPECT_NE(index.findInt(0x02000000u), nullptr);
    EXPECT_EQ(index.findInt(0x03000000u), nullptr);

    KeyIndex doubles(kBlock, payloadSize, KeyIndex::kForbidDuplicates);
    doubles.setColumnName(QStringLiteral("d"));
    // Shifting by 56 puts the difference into byte 7, the last of a double key. The first two keys
    // are equal, so this build has to fail.
    for (std::uint64_t bits : {1ull << 56, 1ull << 56, 2ull << 56}) {
      doubles.appendDouble(v.fBits(bits));
    }
    // The loop runs twice, and without this the message from the first payload size would be
    // counted again in the second.
    LogSink::instance().clear();
    EXPECT_TRUE(doubles.buildDouble());
    ASSERT_EQ(log().size(), 1u);
  }
}

TEST_F(KeyIndexTest, KeepFirstKeepsWhatStandsForTheKey) {
  KeyIndex index(kBlock, 8, KeyIndex::kKeepFirst);
  for (int i = 0; i < 5; ++i) tag(index.appendInt(77u), i);
  // All five keys are equal, so no node is needed. Entry 4 then stands for the key, the same one
  // that would head the chain under kChainAll.
  ASSERT_FALSE(index.buildInt());
  EXPECT_EQ(chain(index, index.findInt(77u)), std::vector<int>({4}));  // the last appended
  // Dropping duplicates in this mode is silent, unlike kForbidDuplicates.
  EXPECT_TRUE(log().empty());
}

TEST_F(KeyIndexTest, EmptyIndexFindsNothing) {
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    // Each form needs a fresh index, because a second build on the same one is refused even when
    // it holds no entries.
    KeyIndex index(kBlock, 0, KeyIndex::kForbidDuplicates);
    if (form == 0) {
      ASSERT_FALSE(index.buildInt());
      EXPECT_EQ(index.findInt(0u), nullptr);
    } else if (form == 1) {
      ASSERT_FALSE(index.buildDouble());
      EXPECT_EQ(index.findDouble(0.0), nullptr);
    } else {
      ASSERT_FALSE(index.buildText());
      // Neither the empty text nor the null text may match by accident when nothing is stored.
      EXPECT_EQ(index.findText(v.u("")), nullptr);
      EXPECT_EQ(index.findText(v.nullU()), nullptr);
    }
    EXPECT_EQ(index.entryCount(), 0u);
  }
}

TEST_F(KeyIndexTest, DuplicateMessages) {
  // Pins the exact text shown for a duplicate. Int keys print as unsigned, so all bits set gives
  // 4294967295, and 1/3 prints with six digits. The texts "xy" with prefix 83 and with prefix 03
  // 00 80 are the same key, since both prefixes decode to 3, the length plus one. Null and empty
  // texts both print as nothing.
  struct {
    const char* name;
    int form;  // 0 int, 1 double, 2 text
    std::vector<const char*> keys;
    QString shown;
  } cases[] = {
      {"int -1", 0, {v.k(0xFFFFFFFFu), v.k(0xFFFFFFFFu)}, "4294967295"},
      {"int among others", 0, {v.k(3), v.k(5), v.k(1), v.k(5)}, "5"},
      {"double", 1, {v.f(1.5), v.f(2.0), v.f(1.5)}, "1.5"},
      {"double with the default precision", 1, {v.f(1.0 / 3), v.f(1.0 / 3)}, "0.333333"},
      {"text", 2, {v.u("A"), v.u("A")}, "A"},
      {"text, different prefix sizes", 2, {v.u(u"xy"), v.uWide(u"xy", 3)}, "xy"},
      {"two nulls", 2, {v.u("n"), v.nullU(), v.nullU()}, ""},
      {"two empty texts", 2, {v.u(""), v.u("")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink::instance().clear();
    KeyIndex index(kBlock, 0, KeyIndex::kForbidDuplicates);
    index.setColumnName(QStringLiteral("id"));
    bool failed;
    if (c.form == 0) {
      for (const char* key : c.keys) ASSERT_NE(index.appendInt(key), nullptr);
      failed = index.buildInt();
    } else if (c.form == 1) {
      for (const char* key : c.keys) ASSERT_NE(index.appendDouble(key), nullptr);
      failed = index.buildDouble();
    } else {
      for (const char* key : c.keys) ASSERT_NE(index.appendText(key), nullptr);
      failed = index.buildText();
    }
    EXPECT_TRUE(failed);
    auto entries = log();
    // A failing build reports one duplicate and logs nothing else.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(entries[0].text, QStringLiteral("Error: Primary key in column 'id' on pin 1 is not "
                                              "unique: Duplicate value is :'") +
                                   c.shown + "'");
    // A failed index finds nothing.
    if (c.form == 0) {
      EXPECT_EQ(index.findInt(c.keys[0]), nullptr);
    }
    if (c.form == 2) {
      EXPECT_EQ(index.findText(c.keys[0]), nullptr);
    }
  }
}

// Keys are equal when all 64 bits are equal, not when == says so. Thus 0.0 and -0.0 are two keys
// that do not clash under kForbidDuplicates, and a NaN can be found again, but only with the same
// bit pattern.
TEST_F(KeyIndexTest, DoubleKeysCompareByTheirBits) {
  KeyIndex index(kBlock, 8, KeyIndex::kForbidDuplicates);
  const std::uint64_t stored[] = {0x0000000000000000ull, 0x8000000000000000ull,
                                  0x7FF8000000000000ull, 0xFFFFFFFFFFFFFFFFull};
  for (int i = 0; i < 4; ++i) tag(index.appendDouble(v.fBits(stored[i])), i);
  ASSERT_FALSE(index.buildDouble());
  struct {
    std::uint64_t bits;
    // Position of the stored key, or -1 where the lookup has to return null.
    int found;
  } cases[] = {{0x0000000000000000ull, 0}, {0x8000000000000000ull, 1},  {0x7FF8000000000000ull, 2},
               {0xFFFFFFFFFFFFFFFFull, 3}, {0xFFF8000000000000ull, -1}, {0x7FF8000000000001ull, -1},
               {0x3FF0000000000000ull, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const char* payload = index.findDouble(v.fBits(c.bits));
    if (c.found < 0) {
      EXPECT_EQ(payload, nullptr);
    } else {
      EXPECT_EQ(chain(index, payload), std::vector<int>({c.found}));
    }
  }
  // Uses the overload that takes a double; -0.0 has just the sign bit set, which is the second
  // stored pattern.
  EXPECT_NE(index.findDouble(-0.0), nullptr);
  EXPECT_EQ(index.findDouble(std::numeric_limits<double>::infinity()), nullptr);
}

// The keys are chosen to be near misses of one another. "AB" ends where "ABC" goes on, and U+0141
// has the low byte 0x41 of "A" and differs in the high byte alone. A null text has length value 0
// and an empty one 1, so they are separate keys, and a prefix written wider than needed must still
// find its text.
TEST_F(KeyIndexTest, TextLookups) {
  KeyIndex index(kBlock, 8, KeyIndex::kChainAll);
  const char* keys[] = {v.u("AB"),      v.u("ABC"), v.nullU(), v.u(""),
                        v.u(u"\u0141"), v.u("A"),   v.nullU()};
  for (int i = 0; i < 7; ++i) tag(index.appendText(keys[i]), i);
  ASSERT_FALSE(index.buildText());
  struct {
    const char* name;
    const char* probe;
    std::vector<int> chained;
  } cases[] = {
      {"end slot", v.u("AB"), {0}},
      {"child", v.u("ABC"), {1}},
      {"nulls, in appending order", v.nullU(), {2, 6}},
      {"null with a two-byte prefix", v.raw(std::string("\x00\x80", 2)), {2, 6}},
      {"empty", v.u(""), {3}},
      {"high byte differs", v.u(u"\u0141"), {4}},
      {"shorter", v.u("A"), {5}},
      {"wider prefix, same text", v.uWide(u"ABC", 2), {1}},
      {"longer", v.u("ABCD"), {}},
      {"between", v.u("ABD"), {}},
      {"low byte equal, high byte not", v.u(u"\u0241"), {}},
      {"null text is not the empty text", v.u("B"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chain(index, index.findText(c.probe)), c.chained);
  }
}

TEST_F(KeyIndexTest, NullAndOneTextAreFoundApart) {
  for (bool nullFirst : {true, false}) {
    SCOPED_TRACE(nullFirst);
    KeyIndex index(kBlock, 0, KeyIndex::kForbidDuplicates);
    index.appendText(nullFirst ? v.nullU() : v.u("x"));
    index.appendText(nullFirst ? v.u("x") : v.nullU());
    ASSERT_FALSE(index.buildText());
    EXPECT_NE(index.findText(v.nullU()), nullptr);
    EXPECT_NE(index.findText(v.u("x")), nullptr);
    // A stored null must not answer for the empty text.
    EXPECT_EQ(index.findText(v.u("")), nullptr);
  }
  // With a single entry there is no second key to tell apart, so the lookup itself has to compare
  // null with empty.
  KeyIndex lone(kBlock, 0, KeyIndex::kForbidDuplicates);
  lone.appendText(v.nullU());
  ASSERT_FALSE(lone.buildText());
  EXPECT_NE(lone.findText(v.nullU()), nullptr);
  EXPECT_EQ(lone.findText(v.u("")), nullptr);
}

// The first append fixes the form. Calls of another form fail without harming the index: after the
// refused buildText the int build still succeeds, and after the refused second build the lookup
// still works.
TEST_F(KeyIndexTest, MisuseIsRefused) {
  KeyIndex index(kBlock, 0, KeyIndex::kForbidDuplicates);
  ASSERT_NE(index.appendInt(1u), nullptr);
  EXPECT_EQ(index.appendText(v.u("a")), nullptr);  // forms do not mix
  EXPECT_TRUE(index.buildText());
  ASSERT_FALSE(index.buildInt());
  EXPECT_TRUE(index.buildInt());  // only once
  EXPECT_EQ(index.appendInt(2u), nullptr);
  EXPECT_NE(index.findInt(1u), nullptr);
  EXPECT_EQ(index.findText(v.u("a")), nullptr);
  // The refused appends are not counted.
  EXPECT_EQ(index.entryCount(), 1u);
}

// Entries larger than a block get a block of their own and stay in appending order.
TEST_F(KeyIndexTest, EntriesLargerThanABlock) {
  KeyIndex text(4096, 8, KeyIndex::kChainAll);
  // 3000 units take 6000 bytes before the prefix, more than the 4096-byte block.
  const char* big = v.u(std::u16string(3000, u'q'));
  // (4096 - 12) / 2 = 2042 units, or 4084 bytes. With a 2-byte prefix, 8 bytes of payload and two
  // more single bytes the entry comes to 4096, so being one byte off in the size check would show
  // here.
  const char* exact = v.u(std::u16string((4096 - 1 - 1 - 8 - 2) / 2, u'e'));  // fills a block
  const char* keys[] = {v.u("a"), big, v.u("b"), exact, big, v.u("c")};
  for (int i = 0; i < 6; ++i) tag(text.appendText(keys[i]), i);
  ASSERT_FALSE(text.buildText());
  EXPECT_EQ(chain(text, text.findText(big)), std::vector<int>({1, 4}));
  EXPECT_EQ(chain(text, text.findText(exact)), std::vector<int>({3}));
  EXPECT_EQ(chain(text, text.findText(v.u("c"))), std::vector<int>({5}));
  EXPECT_EQ(text.findText(v.u(std::u16string(3000, u'r'))), nullptr);

  KeyIndex wide(4096, 6000, KeyIndex::kChainAll);  // every entry outgrows a block
  for (std::uint32_t k : {3u, 1u, 3u, 2u}) ASSERT_NE(wide.appendInt(k), nullptr);
  ASSERT_FALSE(wide.buildInt());
  const char* three = wide.findInt(3u);
  ASSERT_NE(three, nullptr);
  const char* next = wide.nextDuplicate(three);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(wide.nextDuplicate(next), nullptr);
  EXPECT_NE(wide.findInt(2u), nullptr);
  // An int entry takes 5 bytes beside its payload, as in the out-of-memory test, so four entries
  // need at least 24020 bytes.
  EXPECT_GE(wide.memoryBytes(), 4u * 6005u);
}

// Texts nested as prefixes of one another, built on a thread with a small stack.
TEST_F(KeyIndexTest, DeepPrefixChainsBuildWithoutRecursion) {
  struct Case {
    const char* name;
    std::vector<int> lengths;
  } cases[] = {
      {"a, aa, ... 3000 deep", {}},
      {"every 1000th length to 100000", {}},
      {"two texts sharing 100000 units", {100000, 100001}},
  };
  // Each text is a prefix of the next, which gives the deepest nesting the keys allow. With 256
  // KiB of stack, 3000 nested calls would have about 87 bytes each.
  for (int n = 1; n <= 3000; ++n) cases[0].lengths.push_back(n);
  for (int n = 1000; n <= 100000; n += 1000) cases[1].lengths.push_back(n);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyIndex index(kBlock, 8, KeyIndex::kChainAll);
    std::vector<const char*> keys;
    for (int length : c.lengths) keys.push_back(v.u(std::u16string(length, u'a')));
    for (std::size_t i = 0; i < keys.size(); ++i) tag(index.appendText(keys[i]), i);
    // Starts as true so that the later assertion depends on the thread storing a success.
    bool failed = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // std::thread has no way to set a stack size, hence the pthread calls.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    struct Job {
      KeyIndex* index;
      bool* failed;
    } job{&index, &failed};
    // The lambda must capture nothing to convert to the plain function pointer that pthread_create
    // takes, so index and result travel through the job.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto* j = static_cast<Job*>(p);
                    *j->failed = j->index->buildText();
                    return nullptr;
                  },
                  &job),
              0);
    // The job and what it points to live on this stack, so the thread has to end before the result
    // is read or the loop body is left.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_FALSE(failed);
    for (std::size_t i = 0; i < keys.size(); i += 97) {
      EXPECT_EQ(chain(index, index.findText(keys[i])), std::vector<int>({int(i)}));
    }
    // Steps of 97 can miss the last and longest text: with 3000 keys they stop at 2910, so 2999 is
    // looked up here.
    EXPECT_EQ(chain(index, index.findText(keys.back())), std::vector<int>({int(keys.size() - 1)}));
    // One unit longer than the longest key, with every stored text as its prefix.
    EXPECT_EQ(index.findText(v.u(std::u16string(c.lengths.back() + 1, u'a'))), nullptr);
  }
}

// A node position beyond 24 bits still tells texts apart.
TEST_F(KeyIndexTest, TextsSharingMoreThan16MegabytesOfPrefix) {
  // The texts first differ at byte 2 * (2^23 + 4) = 2^24 + 8. Cut to 24 bits that position would
  // become 8, where both hold 'z', and the two could not be told apart.
  const int units = (1 << 23) + 5;  // 2^24 + 10 bytes
  std::u16string base(units, u'z');
  std::u16string other = base;
  other[units - 1] = u'y';
  KeyIndex index(kBlock, 8, KeyIndex::kForbidDuplicates);
  const char* a = v.u(base);
  const char* b = v.u(other);
  tag(index.appendText(a), 0);
  tag(index.appendText(b), 1);
  ASSERT_FALSE(index.buildText());
  EXPECT_EQ(chain(index, index.findText(a)), std::vector<int>({0}));
  EXPECT_EQ(chain(index, index.findText(b)), std::vector<int>({1}));
  other[units - 1] = u'x';
  EXPECT_EQ(index.findText(v.u(other)), nullptr);
}

// The system hands out a fixed number of blocks, then none.
struct RationedSystem {
  // Static because the system is passed as plain function pointers, which carry no state.
  static inline int blocksLeft = 0;
  static void* map(std::size_t bytes) {
    // The count also falls on refused calls and goes below zero, so once the ration is spent every
    // later request fails until it is set again.
    return blocksLeft-- > 0 ? defaultBigBlockSystem().mapPages(bytes) : nullptr;
  }
  static void sleep(int) {}
};

TEST_F(KeyIndexTest, RunsOutOfMemoryCleanly) {
  // The replacement stays in force beyond this index, so the previous system is kept and put back
  // at the end.
  const BigBlockSystem previous =
      setBigBlockSystem(BigBlockSystem{&RationedSystem::map, &RationedSystem::sleep});
  RationedSystem::blocksLeft = 2;
  {
    // Lives in an inner scope so that it is destroyed before the previous system returns.
    KeyIndex index(4096, 0, KeyIndex::kKeepFirst);
    index.setColumnName(QStringLiteral("id"));
    std::uint32_t appended = 0;
    while (index.appendInt(appended * 7919u) != nullptr) ++appended;
    // An int entry without payload takes 5 bytes and does not span blocks: 4096 / 5 = 819 per
    // block, 1638 in the two that were granted.
    EXPECT_EQ(appended, 2 * (4096 / 5));
    EXPECT_EQ(index.entryCount(), appended);
    // Removes anything logged while the appends ran dry, so that what follows comes from the
    // build.
    LogSink::instance().clear();
    EXPECT_TRUE(index.buildInt());  // no block left for the nodes
    auto entries = log();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, 1);
    EXPECT_EQ(entries.back().text,
              QStringLiteral("Not enough memory to build the key index of column 'id'"));
    // Key 0 was the first one appended, yet a failed build leaves it unreachable.
    EXPECT_EQ(index.findInt(0u), nullptr);
  }
  setBigBlockSystem(previous);
}

TEST_F(KeyIndexTest, ClonesLookUpAtOnce) {
  KeyIndex index(kBlock, 8, KeyIndex::kChainAll);
  // 7919 is prime and shares no factor with 400000, so the 100000 keys are distinct; i * 7919
  // stays below 2^32 and does not wrap.
  for (std::uint32_t i = 0; i < 100000; ++i) tag(index.appendInt(i * 7919u % 400000), i);
  ASSERT_FALSE(index.buildInt());
  std::vector<std::thread> threads;
  // One counter per thread, so the threads share nothing but the finished index, which they only
  // read.
  std::vector<long> found(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t k = 0; k < 400000; ++k) found[t] += index.findInt(k) != nullptr;
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread probes all 400000 values and has to hit exactly the 100000 stored ones.
  for (long f : found) EXPECT_EQ(f, 100000);
}

}  // namespace
}  // namespace kestrilo
