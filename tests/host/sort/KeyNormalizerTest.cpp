// The pieces of the sort: normalized keys order as the model compares, both radix sorts order
// entries as std::sort does, the loser tree merges stably, raw rows are walked right.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/sort/EntrySort.h"
#include "host/sort/KeyNormalizer.h"
#include "host/sort/LoserTree.h"
#include "host/sort/RawRowLayout.h"
#include "tests/harness/TableText.h"
#include "tests/host/sort/SortModel.h"

using namespace kestrilo::sort;
using sort_test::ModelKey;

namespace {

// Takes a field as it is written in a table text: splitRow settles the quoting, then encodeField
// produces the bytes for the type. The field has to be one well-formed cell, as only the first one
// split off is used.
std::string encoded(char type, const QString& field) {
  QStringList fields;
  std::vector<bool> quoted;
  QString error;
  EXPECT_TRUE(harness::splitRow(field, &fields, &quoted, &error)) << field.toStdString();
  std::string out;
  EXPECT_TRUE(harness::encodeField(type, fields[0], quoted[0], &out, &error))
      << error.toStdString();
  return out;
}

// Values of one meta-type: every special case and random ones, encoded.
std::vector<std::string> valuesOf(char type, std::mt19937& rng) {
  std::vector<std::string> values;
  for (const QString& f : sort_test::specialFields(type)) values.push_back(encoded(type, f));
  // Values are later compared in pairs, so the work grows with the square of their number: these
  // 60 alone make 3600 pairs for each order.
  for (int i = 0; i < 60; ++i) values.push_back(encoded(type, sort_test::randomField(type, rng)));
  // The two-byte null carries seven zero bits and then 0x80 as its last byte, so it stores 0 just
  // as the single byte does. Its length is passed to std::string because the leading zero byte
  // would end a C string.
  if (type == 'U') {
    // A null written with a longer prefix than its one byte.
    values.push_back(std::string("\x00\x80", 2));
    // Texts sharing a prefix longer than the key bytes keep.
    for (const char* t : {"abcdefgh", "abcdefghZ", "abcdefgh\xc3\xa9", "abcdefghij", "abcdefghi"})
      values.push_back(encoded('U', QString::fromUtf8(t)));
  }
  return values;
}

// Comparison functions may return any number of the right sign, so results are reduced to -1, 0 or
// 1 before they are matched.
int sign(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Calls check(model key, a, b) for every pair of values of every meta-type and order.
template <class Check>
void forEveryPairInEveryOrder(unsigned seed, Check check) {
  std::mt19937 rng(seed);
  for (char type : {'K', 'F', 'U'}) {
    const std::vector<std::string> values = valuesOf(type, rng);
    for (char order : {'0', '9', 'A', 'Z', 'I', 'D'}) {
      // Some pairs of type and order are no valid sort and are passed over before a check can
      // build keys from them.
      if (!isSupportedSort(type, order)) continue;
      SCOPED_TRACE(std::string(1, type) + " " + order);
      // The full square of pairs is walked, so (a, b), (b, a) and a value against itself all come
      // up.
      for (const std::string& a : values)
        for (const std::string& b : values) check(ModelKey{0, type, order}, a, b);
    }
  }
}

TEST(KeyNormalizerTest, EntriesOrderAsTheModelComparesForEveryOrder) {
  forEveryPairInEveryOrder(42, [](const ModelKey& k, const std::string& a, const std::string& b) {
    const KeyNormalizer keys({SortKeyColumn{0, k.type, k.order}});
    std::uint64_t x[KeyNormalizer::kMaxWords];
    std::uint64_t y[KeyNormalizer::kMaxWords];
    // A row is an array of pointers to its encoded values, here with a single column. The strings
    // own the bytes and have to stay alive during the calls.
    const char* va[1] = {a.data()};
    const char* vb[1] = {b.data()};
    keys.encode(va, 0, x);
    keys.encode(vb, 0, y);
    int c = keys.compareKeys(x, y);
    // Equal keys do not prove equal values, because a key keeps only a limited part of a text. The
    // tail decides such ties and must not be asked when the keys already differ.
    if (c == 0) c = keys.compareTail(va, vb);
    ASSERT_EQ(sign(c), sign(sort_test::modelCompare(k, a.data(), b.data())))
        << harness::formatValue(k.type, a.data()).toStdString() << " vs "
        << harness::formatValue(k.type, b.data()).toStdString();
  });
}

TEST(KeyNormalizerTest, TheModelIsTheDeclaredComparisonWhereThatIsAnOrder) {
  // Picks out the NaNs whose bits are neither of the two named patterns; d != d holds for a NaN
  // only. Pairs with such a value are skipped, so this test says nothing about where they sort.
  auto otherNaN = [](char type, const std::string& v) {
    if (type != 'F') return false;
    const double d = kestrilo::readF(v.data());
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    return d != d && bits != kestrilo::kNullFBits && bits != kestrilo::kDefaultNaNBits;
  };
  // With the test above, this ties the normalized keys to compareInSortOrder by way of the model.
  forEveryPairInEveryOrder(43, [&](const ModelKey& k, const std::string& a, const std::string& b) {
    if (otherNaN(k.type, a) || otherNaN(k.type, b)) return;
    ASSERT_EQ(sign(sort_test::modelCompare(k, a.data(), b.data())),
              sign(compareInSortOrder(k.type, k.order, a.data(), b.data())));
  });
}

TEST(KeyNormalizerTest, KeysBeyondTheKeyBytesAndAfterATextAreTheTail) {
  // In the fifth case the last K adds nothing to the 21 bytes because it follows a text. In the
  // last case six equal columns fill 60 bytes, ten each, and the seventh is left to the tail.
  struct Case {
    std::vector<SortKeyColumn> keys;
    int keyBytes;
    bool tail;
  } cases[] = {
      {{{0, 'K', '0'}}, 4, false},
      {{{0, 'F', 'D'}, {1, 'K', 'A'}}, 18, false},
      {{{0, 'U', '0'}}, 8, false},
      {{{0, 'U', 'A'}}, 17, true},
      {{{0, 'K', 'I'}, {1, 'U', 'Z'}, {2, 'K', '0'}}, 21, true},
      {{{0, 'K', 'A'},
        {1, 'K', 'A'},
        {2, 'K', 'A'},
        {3, 'K', 'A'},
        {4, 'K', 'A'},
        {5, 'K', 'A'},
        {6, 'K', '0'}},
       60,
       true},
  };
  for (const Case& c : cases) {
    const KeyNormalizer keys(c.keys);
    EXPECT_EQ(keys.keyBytes(), c.keyBytes);
    EXPECT_EQ(keys.hasTail(), c.tail);
    // Four more bytes follow the key, and the sum is rounded up to words of eight: 4 key bytes
    // give 15 / 8 = 1 word, 18 give 29 / 8 = 3, and 60 give 71 / 8 = 8.
    EXPECT_EQ(keys.entryWords(), (c.keyBytes + 4 + 7) / 8);
  }
}

TEST(KeyNormalizerTest, RadixSortsOrderEntriesAsStdSortDoes) {
  std::mt19937_64 rng(7);
  for (int words = 1; words <= KeyNormalizer::kMaxWords; ++words)
    for (std::size_t count : {0u, 1u, 2u, 47u, 48u, 1000u, 20000u}) {
      SCOPED_TRACE(std::to_string(words) + " words, " + std::to_string(count));
      // The key takes all but the low four bytes of the last word, so three words have 20 key
      // bytes.
      const int keyBytes = 8 * words - 4;
      std::vector<std::uint64_t> entries(count * words);
      for (std::size_t i = 0; i < count; ++i) {
        for (int w = 0; w < words; ++w) {
          // Few distinct values, shared high bytes: long runs of equal bytes to skip.
          std::uint64_t v = rng() % 5;
          // In odd words the constant already has 0x03 in the byte that receives v, so v from 0 to
          // 4 leaves only 0x03 or 0x07 there.
          entries[i * words + w] = (w % 2 ? 0x0102030400000000ull : 0) | (v << 40) | (rng() & 3);
        }
        std::uint64_t& last = entries[i * words + words - 1];
        // The position replaces the low half of the last word and makes every entry distinct. The
        // vectors below can therefore match only if entries with equal keys also come out in the
        // same order.
        last = (last & ~0xFFFFFFFFull) | static_cast<std::uint32_t>(i);
      }
      std::vector<std::uint64_t> expected = entries;
      sortEntriesByComparison(expected.data(), count, words);
      std::vector<std::uint64_t> inPlace = entries;
      // A null scratch pointer makes the sort work within the array alone. The second run gets a
      // scratch buffer as large as the entries, and its result still has to end up in withScratch.
      sortEntries(inPlace.data(), count, words, keyBytes, nullptr);
      EXPECT_EQ(inPlace, expected);
      std::vector<std::uint64_t> withScratch = entries;
      std::vector<std::uint64_t> scratch(entries.size());
      sortEntries(withScratch.data(), count, words, keyBytes, scratch.data());
      EXPECT_EQ(withScratch, expected);
    }
}

TEST(KeyNormalizerTest, LoserTreeMergesStablyWhateverTheNumberOfSources) {
  std::mt19937 rng(3);
  // The range covers powers of two as well as the numbers between them, and also a single source
  // with no rival.
  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    // Sorted sources of (value, source) with many equal values across sources.
    std::vector<std::vector<int>> sources(static_cast<std::size_t>(k));
    for (auto& s : sources) {
      // n is drawn once for each source and lies between 0 and 49, so a source can be empty and
      // done from the start.
      for (unsigned i = 0, n = rng() % 50; i < n; ++i) s.push_back(static_cast<int>(rng() % 10));
      std::sort(s.begin(), s.end());
    }
    std::vector<std::size_t> next(static_cast<std::size_t>(k), 0);
    auto done = [&](int s) { return next[s] >= sources[s].size(); };
    // A source that is done loses to any that still has values, so a winner that is done means
    // that all are, which ends the merge loop. Equal values go to the lower source number, and
    // this makes the merge stable.
    auto before = [&](int a, int b) {
      if (done(a)) return false;
      if (done(b)) return true;
      const int x = sources[a][next[a]];
      const int y = sources[b][next[b]];
      return x != y ? x < y : a < b;
    };
    LoserTree<decltype(before)> tree(before);
    tree.reset(k);
    std::vector<std::pair<int, int>> merged;
    for (int w = tree.winner(); !done(w); w = tree.winner()) {
      merged.emplace_back(sources[w][next[w]], w);
      // before looks at next by reference, so the winner has to move on first; replay then
      // compares its new front value with the others.
      ++next[w];
      tree.replay();
    }
    std::vector<std::pair<int, int>> expected;
    for (int s = 0; s < k; ++s)
      for (int v : sources[s]) expected.emplace_back(v, s);
    // Pairs order by value and then by source, which is the same rule that before applies.
    std::stable_sort(expected.begin(), expected.end());
    EXPECT_EQ(merged, expected);
  }
}

TEST(KeyNormalizerTest, RawRowLayoutFindsEveryValue) {
  const std::string k = encoded('K', "7");
  const std::string f = encoded('F', "1.5");
  const std::string u1 = encoded('U', "héllo");
  const std::string u2 = encoded('U', "\\N");
  const std::string longText = encoded('U', QString(300, 'x'));  // a two-byte prefix
  struct Case {
    std::vector<char> types;
    std::vector<std::string> values;
  } cases[] = {
      {{'K', 'F'}, {k, f}},
      {{'U', 'K', 'U'}, {u1, k, u2}},
      {{'K', 'F', 'U', 'U', 'F'}, {k, f, longText, u1, f}},
  };
  for (const Case& c : cases) {
    std::string row;
    // Values stand end to end without padding, so the size of the row before each append is the
    // offset of that value.
    std::vector<std::size_t> at;
    for (const std::string& v : c.values) {
      at.push_back(row.size());
      row += v;
    }
    // The layout knows only the types. In U, K, U the place of the second column depends on the
    // length of the first text, which has to be read from its prefix in each row.
    const RawRowLayout layout(c.types);
    std::vector<const char*> columns(c.types.size());
    EXPECT_EQ(layout.columns(row.data(), columns.data()), row.size());
    EXPECT_EQ(layout.rowLength(row.data()), row.size());
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(columns[i], row.data() + at[i]);
      // Finding a single column on its own must lead to the same address as the walk over all of
      // them.
      EXPECT_EQ(layout.column(row.data(), static_cast<int>(i)), row.data() + at[i]);
    }
  }
}

}  // namespace
