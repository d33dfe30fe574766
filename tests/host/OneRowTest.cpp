/*
 * Tests OneRow, a row that holds pointers to encoded values and refers to a RowMeta with the
 * names, types and sort order of its columns. The first group checks that rows can share a
 * description yet change it only in a private copy. The second reads and writes values of types K,
 * F and U, with null kept apart from empty text and from ordinary NaN. The last stores a row in a
 * byte buffer and restores it, including from cut and damaged buffers. Values live in a RowBuffer
 * that must outlive the rows pointing into it.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "host/api/RowBuffer.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

// Makes one column per letter of `types`, named by position: "KU" gives c0 of type K and c1 of
// type U.
RowMeta makeMeta(const char* types) {
  RowMeta m;
  for (int i = 0; types[i]; ++i) {
    m.names.push_back(QString("c%1").arg(i));
    m.metas.push_back(MetaInfo(types[i], -1));
  }
  return m;
}

// One row over a description, with values it owns.
class RowFixture : public ::testing::Test {
 protected:
  const char* k(std::uint32_t v) {
    char* p = arena_.alloc(4);
    writeK(p, v);
    return p;
  }
  const char* f(double d) {
    char* p = arena_.alloc(8);
    writeF(p, d);
    return p;
  }
  // Copies the raw bits, so that a particular NaN pattern, such as the one for null, reaches the
  // row unchanged.
  const char* fBits(std::uint64_t bits) {
    char* p = arena_.alloc(8);
    std::memcpy(p, &bits, 8);
    return p;
  }
  const char* u(const QString& s) { return bytesFromQString(&arena_, s); }

  // A one-column row of the given meta-type pointing at `value`.
  OneRow& single(char type, const char* value) {
    // Replaces the row of the previous call, so a reference from an earlier single() is dead after
    // this. A type other than K or F becomes U.
    meta_ = makeMeta(type == 'K' ? "K" : type == 'F' ? "F" : "U");
    row_ = std::make_unique<OneRow>(&meta_);
    row_->setNumberOfColumns(1);
    // Bound after the column count is set, so the row refers to meta_ itself and keeps no private
    // description.
    row_->bindMeta(&meta_);
    row_->setCol(0, value);
    return *row_;
  }

  // Members are destroyed in reverse order, so the row goes first and the arena and description it
  // points at outlive it.
  RowBuffer arena_;
  RowMeta meta_;
  std::unique_ptr<OneRow> row_;
};

// --- description sharing

TEST_F(RowFixture, CopyFromSharesDescriptionAndSetMakesPrivateCopy) {
  RowMeta meta = makeMeta("KU");
  meta.sorts.push_back(SortInfos(0, 'A'));
  OneRow source(&meta);
  source.setNumberOfColumns(2);
  source.bindMeta(&meta);
  source.setCol(0, k(5));
  source.setCol(1, u("x"));

  OneRow out;
  out.copyFrom(source);
  // Copying a row copies no values and no description: both rows hold the same pointers.
  EXPECT_EQ(out.metaPtr(), &meta);
  EXPECT_EQ(out.count(), 2);
  EXPECT_EQ(out.colPtr(1), source.colPtr(1));

  // The first change to a shared description makes a private copy with names, types and sorts. The
  // setters further down then work on that copy, and `meta` keeps its K type and its sort.
  out.setColName(1, "renamed");
  EXPECT_NE(out.metaPtr(), &meta);
  EXPECT_EQ(out.colName(1), "renamed");
  EXPECT_EQ(out.colName(0), "c0");
  EXPECT_EQ(out.sortInfos().size(), 1u);
  EXPECT_EQ(meta.names[1], "c1");  // the source's description is untouched
  EXPECT_EQ(source.colName(1), "c1");

  out.setMetaType(0, MetaInfo('F', -1));
  out.setSortInfos({});
  EXPECT_EQ(meta.metas[0].type, 'K');
  EXPECT_EQ(meta.sorts.size(), 1u);
}

TEST_F(RowFixture, SharedOwnDescriptionIsNotChangedUnderTheSharer) {
  auto source = std::make_unique<OneRow>();
  source->setNumberOfColumns(1);
  source->setColName(0, "a");  // the source now owns its description
  OneRow sharer;
  sharer.copyFrom(*source);
  EXPECT_EQ(sharer.metaPtr(), source->metaPtr());

  // Owning the description is not enough to edit it in place: as another row shares it, the source
  // has to move to a fresh copy first.
  source->setColName(0, "b");
  EXPECT_EQ(source->colName(0), "b");
  EXPECT_EQ(sharer.colName(0), "a");

  // The sharer keeps the description alive after its owner is gone (ASan checks the read).
  source.reset();
  EXPECT_EQ(sharer.colName(0), "a");
  // A column that was never given a type is text.
  EXPECT_EQ(sharer.getMetaType(0), 'U');
}

TEST_F(RowFixture, OwnerThatMovesOnDoesNotFreeASharedDescription) {
  OneRow a;
  a.setNumberOfColumns(1);
  a.setColName(0, "mine");
  OneRow b;
  b.copyFrom(a);
  RowMeta other = makeMeta("K");
  OneRow c(&other);
  c.setNumberOfColumns(1);
  c.bindMeta(&other);
  // Here `a` lets go of the description it made, while `b` still reads it. Freeing it at this
  // point would leave b.colName(0) reading dead memory.
  a.copyFrom(c);
  a.setColName(0, "again");  // a takes a new private copy; b's must survive
  EXPECT_EQ(b.colName(0), "mine");
  EXPECT_EQ(a.colName(0), "again");
  // The private copy was taken from `other`, so its type K comes along while the name changes.
  EXPECT_EQ(a.getMetaType(0), 'K');
  EXPECT_EQ(other.names[0], "c0");
}

TEST_F(RowFixture, CopyThenAppendAColumnLeavesTheSourceAlone) {
  RowMeta meta = makeMeta("KU");
  meta.sorts.push_back(SortInfos(1, 'A'));
  char* cols[2] = {const_cast<char*>(k(3)), const_cast<char*>(u("t"))};
  OneRow source(&meta);
  // bindColumns makes the row use the caller's pointer array itself, so writing through a row that
  // shares it would alter `cols`.
  source.bindColumns(cols, 2);
  OneRow out;
  out.copyFrom(source);
  // Growing needs a third pointer where `cols` has room for two, so `out` moves to an array of its
  // own and carries over the first two pointers.
  out.setNumberOfColumns(3);
  out.setColName(2, "crc");
  EXPECT_EQ(source.count(), 2);
  EXPECT_EQ(meta.names.size(), 2u);
  EXPECT_EQ(source.columns(), cols);
  EXPECT_EQ(out.colPtr(0), cols[0]);
  EXPECT_EQ(out.colPtr(1), cols[1]);
  EXPECT_TRUE(out.isNull(2));
  EXPECT_EQ(out.colName(2), "crc");
  EXPECT_EQ(out.sortInfos(), meta.sorts);
  out.setCol(0, kNullKValue);
  EXPECT_EQ(cols[0], source.colPtr(0));  // the source's pointer array is not written
  // Still 3, so the null put into `out` went to its own array and not through to `cols`.
  EXPECT_EQ(readK(source.colPtr(0)), 3u);
}

TEST_F(RowFixture, CopyFromItselfChangesNothing) {
  OneRow a;
  a.setNumberOfColumns(2);
  a.setColName(1, "n");
  // Dropping the old description before taking the new one would destroy the very thing being
  // copied.
  a.copyFrom(a);
  EXPECT_EQ(a.count(), 2);
  EXPECT_EQ(a.colName(1), "n");
}

TEST_F(RowFixture, SetNumberOfColumnsAddsUnnamedTextNulls) {
  RowMeta meta = makeMeta("KF");
  meta.sorts = {SortInfos(0, '0'), SortInfos(1, 'Z')};
  OneRow row(&meta);
  row.setNumberOfColumns(2);
  row.bindMeta(&meta);
  row.setCol(0, k(1));
  row.setCol(1, f(2.5));

  // Growing from 2 to 4 keeps the values and sorts of the old columns; the new ones are unnamed,
  // null and of type U.
  row.setNumberOfColumns(4);
  ASSERT_EQ(row.count(), 4);
  EXPECT_EQ(readK(row.colPtr(0)), 1u);
  for (int i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row.getMetaType(i), 'U');
    EXPECT_TRUE(row.colName(i).isEmpty());
    EXPECT_TRUE(row.isNull(i));
    EXPECT_TRUE(row.col(i).isNull());
  }
  EXPECT_EQ(row.sortInfos().size(), 2u);
  EXPECT_EQ(meta.names.size(), 2u);  // the bound description stays as it was

  // Sorts on removed columns must go too, or they would refer to a column that no longer exists.
  // Of the sorts on columns 0 and 1, the one on 0 is left.
  row.setNumberOfColumns(1);
  EXPECT_EQ(row.count(), 1);
  EXPECT_EQ(row.vMetaData().size(), 1u);
  ASSERT_EQ(row.sortInfos().size(), 1u);
  EXPECT_EQ(row.sortInfos()[0], SortInfos(0, '0'));
  EXPECT_EQ(row.getColNamesDeep(), QStringList{"c0"});

  row.setNumberOfColumns(0);
  EXPECT_TRUE(row.sortInfos().empty());
}

TEST_F(RowFixture, NamesAndLookups) {
  RowMeta meta = makeMeta("KKU");
  meta.names[2] = "c0";
  OneRow row(&meta);
  EXPECT_EQ(row.getIndexOfColumn("c1"), 1);
  EXPECT_EQ(row.getIndexOfColumn("c0"), 0);  // the first of repeated names
  EXPECT_EQ(row.getIndexOfColumn("nope"), -1);
  EXPECT_EQ(row.getIndexOfColumn(""), -1);
  EXPECT_EQ(row.getColNamesDeep(), (QStringList{"c0", "c1", "c0"}));
}

// Unlike copyFrom, this gives the row its own equal description at once and no values: each column
// points at the shared null constant of its type.
TEST_F(RowFixture, CopyDescriptionFromSetsNulls) {
  RowMeta meta = makeMeta("KFU");
  OneRow source(&meta);
  source.setNumberOfColumns(3);
  source.bindMeta(&meta);
  OneRow clone;
  clone.copyDescriptionFrom(source);
  ASSERT_EQ(clone.count(), 3);
  EXPECT_NE(clone.metaPtr(), &meta);
  EXPECT_EQ(clone.meta(), meta);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(clone.isNull(i)) << i;
  EXPECT_EQ(clone.colPtr(0), kNullKValue);
  EXPECT_EQ(clone.colPtr(1), kNullFValue);
  EXPECT_EQ(clone.colPtr(2), kNullUValue);
}

// --- values

TEST_F(RowFixture, ReadersForEveryMetaType) {
  const double nan = std::nan("");
  // Each case lists what the readers return for one value. Null reads as a success in both number
  // and key form, while text that is no number returns the null value with ok false. A key must be
  // a whole number in range: 12.0 gives 12 and -0.0 gives 0, but 12.5, -1.0 and 4294967295.0 fail.
  // Blanks around a number are accepted, a decimal comma is not.
  struct {
    const char* label;
    char type;
    const char* value;
    QString text;  // col(); null QString for null
    double number;
    bool numberOk;
    std::uint32_t key;
    bool keyOk;
  } cases[] = {
      {"K 0", 'K', k(0), "0", 0.0, true, 0, true},
      {"K max", 'K', k(4294967294u), "4294967294", 4294967294.0, true, 4294967294u, true},
      {"K top bit", 'K', k(2147483648u), "2147483648", 2147483648.0, true, 2147483648u, true},
      {"K null", 'K', k(kNullK), QString(), nullF(), true, kNullK, true},
      {"F whole", 'F', f(12.0), "12", 12.0, true, 12, true},
      {"F fraction", 'F', f(12.5), "12.5", 12.5, true, kNullK, false},
      {"F negative", 'F', f(-1.0), "-1", -1.0, true, kNullK, false},
      {"F minus zero", 'F', f(-0.0), "-0", -0.0, true, 0, true},
      {"F too big", 'F', f(4294967295.0), "4294967295", 4294967295.0, true, kNullK, false},
      {"F inf", 'F', f(INFINITY), "inf", INFINITY, true, kNullK, false},
      {"F -inf", 'F', f(-INFINITY), "-inf", -INFINITY, true, kNullK, false},
      {"F default NaN", 'F', fBits(kDefaultNaNBits), "nan", nan, true, kNullK, false},
      {"F null", 'F', fBits(kNullFBits), QString(), nullF(), true, kNullK, true},
      {"U number", 'U', u("42"), "42", 42.0, true, 42, true},
      {"U blanks", 'U', u(" 7.5 "), " 7.5 ", 7.5, true, kNullK, false},
      {"U exponent", 'U', u("1e3"), "1e3", 1000.0, true, 1000, true},
      {"U word", 'U', u("abc"), "abc", nullF(), false, kNullK, false},
      {"U comma", 'U', u("1,5"), "1,5", nullF(), false, kNullK, false},
      {"U empty", 'U', u(""), "", nullF(), false, kNullK, false},
      {"U null", 'U', kNullUValue, QString(), nullF(), true, kNullK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OneRow& row = single(c.type, c.value);
    QString text = row.col(0);
    EXPECT_EQ(text.isNull(), c.text.isNull());
    EXPECT_EQ(text, c.text);
    // Starts as the opposite of the expected answer, so a reader that forgets to set it fails the
    // test.
    bool ok = !c.numberOk;
    double d = row.colAsDouble(0, &ok);
    EXPECT_EQ(ok, c.numberOk);
    // NaN never equals itself, and null is told from an ordinary NaN by its bits, so numbers are
    // compared as bits. Where an ordinary NaN is expected, a NaN with other bits passes, but not
    // null's pattern.
    if (std::isnan(c.number) && std::bit_cast<std::uint64_t>(c.number) != kNullFBits)
      EXPECT_TRUE(std::isnan(d) && std::bit_cast<std::uint64_t>(d) != kNullFBits);
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(c.number));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(row.colAsDouble(0)), std::bit_cast<std::uint64_t>(d));
    ok = !c.keyOk;
    EXPECT_EQ(row.colAsKey(0, &ok), c.key);
    EXPECT_EQ(ok, c.keyOk);
    EXPECT_EQ(row.colAsKey(0), c.key);
    QString hash = row.colForHash(0);
    // A null hashes as one zero character, which keeps it apart from empty text.
    if (c.text.isNull())
      EXPECT_EQ(hash, QString(QChar(0)));
    else
      EXPECT_EQ(hash, c.text);
    EXPECT_EQ(row.isNull(0), c.text.isNull());
  }
}

TEST_F(RowFixture, HashTextsTellValuesApart) {
  // Within each meta-type: null, empty and ordinary values all give different texts.
  QStringList texts = {single('U', kNullUValue).colForHash(0), single('U', u("")).colForHash(0),
                       single('U', u("0")).colForHash(0)};
  // removeDuplicates returns how many strings it dropped; 0 means that the three texts differ.
  EXPECT_EQ(texts.removeDuplicates(), 0);
  EXPECT_NE(single('K', k(kNullK)).colForHash(0), single('K', k(0)).colForHash(0));
  EXPECT_NE(single('F', fBits(kNullFBits)).colForHash(0),
            single('F', fBits(kDefaultNaNBits)).colForHash(0));
  EXPECT_EQ(single('F', f(0.1 + 0.2)).colForHash(0),
            single('F', f(0.30000000000000004)).colForHash(0));
  // 0.1 + 0.2 is the double 0.30000000000000004. Text rounded to fewer digits would make it hash
  // like 0.3 and merge two different values.
  EXPECT_NE(single('F', f(0.1 + 0.2)).colForHash(0), single('F', f(0.3)).colForHash(0));
}

TEST_F(RowFixture, DoubleTextIsTheShortestRoundTrip) {
  std::mt19937_64 rng(2024);
  for (int n = 0; n < 20000; ++n) {
    std::uint64_t bits = rng();
    // A quarter of the numbers keep random sign and fraction bits but get a biased exponent of 992
    // to 1055, which means powers of two from -31 to 32. Raw random bits would seldom land at such
    // everyday sizes.
    if (n % 4 == 1) bits &= 0x800FFFFFFFFFFFFFull | (std::uint64_t{rng() % 64 + 992} << 52);
    // Another quarter are decimals such as 12.345, with up to three places and below 100, where
    // the shortest text is far shorter than 17 digits.
    if (n % 4 == 2) bits = std::bit_cast<std::uint64_t>(static_cast<double>(rng() % 100000) / 1000);
    double d = std::bit_cast<double>(bits);
    if (std::isnan(d) || std::isinf(d)) continue;
    OneRow& row = single('F', f(d));
    std::string text = row.col(0).toStdString();
    SCOPED_TRACE(text);
    // Reads back to the same bits, by an independent reader.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), bits);
    bool ok = false;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(row.col(0).toDouble(&ok)), bits);
    ASSERT_TRUE(ok);
    // Never longer than printf's form with the fewest digits that read back.
    std::string fewest;
    // 17 significant digits are enough to read any finite double back exactly, so the loop finds a
    // form by then.
    for (int p = 1; p <= 17 && fewest.empty(); ++p) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.*g", p, d);
      if (std::strtod(buf, nullptr) == d) fewest = buf;
    }
    ASSERT_LE(text.size(), fewest.size()) << fewest;
  }
}

TEST_F(RowFixture, SettersEncodeIntoTheArena) {
  RowMeta meta = makeMeta("KFUU");
  OneRow row(&meta);
  row.setNumberOfColumns(4);
  row.bindMeta(&meta);
  RowBuffer arena;
  row.setColAsString(2, QString("h\u00e9llo"), &arena);
  // This is -(2^53 + 1), which a double cannot hold; going through one would change the last
  // digit.
  row.setColAsString(3, std::int64_t{-9007199254740993}, &arena);
  EXPECT_EQ(row.col(2), QString("h\u00e9llo"));
  EXPECT_EQ(row.col(3), "-9007199254740993");
  // One prefix byte and two bytes for each of the five UTF-16 units make 11.
  EXPECT_EQ(row.totalLengthField(2), 1 + 2 * 5);
  // A null QString stores null, not empty text.
  row.setColAsString(2, QString(), &arena);
  EXPECT_TRUE(row.isNull(2));
  for (int i = 0; i < 4; ++i) {
    row.setNull(i);
    EXPECT_TRUE(row.isNull(i)) << i;
    EXPECT_EQ(row.colPtr(i), nullValueFor(row.getMetaType(i))) << i;
  }
  // A null K or F takes the full width of its type, while a null text is a single byte.
  EXPECT_EQ(row.totalLengthField(0), 4);
  EXPECT_EQ(row.totalLengthField(1), 8);
  EXPECT_EQ(row.totalLengthField(2), 1);
}

// --- store and restore

class StoredRowTest : public RowFixture {
 protected:
  // The row mixes the values that are easiest to lose on the way: a NaN that is not null, a null
  // and an empty text side by side, a text long enough for a two-byte prefix, and a null F at the
  // very end.
  void SetUp() override {
    meta_ = makeMeta("KFUUUF");
    row_ = std::make_unique<OneRow>(&meta_);
    row_->setNumberOfColumns(6);
    row_->bindMeta(&meta_);
    row_->setCol(0, k(77));
    row_->setCol(1, fBits(kDefaultNaNBits));
    row_->setCol(2, kNullUValue);
    row_->setCol(3, u(""));
    row_->setCol(4, u(QString(300, QChar(0x263A))));
    row_->setCol(5, kNullFValue);
    row_->storeInBuffer(&stored_);
  }
  std::vector<char> stored_;
};

TEST_F(StoredRowTest, RoundTrip) {
  // The stored form is a 4-byte column count and then the encoded values without gaps. The null
  // text is thus at byte 16, the empty one at 17 and the long one at 18, offsets the corruption
  // tests rely on.
  EXPECT_EQ(stored_.size(), 4u + 4 + 8 + 1 + 1 + (2 + 600) + 8);
  OneRow back(&meta_);
  RowBuffer arena;
  std::vector<char> tight = stored_;
  ASSERT_TRUE(back.initFromBuffer(tight.data(), tight.size(), &arena));
  tight.assign(tight.size(), 0);  // the row must point at its own copy
  ASSERT_EQ(back.count(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(back.totalLengthField(i), row_->totalLengthField(i));
    EXPECT_EQ(std::memcmp(back.colPtr(i), row_->colPtr(i), back.totalLengthField(i)), 0);
    EXPECT_EQ(back.isNull(i), row_->isNull(i));
  }
  EXPECT_FALSE(back.col(3).isNull());

  std::vector<char> again;
  again.assign(3, 'x');  // storing replaces what the vector held
  back.storeInBuffer(&again);
  EXPECT_EQ(again, stored_);
}

TEST_F(StoredRowTest, RejectsEveryTruncation) {
  RowBuffer arena;
  OneRow back(&meta_);
  back.setNumberOfColumns(6);
  back.bindMeta(&meta_);
  // Starting from nulls makes a half-finished restore visible: a field filled in before the
  // failure would no longer be null.
  for (int i = 0; i < 6; ++i) back.setNull(i);
  for (std::size_t len = 0; len < stored_.size(); ++len) {
    SCOPED_TRACE(len);
    // Exactly `len` bytes on the heap: any read past them fails under ASan.
    std::unique_ptr<char[]> cut(new char[len ? len : 1]);
    std::memcpy(cut.get(), stored_.data(), len);
    ASSERT_FALSE(back.initFromBuffer(cut.get(), len, &arena));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(back.isNull(i));  // left as it was
  }
}

TEST_F(StoredRowTest, RejectsCorruptBuffers) {
  RowBuffer arena;
  OneRow back(&meta_);
  // Works on a fresh copy each time, so a refusal is due to that one change.
  auto corrupt = [&](auto change) {
    std::vector<char> b = stored_;
    change(b);
    return back.initFromBuffer(b.data(), b.size(), &arena);
  };
  EXPECT_FALSE(corrupt([](std::vector<char>& b) { b[0] = 5; }));        // column count
  // The fourth byte is the highest of the count: 6 becomes 16777222, which must be refused before
  // it is used to size or walk anything.
  EXPECT_FALSE(corrupt([](std::vector<char>& b) { b[3] = 1; }));        // huge count
  EXPECT_FALSE(corrupt([](std::vector<char>& b) { b.push_back(0); }));  // trailing byte
  EXPECT_FALSE(corrupt([](std::vector<char>& b) { b[16] = 0x7F; }));    // null -> open prefix
  // The long text's prefix claims more than the buffer holds.
  EXPECT_FALSE(corrupt([](std::vector<char>& b) {
    b[18] = 0x7F;
    b[19] = 0x7F;
    b[20] = 0x7F;
  }));
  // A prefix of four bytes without the end bit.
  EXPECT_FALSE(corrupt([](std::vector<char>& b) {
    b[18] = b[19] = b[20] = 0;
    b[21] = 0x01;
  }));
  // The unchanged copy is accepted, which shows that the refusals above come from the damage.
  EXPECT_TRUE(corrupt([](std::vector<char>&) {}));
  // The buffer does not describe its own columns. A row without a description of six columns
  // cannot interpret it.
  OneRow wrongShape(nullptr);
  EXPECT_FALSE(wrongShape.initFromBuffer(stored_.data(), stored_.size(), &arena));
}

TEST_F(StoredRowTest, RandomGarbageNeverReadsOutOfBounds) {
  std::mt19937 rng(99);
  RowBuffer arena;
  OneRow back(&meta_);
  int accepted = 0;
  for (int n = 0; n < 3000; ++n) {
    std::vector<char> b = stored_;
    // Replaces one to four bytes and then cuts the buffer to a random length, from nothing to the
    // whole.
    int flips = 1 + rng() % 4;
    for (int j = 0; j < flips; ++j) b[rng() % b.size()] = static_cast<char>(rng());
    b.resize(rng() % (b.size() + 1));
    std::unique_ptr<char[]> exact(new char[b.size() + 1]);
    std::memcpy(exact.get(), b.data(), b.size());
    if (back.initFromBuffer(exact.get(), b.size(), &arena)) {
      ++accepted;
      // A buffer that is accepted must be used up exactly: the count's 4 bytes plus the field
      // lengths equal its size.
      std::size_t total = 4;
      for (int i = 0; i < back.count(); ++i) total += back.totalLengthField(i);
      ASSERT_EQ(total, b.size());
    }
    // This ends the life of the values an accepted row points at, so it comes after they are
    // measured.
    arena.reset();
  }
  EXPECT_LT(accepted, 3000);
}

}  // namespace
