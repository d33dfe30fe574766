/*
 * Checks a layout that copies selected columns of a row into one contiguous record and points
 * column arrays back into it. A layout is first built from all columns, an index list, all but one
 * column or a list of names; then packing writes the 4-byte 'K' values, the 8-byte 'F' values and
 * the encoded texts, in that order. Unpacking copies no values but sets pointers into the record,
 * at places that depend on how the layout was built. The tests compare whole records byte by byte
 * and pointers by their offset.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host/api/MainUI.h"
#include "storage/PackedRowLayout.h"
#include "tests/storage/TestValues.h"

namespace kestrilo {
namespace {

using test::bytes;
using test::describeRow;
using test::Values;

class PackedRowLayoutTest : public testing::Test {
 protected:
  void SetUp() override { LogSink::instance().clear(); }
  // Packs into a buffer with 16 spare bytes, checks the returned end against packedSize and then
  // cuts the spare part off. It uses EXPECT because fatal assertions need a function that returns
  // void.
  std::string packToString(const PackedRowLayout& layout, const OneRow& row) {
    // The fill value 0x77 marks the tail, so a write past the computed size shows up as a changed
    // byte.
    std::string out(layout.packedSize(row) + 16, '\x77');
    char* end = layout.pack(row, out.data());
    EXPECT_EQ(end - out.data(), layout.packedSize(row));
    EXPECT_EQ(out.substr(end - out.data()), std::string(16, '\x77')) << "wrote past packedSize";
    out.resize(end - out.data());
    return out;
  }
  // Owns the encoded values behind the rows for the length of a test.
  Values v;
};

TEST_F(PackedRowLayoutTest, GroupsComeKFUWhateverTheColumnOrder) {
  OneRow row;
  describeRow(&row, "UKFK");
  const char* text = v.u("hi");
  row.setCol(0, text);
  row.setCol(1, v.k(0x04030201));
  row.setCol(2, v.f(1.5));
  row.setCol(3, v.k(0x08070605));
  PackedRowLayout layout;
  layout.initAll(row);
  // Two 'K' of 4 bytes and one 'F' of 8; the text is not part of the fixed size. "hi" adds 1
  // prefix byte and 4 bytes of text, so the record has 21.
  EXPECT_EQ(layout.fixedSize(), 16);
  EXPECT_EQ(layout.columnCount(), 4);
  std::string expected =
      bytes(row.colPtr(1), 4) + bytes(row.colPtr(3), 4) + bytes(row.colPtr(2), 8) + bytes(text, 5);
  EXPECT_EQ(packToString(layout, row), expected);
}

TEST_F(PackedRowLayoutTest, EmptySelectionPacksNothing) {
  OneRow row;
  describeRow(&row, "KU");
  PackedRowLayout layout;
  layout.initFromIndexes(row, {});
  EXPECT_EQ(layout.fixedSize(), 0);
  EXPECT_EQ(layout.packedSize(row), 0);
  char buffer[4] = {};
  // With nothing to write, pack returns the pointer it was given, and unpack does the same without
  // touching the column array.
  EXPECT_EQ(layout.pack(row, buffer), buffer);
  char* cols[2] = {nullptr, nullptr};
  EXPECT_EQ(layout.unpack(cols, buffer), buffer);
  EXPECT_EQ(cols[0], nullptr);

  // A layout that was never built has to act like an empty selection.
  PackedRowLayout fresh;  // never built
  EXPECT_EQ(fresh.columnCount(), 0);
  EXPECT_EQ(fresh.pack(row, buffer), buffer);
}

TEST_F(PackedRowLayoutTest, IndexListOrderIsPackingOrderAndUnpackFillsSources) {
  OneRow row;
  describeRow(&row, "KKKKKKU");
  row.setCol(2, v.k(22));
  row.setCol(5, v.k(55));
  row.setCol(6, v.u("x"));
  PackedRowLayout layout;
  // The 'K' group keeps the list order 5, 2, 5 at offsets 0, 4 and 8, and the text of column 6
  // follows at 12 although it is listed second.
  layout.initFromIndexes(row, {5, 6, 2, 5});  // a column listed twice is packed twice
  std::string record = packToString(layout, row);
  EXPECT_EQ(record, bytes(v.k(55), 4) + bytes(v.k(22), 4) + bytes(v.k(55), 4) + "\x82x" +
                        std::string(1, '\0'));
  // Sized by the row and not by the selection, because a layout made from indexes unpacks to the
  // source column numbers.
  char* cols[7] = {};
  EXPECT_EQ(layout.unpack(cols, record.data()), record.data() + record.size());
  EXPECT_EQ(cols[5], record.data() + 8);  // the later copy wins
  EXPECT_EQ(cols[2], record.data() + 4);
  EXPECT_EQ(cols[6], record.data() + 12);
  // Columns outside the selection keep what the array held.
  EXPECT_EQ(cols[0], nullptr);
}

// Here unpacking goes by rank among the kept columns. With column 2 left out, source 3 lands in
// place 2 and source 4 in place 3. An index that matches no column, such as 9 or -1, leaves
// nothing out.
TEST_F(PackedRowLayoutTest, AllButClosesTheGap) {
  OneRow row;
  describeRow(&row, "UKFKU");
  for (int i = 0; i < 5; ++i) {
    if (row.getMetaType(i) == 'K') row.setCol(i, v.k(100 + i));
    if (row.getMetaType(i) == 'F') row.setCol(i, v.f(i));
    if (row.getMetaType(i) == 'U') row.setCol(i, v.u(std::u16string(i + 1, u'a' + i)));
  }
  struct {
    int leftOut;
    std::vector<int> kept;
  } cases[] = {{2, {0, 1, 3, 4}},
               {0, {1, 2, 3, 4}},
               {4, {0, 1, 2, 3}},
               {9, {0, 1, 2, 3, 4}},
               {-1, {0, 1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftOut);
    PackedRowLayout layout;
    // Starts with more entries than the row has columns, to show that the old content is replaced
    // and not appended to.
    QVector<int> kept = {42, 42, 42, 42, 42, 42, 42};
    layout.initAllBut(row, c.leftOut, &kept);
    EXPECT_EQ(std::vector<int>(kept.begin(), kept.end()), c.kept);
    std::string record = packToString(layout, row);
    // One place more than needed, which has to stay null; otherwise the gap was not closed or a
    // pointer went too far.
    std::vector<char*> cols(c.kept.size() + 1, nullptr);
    layout.unpack(cols.data(), record.data());
    for (std::size_t rank = 0; rank < c.kept.size(); ++rank) {
      int source = c.kept[rank];
      int length = encodedLength(row.getMetaType(source), row.colPtr(source));
      ASSERT_NE(cols[rank], nullptr);
      EXPECT_EQ(bytes(cols[rank], length), bytes(row.colPtr(source), length)) << rank;
    }
    EXPECT_EQ(cols[c.kept.size()], nullptr);
  }
}

TEST_F(PackedRowLayoutTest, FromNamesFillsNamePlacesOrFailsWithTheMessage) {
  OneRow row;
  describeRow(&row, "FKU");
  row.setCol(0, v.f(2.5));
  row.setCol(1, v.k(9));
  row.setCol(2, v.u("z"));
  PackedRowLayout layout;
  QVector<int> indexes;
  // The record still follows the groups: c1 at 0, c0 at 4, c2 at 12. The names decide the places
  // when unpacking, and the indexes come back in the order of the names.
  ASSERT_FALSE(layout.initFromNames(row, {"c2", "c0", "c1"}, &indexes));
  EXPECT_EQ(indexes, QVector<int>({2, 0, 1}));
  std::string record = packToString(layout, row);
  EXPECT_EQ(record, bytes(v.k(9), 4) + bytes(v.f(2.5), 8) + bytes(row.colPtr(2), 3));
  char* cols[3] = {};
  layout.unpack(cols, record.data());
  EXPECT_EQ(cols[0], record.data() + 12);  // c2 is named first
  EXPECT_EQ(cols[1], record.data() + 4);
  EXPECT_EQ(cols[2], record.data());
  EXPECT_TRUE(LogSink::instance().entries().empty());

  // One unknown name is enough to fail, even after a name that was found, and it is logged once as
  // an error.
  EXPECT_TRUE(layout.initFromNames(row, {"c0", "nope"}));
  auto log = LogSink::instance().entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, 1);
  EXPECT_EQ(log[0].text, QStringLiteral("cannot find column 'nope'"));
}

// The prefix holds the length plus one in 7-bit groups, with the high bit on its last byte: 80 is
// null, 81 empty and 82 one unit. A null with a longer prefix shrinks to the single byte 80, while
// a text that is not null keeps its prefix as it was, so 02 80 41 00 is copied unchanged.
TEST_F(PackedRowLayoutTest, TextLengthsAndNulls) {
  struct {
    const char* name;
    // Values with zero bytes inside are built with an explicit length, as a plain literal would
    // end at the first zero.
    std::string value;
    std::string packed;
  } cases[] = {
      {"null", "\x80", "\x80"},
      {"empty", "\x81", "\x81"},
      {"null with a two-byte prefix", std::string("\x00\x80", 2), "\x80"},
      {"one unit", std::string("\x82\x41\x00", 3), std::string("\x82\x41\x00", 3)},
      {"two-byte prefix", std::string("\x02\x80\x41\x00", 4), std::string("\x02\x80\x41\x00", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneRow row;
    describeRow(&row, "KU");
    row.setCol(0, v.k(1));
    row.setCol(1, c.value.data());
    PackedRowLayout layout;
    layout.initAll(row);
    EXPECT_EQ(layout.packedSize(row), static_cast<int>(4 + c.packed.size()));
    // The first 4 bytes belong to the 'K' column.
    EXPECT_EQ(packToString(layout, row).substr(4), c.packed);
  }
}

TEST_F(PackedRowLayoutTest, RebindAndCollectPointIntoTheRecord) {
  OneRow row;
  describeRow(&row, "KUFKUF");
  row.setCol(0, v.k(1));
  row.setCol(1, v.u("one"));
  row.setCol(2, v.f(2.0));
  row.setCol(3, v.k(3));
  row.setCol(4, v.u("four"));
  row.setCol(5, v.f(5.0));
  PackedRowLayout layout;
  layout.initAll(row);
  std::string record(layout.packedSize(row), '\0');
  char* cols[6] = {};
  layout.packAndRebind(row, cols, record.data());
  // 'K' values at 0 and 4, 'F' at 8 and 16, texts from 24. "one" takes 1 + 6 = 7 bytes, so "four"
  // starts at 31.
  const int at[6] = {0, 24, 8, 4, 24 + 7, 16};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cols[i], record.data() + at[i]) << i;

  // Rebinding into the row's own array reads every value before replacing it.
  layout.packAndRebind(row, row.getAllColForWrite(), record.data());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(row.colPtr(i), record.data() + at[i]) << i;

  char* slots[6] = {};
  // The row now points into the first record, so the next packing needs a buffer of its own and
  // must give the same bytes.
  std::string second(record.size(), '\0');
  layout.packAndCollect(row, slots, second.data());
  EXPECT_EQ(second, record);
  // Each group from its last packed value to its first.
  const int collected[6] = {4, 0, 16, 8, 31, 24};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(slots[i], second.data() + collected[i]) << i;
}

TEST_F(PackedRowLayoutTest, CopyLayoutIsDeep) {
  OneRow row;
  describeRow(&row, "UKF");
  row.setCol(0, v.u("abc"));
  row.setCol(1, v.k(7));
  row.setCol(2, v.f(-0.0));
  PackedRowLayout copy;
  std::string expected;
  {
    PackedRowLayout master;
    QVector<int> kept;
    master.initAllBut(row, 1, &kept);
    expected = packToString(master, row);
    // Gives the target a different layout of three columns first, so that leftovers would show in
    // the count or the fixed size.
    copy.initAll(row);  // replaced by the copy
    copy.copyLayout(master);
    // The source is emptied and then destroyed before the copy is used; a copy that shared its
    // storage would break here.
    master.release();
    EXPECT_EQ(master.columnCount(), 0);
  }
  EXPECT_EQ(copy.columnCount(), 2);
  EXPECT_EQ(copy.fixedSize(), 8);
  EXPECT_EQ(packToString(copy, row), expected);
  char* cols[2] = {};
  copy.unpack(cols, expected.data());
  EXPECT_EQ(cols[0], expected.data() + 8);  // rank 0 is the text column
  EXPECT_EQ(cols[1], expected.data());
}

// A plain packer: the selected values in 'K', 'F', 'U' order, concatenated.
TEST_F(PackedRowLayoutTest, MatchesAPlainPackerOnGeneratedRows) {
  // A fixed seed repeats the same number sequence on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(2024);
  // 'X' stands for a type that is neither 'K' nor 'F'; such columns have to be packed as texts.
  const char metas[] = {'K', 'F', 'U', 'X'};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const int columns = rng() % 9;
    std::string types;
    for (int i = 0; i < columns; ++i) types.push_back(metas[rng() % 4]);
    OneRow row;
    describeRow(&row, types);
    for (int i = 0; i < columns; ++i) {
      if (types[i] == 'K') {
        row.setCol(i, v.k(rng()));
      } else if (types[i] == 'F') {
        // Random bits can form NaNs, which is why values are compared as bytes and not as doubles.
        row.setCol(i, v.fBits((std::uint64_t{rng()} << 32) | rng()));
      } else if (rng() % 5 == 0) {
        row.setCol(i, v.nullU());
      } else {
        std::u16string text(rng() % 80, u'\0');
        for (char16_t& c : text) c = static_cast<char16_t>(rng());
        row.setCol(i, v.u(text));
      }
    }
    QVector<int> selection;
    // Up to 11 picks from at most 8 columns, so repeats are common. A row without columns gets an
    // empty selection, which also avoids a remainder by zero.
    for (int i = 0, n = columns ? rng() % 12 : 0; i < n; ++i) selection.push_back(rng() % columns);

    std::string expected;
    // One pass over the selection per group gives the expected order: by group first, then by
    // place in the list.
    for (char group : {'K', 'F', 'U'}) {
      for (int c : selection) {
        char t = types[c] == 'K' || types[c] == 'F' ? types[c] : 'U';
        if (t == group) expected += bytes(row.colPtr(c), encodedLength(t, row.colPtr(c)));
      }
    }
    PackedRowLayout layout;
    layout.initFromIndexes(row, selection);
    std::string record = packToString(layout, row);
    ASSERT_EQ(record, expected);
    std::vector<char*> cols(columns, nullptr);
    EXPECT_EQ(layout.unpack(cols.data(), record.data()), record.data() + record.size());
    // A column picked twice has two equal copies in the record, so this check holds whichever one
    // the pointer refers to.
    for (int c : selection) {
      ASSERT_NE(cols[c], nullptr);
      int length = encodedLength(types[c], row.colPtr(c));
      EXPECT_EQ(bytes(cols[c], length), bytes(row.colPtr(c), length));
    }
  }
}

}  // namespace
}  // namespace kestrilo
