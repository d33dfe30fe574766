// Blocks of rows: values copied back to back, and spill records that rebuild the pointers
// wherever they are read back.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "host/api/RowBuffer.h"
#include "host/run/RowBlock.h"
#include "host/run/SpillFile.h"

namespace {

// Builds small blocks of K, F and U rows and checks that their values survive being copied,
// referenced, spilled and read back. sampleBlock fills a block from arena memory, and texts turns
// each row into one string, so two blocks can be compared by value wherever their pointers lead.
// Most tests take those strings first, then release the arena or the source blocks, then compare
// again, so a pointer left into released memory can show up as a difference. The last two tests
// cover records that must be rejected and rows without columns.
std::shared_ptr<const RowMeta> kfuMeta() {
  auto meta = std::make_shared<RowMeta>();
  meta->names = {"k", "f", "u"};
  meta->metas = {MetaInfo('K', -1), MetaInfo('F', -1), MetaInfo('U', -1)};
  return meta;
}

// Rows of a K, an F and a U column; texts of many lengths (prefixes of 1 to 3 bytes) and
// the nulls of every meta-type.
std::unique_ptr<RowBlock> sampleBlock(int rows, RowBuffer* arena) {
  // Rows 3, 4 and 5 hold the null K, F and U in turn, so a block needs at least six rows to
  // contain all three. Text length is r * 37 % 20000: row 0 has an empty text, row 39 one of 1443
  // characters.
  auto meta = kfuMeta();
  auto block = std::make_unique<RowBlock>(1 << 20, 3, meta);
  OneRow row(meta.get());
  row.setNumberOfColumns(3);
  for (int r = 0; r < rows; ++r) {
    char* k = arena->alloc(4);
    char* f = arena->alloc(8);
    kestrilo::writeK(k, r == 3 ? kestrilo::kNullK : static_cast<std::uint32_t>(r * 7));
    kestrilo::writeF(f, r == 4 ? kestrilo::nullF() : r / 3.0);
    row.setCol(0, k);
    row.setCol(1, f);
    if (r == 5)
      row.setNull(2);
    else
      row.setColAsString(2, QString(r * 37 % 20000, QChar('a' + r % 26)), arena);
    int lengths[3];
    std::size_t bytes = 0;
    // Each field's length is stored and summed in the same statement; appendRow takes both the
    // separate lengths and their total.
    for (int i = 0; i < 3; ++i) bytes += lengths[i] = row.totalLengthField(i);
    EXPECT_TRUE(block->fits(bytes));
    block->appendRow(row.columns(), lengths, bytes);
  }
  return block;
}

// The "<null>" suffix keeps a null text apart from an empty one: without it, the U of row 5 (null)
// and of row 0 (empty) could read the same.
QStringList texts(RowBlock& block, const RowMeta* meta) {
  QStringList out;
  OneRow row(meta);
  for (int r = 0; r < block.rowCount(); ++r) {
    row.bindColumns(block.row(r), block.columnCount());
    out << row.col(0) + "|" + row.col(1) + "|" + row.col(2) + (row.isNull(2) ? "<null>" : "");
  }
  return out;
}

TEST(RunnerBlockTest, RowsAreCopiedAndPointIntoTheBlock) {
  RowBuffer arena;
  auto block = sampleBlock(40, &arena);
  QStringList before = texts(*block, block->meta().get());
  arena.deepReset(0);  // the sources are gone: the block holds its own copies
  EXPECT_EQ(texts(*block, block->meta().get()), before);
  EXPECT_EQ(block->rowCount(), 40);
  EXPECT_TRUE(before[3].startsWith("|"));  // K null reads as no text
}

TEST(RunnerBlockTest, SpillRecordsRoundTripThroughAFile) {
  QTemporaryDir dir;
  RowBuffer arena;
  auto first = sampleBlock(40, &arena);
  auto second = sampleBlock(7, &arena);
  SpillFile::Place a, b;
  std::shared_ptr<RowBlock> back;
  {
    SpillFile file(dir.filePath("edge.spill"));
    ASSERT_TRUE(file.append(*first, &a).isOk());
    ASSERT_TRUE(file.append(*second, &b).isOk());
    // The second record is read before the first, so each Place has to locate its own record
    // whatever the order of appending.
    ASSERT_TRUE(file.read(b, second->meta(), &back).isOk());
    EXPECT_EQ(texts(*back, back->meta().get()), texts(*second, second->meta().get()));
    ASSERT_TRUE(file.read(a, first->meta(), &back).isOk());
    EXPECT_EQ(texts(*back, back->meta().get()), texts(*first, first->meta().get()));
  }
  EXPECT_FALSE(QFile::exists(dir.filePath("edge.spill")));  // removed with its owner
}

// A view holds only pointers into the blocks it keeps alive; its spill record carries the
// values themselves, so it reads back as a plain block of the same rows, after its bases are
// gone.
TEST(RunnerBlockTest, ViewsKeepTheirBasesAndSpillTheirOwnRows) {
  QTemporaryDir dir;
  RowBuffer arena;
  std::shared_ptr<RowBlock> first = sampleBlock(40, &arena);
  std::shared_ptr<RowBlock> second = sampleBlock(9, &arena);
  auto view = RowBlock::view(3, 4, kfuMeta());
  // The view shares ownership of both blocks from here on, which is what keeps its row pointers
  // valid once the test drops its own references.
  view->addBase(first);
  view->addBase(second);
  QStringList expected;
  const QStringList firstTexts = texts(*first, first->meta().get());
  const QStringList secondTexts = texts(*second, second->meta().get());
  // Out of order on purpose: the last row, the empty text and all three null rows are among those
  // picked.
  for (int r : {39, 0, 5, 3, 17, 4}) {
    view->appendPointers(first->row(r));
    expected << firstTexts[r];
  }
  for (int r : {8, 1}) {
    view->appendPointers(second->row(r));
    expected << secondTexts[r];
  }
  EXPECT_FALSE(view->contiguous());
  EXPECT_TRUE(first->contiguous());
  // After these resets only the view still holds the two blocks, so the texts read below depend on
  // its bases.
  first.reset();
  second.reset();
  arena.deepReset(0);
  ASSERT_EQ(view->rowCount(), 8);
  EXPECT_EQ(texts(*view, view->meta().get()), expected);

  SpillFile::Place place;
  std::shared_ptr<RowBlock> back;
  SpillFile file(dir.filePath("edge.spill"));
  ASSERT_TRUE(file.append(*view, &place).isOk());
  ASSERT_TRUE(file.read(place, view->meta(), &back).isOk());
  EXPECT_TRUE(back->contiguous());
  EXPECT_EQ(texts(*back, back->meta().get()), expected);
}

// Rows with columns appended point into the block they came from for the others, keep it
// alive, and spill as plain rows of every column.
TEST(RunnerBlockTest, AppendedColumnsPointIntoTheirBaseAndSpillWhole) {
  QTemporaryDir dir;
  RowBuffer arena;
  std::shared_ptr<RowBlock> base = sampleBlock(30, &arena);
  // A copy is extended, so the base block keeps its own three-column description.
  auto meta = std::make_shared<RowMeta>(*base->meta());
  meta->names.push_back("sum");
  meta->names.push_back("note");
  meta->metas.push_back(MetaInfo('F', -1));
  meta->metas.push_back(MetaInfo('U', -1));
  // Rows 10..29 of the base, each with a double and a text of its own.
  const int first = 10, rows = 20;
  // Added values lie back to back, row after row: 8 bytes of F, then the encoded text. No offsets
  // are passed along, only the column types and the total size. Row 0 has an empty note, row 19
  // one of 133 characters.
  std::vector<char> added;
  const QStringList baseTexts = texts(*base, base->meta().get());
  for (int r = 0; r < rows; ++r) {
    char f[8];
    kestrilo::writeF(f, r == 4 ? kestrilo::nullF() : r * 1.5);
    added.insert(added.end(), f, f + 8);
    const std::u16string note(static_cast<std::size_t>(r * 7), u'n');
    std::string u(static_cast<std::size_t>(kestrilo::encodedTextSize(int(note.size()))), '\0');
    kestrilo::writeText(u.data(), note.data(), static_cast<int>(note.size()));
    added.insert(added.end(), u.begin(), u.end());
  }
  auto data = std::make_unique<char[]>(added.size());
  std::memcpy(data.get(), added.data(), added.size());
  const char addedTypes[] = {'F', 'U'};
  // Takes 20 consecutive rows starting at base row 10, so the last one is row 29, the end of the
  // base. The 3 base columns and 2 added ones make the 5 checked below.
  auto block = RowBlock::withAppended(base->row(first), rows, 3, base, std::move(data),
                                      added.size(), addedTypes, 2, meta);
  base.reset();
  arena.deepReset(0);
  ASSERT_EQ(block->rowCount(), rows);
  ASSERT_EQ(block->columnCount(), 5);
  EXPECT_FALSE(block->contiguous());
  OneRow row(meta.get());
  for (int r = 0; r < rows; ++r) {
    row.bindColumns(block->row(r), 5);
    const QString whole =
        row.col(0) + "|" + row.col(1) + "|" + row.col(2) + (row.isNull(2) ? "<null>" : "");
    // Block row r shows base row 10 + r. The base's own nulls are in rows 3 to 5, outside this
    // range, so the only null expected here is the added F of row 4.
    EXPECT_EQ(whole, baseTexts[first + r]);
    EXPECT_EQ(row.isNull(3), r == 4);
    if (r != 4) {
      // Exact comparison is fine: multiples of 1.5 this small have exact double values, and the
      // bytes are only copied.
      EXPECT_EQ(kestrilo::readF(row.colPtr(3)), r * 1.5);
    }
    EXPECT_EQ(row.col(4), QString(r * 7, QChar('n')));
  }
  std::vector<char> record;
  block->appendRecord(&record);
  std::shared_ptr<RowBlock> back = RowBlock::fromRecord(record.data(), record.size(), meta);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->rowCount(), rows);
  OneRow again(meta.get());
  for (int r = 0; r < rows; ++r) {
    row.bindColumns(block->row(r), 5);
    again.bindColumns(back->row(r), 5);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(again.col(c), row.col(c)) << r << " " << c;
  }
}

TEST(RunnerBlockTest, DamagedRecordsAreRefused) {
  RowBuffer arena;
  auto block = sampleBlock(5, &arena);
  std::vector<char> record;
  block->appendRecord(&record);
  // The intact record must be accepted first; otherwise the null results below would not prove
  // that the damage caused them.
  ASSERT_NE(RowBlock::fromRecord(record.data(), record.size(), block->meta()), nullptr);
  // Each case edits a fresh copy of the intact record: one byte cut off the end, one byte less
  // than a header, a first byte of 9 in a record of five rows, and a changed byte near the end.
  struct Case {
    const char* name;
    std::function<void(std::vector<char>*)> damage;
  } cases[] = {
      {"truncated", [](std::vector<char>* r) { r->resize(r->size() - 1); }},
      {"header only", [](std::vector<char>* r) { r->resize(RowBlock::kHeaderBytes - 1); }},
      {"row count", [](std::vector<char>* r) { (*r)[0] = 9; }},
      {"offset out of the data", [](std::vector<char>* r) { (*r)[r->size() - 2] = 0x7f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> damaged = record;
    c.damage(&damaged);
    EXPECT_EQ(RowBlock::fromRecord(damaged.data(), damaged.size(), block->meta()), nullptr);
  }
}

TEST(RunnerBlockTest, ZeroColumnRowsAreCountedAndBounded) {
  auto block = std::make_unique<RowBlock>(64, 0, std::make_shared<RowMeta>());
  int n = 0;
  // Rows without columns use no bytes, so the block's 64 bytes never fill up; the loop ends only
  // because fits also enforces the row limit.
  while (block->fits(0)) {
    block->appendRow(nullptr, nullptr, 0);
    ++n;
  }
  EXPECT_EQ(n, RowBlock::kMaxRows);
  std::vector<char> record;
  block->appendRecord(&record);
  // With no values to count, the number of rows has to come from the record itself.
  auto back = RowBlock::fromRecord(record.data(), record.size(), block->meta());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->rowCount(), RowBlock::kMaxRows);
}

}  // namespace
