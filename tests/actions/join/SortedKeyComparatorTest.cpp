/*
 * Runs a comparator for sorted master and slave keys through its checks and then its comparisons.
 * The order of calls matters: checkMasterKey records the key, checkSlaveKey holds the other side
 * against it, selectComparison sets up one mode, and the key calls keepKey, compareKeys and
 * isNewKey come after that. Keys travel as encoded bytes in strings built by the small helpers at
 * the top. Messages land in one shared log, which the fixture empties before each test. Expected
 * results come from tables of cases and, in the last test, from compareInSortOrder on generated
 * integers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "actions/join/SortedKeyComparator.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/OneRow.h"
#include "host/api/SortOrder.h"

namespace {

// --- encoded values

using Value = std::string;

// The value is unsigned, so k(static_cast<std::uint32_t>(-5)) encodes 4294967291 and sorts above
// 7. The two highest values, 4294967294 and 4294967295, both act as nulls in the cases below: they
// compare equal to each other and lower than 0.
Value k(std::uint32_t x) {
  Value v(4, '\0');
  kestrilo::writeK(v.data(), x);
  return v;
}
Value f(double d) {
  Value v(8, '\0');
  kestrilo::writeF(v.data(), d);
  return v;
}
Value fNull() {
  return f(kestrilo::nullF());
}
Value fNaN() {
  return f(kestrilo::defaultNaN());
}
// The buffer must have its full encoded size before writeText fills it. encodedTextSize takes the
// number of UTF-16 code units, so a character outside the basic plane counts as two.
Value u(const std::u16string& text) {
  Value v(static_cast<std::size_t>(kestrilo::encodedTextSize(static_cast<int>(text.size()))), '\0');
  kestrilo::writeText(v.data(), text.data(), static_cast<int>(text.size()));
  return v;
}
// A null text is this single byte, which keeps it apart from the empty text u(u""): under the
// alphabetic sort the null comes first and the two are different keys.
Value uNull() {
  return Value(1, static_cast<char>(0x80));
}

// compareKeys promises only the sign of its result here, so results are reduced to -1, 0 or 1
// before they are compared with a table or negated for a descending sort.
int sign(int x) {
  return (x > 0) - (x < 0);
}

// The description of a pin, with a row that carries it (the checks read only descriptions).
struct Pin {
  // meta has to stay declared before row, because the row is constructed from its address. The
  // constructor body fills meta afterwards, and the checks see those names, types and sorts
  // through the row.
  RowMeta meta;
  OneRow row;
  Pin(std::vector<QString> names, std::string metaTypes, std::vector<SortInfos> sorts)
      : row(&meta) {
    meta.names = std::move(names);
    // One character describes one column, so metaTypes must be as long as names: "UKU" with the
    // names x, id, y makes id the 'K' column.
    for (char t : metaTypes) meta.metas.emplace_back(t, -1);
    meta.sorts = std::move(sorts);
  }
};

class SortedKeyComparatorTest : public testing::Test {
 protected:
  // The log outlives a single test, so without this an entry left by an earlier test would be
  // counted in the next one.
  void SetUp() override { LogSink::instance().clear(); }
  std::vector<LogEntry> log() const { return LogSink::instance().entries(); }
};

// --- checks and their messages

struct CheckCase {
  const char* name;
  // One character per name in masterNames, just as slaveTypes follows slaveNames. The sorts pair a
  // column number with a sort type, and the order of the pairs matters: a table counts as sorted
  // on its key only if the key is in the first pair.
  std::string masterTypes;
  std::vector<SortInfos> masterSorts;
  QString masterKey;
  std::string slaveTypes;
  std::vector<SortInfos> slaveSorts;
  QString slaveKey;
  QString label;
  QString message;  // empty: every check passes
};

TEST_F(SortedKeyComparatorTest, ChecksLogExactlyTheirMessage) {
  const std::vector<QString> masterNames = {"x", "id", "y"};
  const std::vector<QString> slaveNames = {"a", "b", "sid", "a%1b"};
  // In the master the key "id" is column 1, and in the slave "sid" is column 2. With "UKU" against
  // "UUUK" the key types are therefore K and U, which gives the (K!=U) message, while {{0, '0'},
  // {1, '0'}} on the master fails because column 1 is only the second sort.
  const CheckCase cases[] = {
      {"all checks pass",
       "UKU",
       {{1, '0'}, {0, 'A'}},
       "id",
       "UUKK",
       {{2, '0'}},
       "sid",
       "Pin 1",
       ""},
      {"master key missing",
       "UKU",
       {{1, '0'}},
       "nokey",
       "UUKK",
       {{2, '0'}},
       "sid",
       "Pin 1",
       "ERROR: column 'nokey' not found.\n"},
      {"master not sorted",
       "UKU",
       {},
       "id",
       "UUKK",
       {{2, '0'}},
       "sid",
       "Pin 1",
       "ERROR: table on pin 0 is not sorted on column 'id'.\n"},
      {"master sorted first on another column",
       "UKU",
       {{0, '0'}, {1, '0'}},
       "id",
       "UUKK",
       {{2, '0'}},
       "sid",
       "Pin 1",
       "ERROR: table on pin 0 is not sorted on column 'id'.\n"},
      {"master sort I",
       "UKU",
       {{1, 'I'}},
       "id",
       "UUKK",
       {{2, 'I'}},
       "sid",
       "Pin 1",
       "ERROR: unsupported sort type on pin 0 (I).\n"},
      {"master sort D",
       "UKU",
       {{1, 'D'}},
       "id",
       "UUKK",
       {{2, 'D'}},
       "sid",
       "Pin 1",
       "ERROR: unsupported sort type on pin 0 (D).\n"},
      {"slave key missing",
       "UKU",
       {{1, '0'}},
       "id",
       "UUKK",
       {{2, '0'}},
       "nokey",
       "Pin 1",
       "ERROR: key column 'nokey' in slave table on Pin 1 not found.\n"},
      {"slave not sorted",
       "UKU",
       {{1, '0'}},
       "id",
       "UUKK",
       {},
       "sid",
       "Pin 2",
       "ERROR: table on Pin 2 is not sorted on column 'sid'.\n"},
      {"slave sorted first on another column",
       "UKU",
       {{1, '0'}},
       "id",
       "UUKK",
       {{1, '0'}, {2, '0'}},
       "sid",
       "Pin 3",
       "ERROR: table on Pin 3 is not sorted on column 'sid'.\n"},
      {"slave sort D",
       "UKU",
       {{1, '0'}},
       "id",
       "UUKK",
       {{2, 'D'}},
       "sid",
       "Pin 1",
       "ERROR: unsupported sort type on Pin 1 (D).\n"},
      {"sort types differ",
       "UKU",
       {{1, 'A'}},
       "id",
       "UUKK",
       {{2, '0'}},
       "sid",
       "Pin 1",
       "ERROR: Sort type on pin 0 and Pin 1 do not match (A!=0).\n"},
      {"descending against ascending",
       "UKU",
       {{1, '9'}},
       "id",
       "UUKK",
       {{2, '0'}},
       "sid",
       "Pin 4",
       "ERROR: Sort type on pin 0 and Pin 4 do not match (9!=0).\n"},
      {"meta-types differ, no line break",
       "UKU",
       {{1, '0'}},
       "id",
       "UUUK",
       {{2, '0'}},
       "sid",
       "Pin 1",
       "ERROR: The meta-type of Master Key Column and Column 'sid' do not match (K!=U)"},
      {"a placeholder in the key name stays as it is",
       "UKU",
       {{1, '0'}},
       "id",
       "UUKF",
       {{3, '0'}},
       "a%1b",
       "Pin 1",
       "ERROR: The meta-type of Master Key Column and Column 'a%1b' do not match (K!=F)"},
      {"float key under alphabetic sort",
       "UFU",
       {{1, 'A'}},
       "id",
       "UUFK",
       {{2, 'A'}},
       "sid",
       "Pin 1",
       "ERROR: 'Alphabetic' Sort-type and Meta-type of Key is 'float': This is incompatible\n"},
      {"float key under descending alphabetic sort",
       "UFU",
       {{1, 'Z'}},
       "id",
       "UUFK",
       {{2, 'Z'}},
       "sid",
       "Pin 1",
       "ERROR: 'Alphabetic' Sort-type and Meta-type of Key is 'float': This is incompatible\n"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink::instance().clear();
    Pin master(masterNames, c.masterTypes, c.masterSorts);
    Pin slave(slaveNames, c.slaveTypes, c.slaveSorts);
    SortedKeyComparator cmp;
    bool failed = cmp.checkMasterKey(master.row, c.masterKey);
    // The three checks report failure in two ways: checkMasterKey and selectComparison return
    // true, while checkSlaveKey returns the column number or a negative value. A later check runs
    // only if the earlier ones passed, so a case logs the message of its first failing check and
    // no more.
    if (!failed) failed = cmp.checkSlaveKey(slave.row, c.slaveKey, c.label) < 0;
    if (!failed) failed = cmp.selectComparison(0);
    EXPECT_EQ(failed, !c.message.isEmpty());
    const std::vector<LogEntry> entries = log();
    if (c.message.isEmpty()) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    // An assertion that ends the test is needed here, since entries[0] is read right after it. It
    // also proves that a failing check logs once and not again in a later step.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(entries[0].text.toStdString(), c.message.toStdString());
  }
}

TEST_F(SortedKeyComparatorTest, ChecksRecordTheKey) {
  Pin master({"x", "id"}, "UK", {{1, '9'}});
  // The second sort, on column 0, has another type than the key's '9'. The slave check still
  // passes, because only the first sort is held against the master.
  Pin slave({"a", "b", "sid"}, "UUK", {{2, '9'}, {0, 'A'}});
  SortedKeyComparator cmp;
  ASSERT_FALSE(cmp.checkMasterKey(master.row, "id"));
  EXPECT_EQ(cmp.keyColumn(), 1);
  EXPECT_EQ(cmp.sortType(), '9');
  EXPECT_EQ(cmp.metaType(), 'K');
  EXPECT_EQ(cmp.checkSlaveKey(slave.row, "sid", "Pin 1"), 2);
  EXPECT_FALSE(cmp.selectComparison(0));
}

TEST_F(SortedKeyComparatorTest, SelectComparisonNeedsACheckedMasterKey) {
  SortedKeyComparator cmp;
  // Without a master check there is no key to compare, so the call fails. The second half shows
  // that a failed check counts the same: sort type 'I' is refused, and selectComparison goes on
  // failing afterwards.
  EXPECT_TRUE(cmp.selectComparison(0));
  Pin master({"id"}, "K", {{0, 'I'}});
  EXPECT_TRUE(cmp.checkMasterKey(master.row, "id"));
  EXPECT_TRUE(cmp.selectComparison(0));
}

// --- comparisons

// A comparator checked and set up for one meta-type, sort and mode.
struct Merge {
  // The pin is a member so that its row lives as long as the comparator and can be checked again
  // later, as NewCheckForgetsTheKeptKey does.
  Pin master;
  SortedKeyComparator cmp;
  Merge(char metaType, SortType sort, int mode)
      : master({"key"}, std::string(1, metaType), {{0, sort}}) {
    // No slave is checked here: the master's sort and meta-type are enough for selectComparison.
    // The expectations report a wrong set-up without ending the test.
    EXPECT_FALSE(cmp.checkMasterKey(master.row, "key"));
    EXPECT_FALSE(cmp.selectComparison(mode));
  }
};

struct CompareCase {
  Value master;
  Value slave;
  int expected;  // under the ascending sort
};

struct CompareTable {
  const char* name;
  char metaType;
  SortType ascending;
  std::vector<int> modes;
  std::vector<CompareCase> cases;
};

// Together with the list {2, 4, 10} in the table these make up all twelve modes. In those three
// modes a text key under a numeric sort follows different rules for texts that are not numbers, so
// it has its own table.
const std::vector<int> kKeptNumberModes = {0, 1, 3, 5, 6, 7, 8, 9, 11};
const std::vector<int> kAllModes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Only the ascending types '0' and 'A' are passed in, so any type other than '0' maps to 'Z'.
SortType reverseOf(SortType s) {
  return s == '0' ? '9' : 'Z';
}

// Every case is checked kept (keepKey, then the kept key on the left) and direct (the master
// key itself on the left), under the ascending sort and negated under the descending one.
TEST_F(SortedKeyComparatorTest, ComparisonsPerMetaTypeSortAndMode) {
  // Infinities are ordinary values in the order: -inf is below -1e300 and above the nulls. The F
  // cases fix the bottom of the order as null, then NaN, then the numbers, with null and NaN each
  // equal to themselves.
  const double inf = std::numeric_limits<double>::infinity();
  // Kept as a number, a text such as "abc" becomes the F null: equal to a null slave, below the
  // slave text "x". With both texts converted it is equal to "x" and above a null, and against a
  // number it behaves as 4294967295, a blank text as 4294967294. Alphabetic K compares decimal
  // digits, so 100 comes before 20. Alphabetic U compares code units: U+10000 starts with the
  // surrogate D800 and so comes before U+FFFF.
  const CompareTable tables[] = {
      {"K numeric",
       'K',
       '0',
       kAllModes,
       {{k(static_cast<std::uint32_t>(-1)), k(4294967294u), 0},
        {k(4294967294u), k(4294967295u), 0},
        {k(static_cast<std::uint32_t>(-5)), k(7), 1},
        {k(7), k(static_cast<std::uint32_t>(-5)), -1},
        {k(0), k(4294967295u), 1},
        {k(4294967294u), k(0), -1},
        {k(3), k(3), 0},
        {k(2147483647u), k(2147483648u), -1}}},
      {"F numeric",
       'F',
       '0',
       kAllModes,
       {{fNull(), fNull(), 0},
        {fNaN(), fNaN(), 0},
        {fNaN(), f(-1e300), -1},
        {fNull(), fNaN(), -1},
        {f(-1e300), fNull(), 1},
        {f(1.5), f(1.5), 0},
        {f(-0.0), f(0.0), 0},
        {f(inf), f(inf), 0},
        {f(-inf), f(-1e300), -1},
        {f(2.0), f(1.0), 1}}},
      {"U numeric, master kept as a number",
       'U',
       '0',
       kKeptNumberModes,
       {{u(u"10"), u(u"10.0"), 0},
        {u(u"9"), u(u"10"), -1},
        {u(u"abc"), uNull(), 0},
        {u(u"abc"), u(u"null"), 0},
        {u(u"abc"), u(u"x"), -1},
        {u(u"abc"), u(u"-1e300"), -1},
        {u(u""), uNull(), 0},
        {uNull(), uNull(), 0},
        {u(u"NULL"), uNull(), 0},
        {u(u" 5"), u(u"5"), 0},
        {u(u"5"), u(u"abc"), 1},
        {u(u"-inf"), u(u"abc"), 1},
        {u(u"1e1"), u(u"10"), 0}}},
      {"U numeric, both texts converted",
       'U',
       '0',
       {2, 4, 10},
       {{u(u"10"), u(u"10.0"), 0},
        {u(u"9"), u(u"10"), -1},
        {u(u"abc"), u(u"x"), 0},
        {u(u"abc"), uNull(), 1},
        {uNull(), u(u"abc"), -1},
        {uNull(), uNull(), 0},
        {u(u"5"), u(u"abc"), 1},
        // a master text that does not convert meets a number with its failure value
        {u(u"abc"), u(u"5"), 1},
        {u(u"abc"), u(u"4294967296"), -1},
        {u(u"abc"), u(u"4294967295"), 0},
        {u(u""), u(u"4294967294.5"), -1},
        {u(u"  "), u(u"4294967294"), 0}}},
      {"U alphabetic",
       'U',
       'A',
       kAllModes,
       {{u(u"10"), u(u"9"), -1},
        {u(u"Ab"), u(u"a"), -1},
        {u(u""), uNull(), 1},
        {uNull(), u(u""), -1},
        {uNull(), uNull(), 0},
        {u(u""), u(u"a"), -1},
        {u(u""), u(u""), 0},
        {u(u"a"), u(u"a"), 0},
        {u(u"a"), u(u"ab"), -1},
        {u(u"\u00E9"), u(u"z"), 1},
        {u(u"\uFFFF"), u(u"\U00010000"), 1}}},
      {"K alphabetic",
       'K',
       'A',
       kAllModes,
       {{k(100), k(20), -1},
        {k(12), k(12), 0},
        {k(9), k(10), 1},
        {k(4294967295u), k(4294967294u), 0},
        {k(4294967294u), k(0), -1},
        {k(0), k(4294967295u), 1},
        {k(2147483648u), k(3), -1},
        {k(4294967293u), k(429496729), 1}}},
  };
  for (const CompareTable& t : tables) {
    for (SortType sort : {t.ascending, reverseOf(t.ascending)}) {
      // Nulls turn round with everything else: k(0) against a null gives 1 under '0' and -1 under
      // '9', so one expected column serves both sorts.
      const int direction = sort == t.ascending ? 1 : -1;
      for (int mode : t.modes) {
        SCOPED_TRACE(testing::Message() << t.name << ", sort " << sort << ", mode " << mode);
        // One comparator serves all cases of a combination. From the second case on, the direct
        // comparison therefore usually runs while the previous case's key is still kept, and it
        // must not be influenced by it.
        Merge s(t.metaType, sort, mode);
        for (std::size_t i = 0; i < t.cases.size(); ++i) {
          SCOPED_TRACE(testing::Message() << "case " << i);
          const CompareCase& c = t.cases[i];
          const Value slave = c.slave;  // a separate copy: the comparator reads only bytes
          EXPECT_EQ(sign(s.cmp.compareKeys(c.master.data(), slave.data())), direction * c.expected);
          // Text keys under '0' in mode 2 are compared directly only.
          if (t.metaType == 'U' && t.ascending == '0' && mode == 2) continue;
          // keepKey gets its own copy of the key, because the bytes are overwritten before the
          // kept key is compared and the case itself must stay intact for the next mode.
          Value master = c.master;
          s.cmp.keepKey(master.data());
          master.assign(master.size(), '\x7F');  // the kept key must not refer to the row
          EXPECT_EQ(sign(s.cmp.compareKeys(s.cmp.keptKey(), slave.data())), direction * c.expected);
        }
      }
    }
  }
}

TEST_F(SortedKeyComparatorTest, KeptIntegerUnderAlphabeticSortIsItsDecimalText) {
  Merge s('K', 'A', 0);
  // The kept key is the text "12" while the slave stays a four-byte integer, so compareKeys meets
  // two encodings and still has to return 0. Elsewhere the same comparison takes a raw integer on
  // the left.
  const Value twelve = k(12);
  s.cmp.keepKey(twelve.data());
  ASSERT_NE(s.cmp.keptKey(), nullptr);
  EXPECT_EQ(Value(s.cmp.keptKey(), kestrilo::encodedTextLength(s.cmp.keptKey())), u(u"12"));
  EXPECT_EQ(s.cmp.compareKeys(s.cmp.keptKey(), twelve.data()), 0);
  // A null integer is kept as the one-byte text null, not as the digits "4294967294". The highest
  // value that is not a null, 4294967293, is kept as its ten digits.
  const Value missing = k(4294967294u);
  s.cmp.keepKey(missing.data());
  EXPECT_EQ(Value(s.cmp.keptKey(), 1), uNull());
  const Value largest = k(4294967293u);
  s.cmp.keepKey(largest.data());
  EXPECT_EQ(Value(s.cmp.keptKey(), kestrilo::encodedTextLength(s.cmp.keptKey())), u(u"4294967293"));
}

TEST_F(SortedKeyComparatorTest, KeptTextOutlivesItsRowAndMayBeLong) {
  Merge s('U', 'A', 0);
  // 3000 code units need a kept copy of matching length. The slave with one more letter must sort
  // after it, which shows that the end of the long text is compared too.
  std::u16string longText(3000, u'q');
  Value master = u(longText);
  s.cmp.keepKey(master.data());
  master.assign(master.size(), '\0');
  EXPECT_EQ(s.cmp.compareKeys(s.cmp.keptKey(), u(longText).data()), 0);
  EXPECT_LT(s.cmp.compareKeys(s.cmp.keptKey(), u(longText + u"r").data()), 0);
  // Keeping again replaces the copy.
  const Value shortText = u(u"b");
  for (int i = 0; i < 1000; ++i) s.cmp.keepKey(shortText.data());
  EXPECT_EQ(s.cmp.compareKeys(s.cmp.keptKey(), shortText.data()), 0);
  // After release there is no kept key and keptKey returns null, yet the comparator stays set up:
  // keepKey works again without new checks.
  s.cmp.release();
  EXPECT_EQ(s.cmp.keptKey(), nullptr);
  s.cmp.keepKey(shortText.data());  // a new run's keep after release still works
  EXPECT_EQ(s.cmp.compareKeys(s.cmp.keptKey(), shortText.data()), 0);
}

TEST_F(SortedKeyComparatorTest, FirstMasterRowIsAlwaysANewKey) {
  // Most keys here are nulls or empty texts, the ones most easily mistaken for "nothing kept yet".
  // A first group made of nulls would be lost if an absent key compared equal to a null one.
  struct {
    char metaType;
    SortType sort;
    int mode;
    Value key;
  } cases[] = {
      {'K', '0', 0, k(4294967295u)}, {'K', '9', 0, k(0)},    {'K', 'A', 1, k(4294967295u)},
      {'F', '0', 0, fNull()},        {'F', '9', 6, fNaN()},  {'U', '0', 0, uNull()},
      {'U', '0', 4, uNull()},        {'U', '0', 2, u(u"1")}, {'U', 'A', 0, uNull()},
      {'U', 'Z', 0, u(u"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.metaType << " " << c.sort << " mode " << c.mode);
    Merge s(c.metaType, c.sort, c.mode);
    EXPECT_EQ(s.cmp.keptKey(), nullptr);
    EXPECT_TRUE(s.cmp.isNewKey(c.key.data()));
    // keptKey is still null at this point, so compareKeys has to accept a null pointer on the left
    // and return something other than 0, even for a null key.
    EXPECT_NE(s.cmp.compareKeys(s.cmp.keptKey(), c.key.data()), 0);
    s.cmp.keepKey(c.key.data());
    // Mode 2 keeps no text: every master row is compared directly.
    EXPECT_EQ(s.cmp.isNewKey(c.key.data()), c.metaType == 'U' && c.sort == '0' && c.mode == 2);
  }
}

TEST_F(SortedKeyComparatorTest, NewCheckForgetsTheKeptKey) {
  Merge s('K', '0', 0);
  const Value one = k(1);
  s.cmp.keepKey(one.data());
  EXPECT_FALSE(s.cmp.isNewKey(one.data()));
  // Repeating the check on the same pin starts a new run, so key 1 counts as new again although it
  // was the last one kept. selectComparison must follow each check before keys are compared.
  ASSERT_FALSE(s.cmp.checkMasterKey(s.master.row, "key"));
  ASSERT_FALSE(s.cmp.selectComparison(0));
  EXPECT_TRUE(s.cmp.isNewKey(one.data()));
}

// A master text that does not convert is kept as the F null: it starts a new group each time.
TEST_F(SortedKeyComparatorTest, UnconvertibleMasterTextsUnderNumericSort) {
  // "abc" is kept as a number, the F null, and the same text read again from a row does not
  // compare equal to that null. A null slave text does, hence the 0 at the end.
  Merge s('U', '0', 0);
  const Value abc = u(u"abc");
  s.cmp.keepKey(abc.data());
  EXPECT_TRUE(s.cmp.isNewKey(abc.data()));
  EXPECT_EQ(s.cmp.compareKeys(s.cmp.keptKey(), uNull().data()), 0);
}

TEST_F(SortedKeyComparatorTest, AgreesWithTheDeclaredSortOrders) {
  std::mt19937 rng(99);
  Merge numeric('K', '0', 0);
  Merge alphabetic('K', 'A', 0);
  Merge descending('K', 'Z', 0);
  for (int i = 0; i < 20000; ++i) {
    // About a third of the values fall in 4294967290 to 4294967295, which takes in both nulls and
    // the largest real values. The others are drawn below a random power of two, so short and long
    // decimal texts are both common, which matters for the alphabetic sorts.
    const std::uint32_t x = rng() % 3 == 0 ? 4294967290u + rng() % 6 : rng() % (1u << (rng() % 32));
    const std::uint32_t y = rng() % 1000;
    const Value a = k(x);
    const Value b = k(y);
    SCOPED_TRACE(testing::Message() << x << " " << y);
    for (Merge* s : {&numeric, &alphabetic, &descending}) {
      s->cmp.keepKey(a.data());
      // The left side is the kept key, which is text under 'A' and 'Z', while compareInSortOrder
      // gets the raw bytes of both integers. Only the signs have to agree.
      EXPECT_EQ(sign(s->cmp.compareKeys(s->cmp.keptKey(), b.data())),
                sign(compareInSortOrder('K', s->cmp.sortType(), a.data(), b.data())));
    }
  }
}

}  // namespace
