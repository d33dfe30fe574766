/*
 * Checks AggregateOnColumns, which works across the columns of a single row and appends results
 * such as sums, extremes, counts or the most common value. Definitions come from child elements of
 * the XML and then from an optional table on pin 1, and the result columns follow in that order.
 * Literal cases fix the column names, the treatment of null, NaN and empty text, the messages and
 * the saved form. A generated test then recomputes every operator with a plain model, and the last
 * one compares parallel runs with a lone run.
 */
#include <gtest/gtest.h>

#include <QMap>
#include <bit>
#include <cmath>
#include <random>

#include "actions/aggregate/AggregateOnColumns.h"
#include "host/api/ColumnValue.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// The position in inputs is the pin: the data table first, then the optional definition table.
// Without options the run is a full one.
Result runAoc(const QString& xml, const std::vector<Table>& inputs,
              harness::RunOptions options = {}) {
  Box box = Box::make<AggregateOnColumns>(xml);
  return box.run(inputs, options);
}

// --- the Parts' examples

TEST(AggregateOnColumnsTest, ResultsFollowTheRules) {
  // Null, empty text and text that is no number are three different things here. For the cells "",
  // abc and 4 the counts are 3 non-null, 2 non-empty and 1 non-zero, and the mean is 4 because
  // only one cell is a number.
  struct Case {
    const char* name;
    const char* xml;
    const char* header;
    QStringList rows;
    // The header fixes names and order. Result columns follow the operators' own order, not that
    // of the attributes: stdDev before mean in the XML still gives d_mean first. The attributes
    // imin and imax produce the suffixes dmin and dmax. With omitSuffix only a definition with a
    // single operator loses its suffix, so m stands alone but two_sum and two_mean stay.
    const char* expectedHeader;
    // With no values to work on, counts and sum are 0 and product is 1, while the other results
    // are null. The deviation divides by n - 1: for 2 and 4 the squares add up to 2, giving the
    // root of 2, and for one value it is null. The text operators compare written forms, so 0.5 as
    // F and 0.5 as U are one value counted twice.
    QStringList expected;
  } cases[] = {
      {"sum by default",
       "<AggregateOnColumns><OneSum varName='s'><i>a</i><i>b</i></OneSum></AggregateOnColumns>",
       "a:K,b:F",
       {"1,2.5", "\\N,\\N"},
       "a:K,b:F,s_sum:F",
       {"1,2.5,3.5", "\\N,\\N,0"}},
      {"an empty column list",
       "<AggregateOnColumns><OneSum varName='e' countNonNull='1' countNonEmpty='1' "
       "countNonZero='1' imin='1' imax='1' smin='1' smax='1' first='1' last='1' mean='1' "
       "product='1' geometricMean='1' stdDev='1' countDistinct='1' mostCommonModality='1' "
       "countMostCommonModality='1'/></AggregateOnColumns>",
       "a:K",
       {"1"},
       "a:K,e_countNonNull:K,e_countNonEmpty:K,e_countNonZero:K,e_dmin:F,e_dmax:F,e_smin:U,"
       "e_smax:U,e_first:U,e_last:U,e_sum:F,e_mean:F,e_product:F,e_geometricMean:F,e_stdDev:F,"
       "e_countDistinct:K,e_mostCommonModality:U,e_countMostCommonModality:K",
       {"1,0,0,0,\\N,\\N,\\N,\\N,\\N,\\N,0,\\N,1,\\N,\\N,0,\\N,\\N"}},
      {"sum='0' alone adds no column",
       "<AggregateOnColumns><OneSum varName='x' sum='0'><i>a</i></OneSum></AggregateOnColumns>",
       "a:K",
       {"1"},
       "a:K",
       {"1"}},
      {"omitSuffix with one operator",
       "<AggregateOnColumns omitSuffix='1'><OneSum varName='m' sum='0' mean='1'><i>a</i><i>b</i>"
       "</OneSum><OneSum varName='two' mean='1'><i>a</i></OneSum></AggregateOnColumns>",
       "a:K,b:K",
       {"2,4"},
       "a:K,b:K,m:F,two_sum:F,two_mean:F",
       {"2,4,3,2,2"}},
      {"deviation of one value and of 2 and 4",
       "<AggregateOnColumns><OneSum varName='d' sum='0' stdDev='1' mean='1'><i>a</i><i>b</i>"
       "</OneSum></AggregateOnColumns>",
       "a:F,b:F",
       {"3,\\N", "2,4"},
       "a:F,b:F,d_mean:F,d_stdDev:F",
       {"3,\\N,3,\\N", "2,4,3," + QString::number(std::sqrt(2.0), 'g', 17)}},
      {"NaNs alone give NaN extremes, nulls give null",
       "<AggregateOnColumns><OneSum varName='x' sum='0' imin='1' imax='1'><i>a</i><i>b</i>"
       "</OneSum></AggregateOnColumns>",
       "a:F,b:U",
       {"nan,nan", "\\N,\\N", "nan,5", "7,nan"},
       "a:F,b:U,x_dmin:F,x_dmax:F",
       {"nan,nan,nan,nan", "\\N,\\N,\\N,\\N", "nan,5,5,5", "7,nan,7,7"}},
      {"empty text is non-null but empty; abc is non-empty and no number",
       "<AggregateOnColumns><OneSum varName='c' sum='0' countNonNull='1' countNonEmpty='1' "
       "countNonZero='1' mean='1'><i>a</i><i>b</i><i>c</i></OneSum></AggregateOnColumns>",
       "a:U,b:U,c:U",
       {"\"\",abc,4", "\\N,0,\\N"},
       "a:U,b:U,c:U,c_countNonNull:K,c_countNonEmpty:K,c_countNonZero:K,c_mean:F",
       {"\"\",abc,4,3,2,1,4", "\\N,0,\\N,1,1,0,0"}},
      {"text forms of K and F values",
       "<AggregateOnColumns><OneSum varName='t' sum='0' smin='1' smax='1' first='1' last='1' "
       "countDistinct='1' mostCommonModality='1' countMostCommonModality='1'><i>k</i><i>f</i>"
       "<i>u</i><i>u2</i></OneSum></AggregateOnColumns>",
       "k:K,f:F,u:U,u2:U",
       {"10,0.5,b,0.5", "\\N,\\N,\\N,\\N"},
       "k:K,f:F,u:U,u2:U,t_smin:U,t_smax:U,t_first:U,t_last:U,t_countDistinct:K,"
       "t_mostCommonModality:U,t_countMostCommonModality:K",
       {"10,0.5,b,0.5,0.5,b,10,0.5,3,0.5,2", "\\N,\\N,\\N,\\N,\\N,\\N,\\N,\\N,0,\\N,\\N"}},
      {"ties go to the value met first",
       "<AggregateOnColumns><OneSum varName='m' sum='0' mostCommonModality='1' "
       "countMostCommonModality='1'><i>a</i><i>b</i><i>c</i><i>d</i></OneSum></AggregateOnColumns>",
       "a:U,b:U,c:U,d:U",
       {"y,x,x,y", "z,y,x,w"},
       "a:U,b:U,c:U,d:U,m_mostCommonModality:U,m_countMostCommonModality:K",
       {"y,x,x,y,y,2", "z,y,x,w,z,1"}},
      {"product and geometric mean",
       "<AggregateOnColumns><OneSum varName='p' sum='0' product='1' "
       "geometricMean='1'><i>a</i><i>b</i>"
       "</OneSum></AggregateOnColumns>",
       "a:K,b:K",
       {"2,8", "\\N,\\N"},
       "a:K,b:K,p_product:F,p_geometricMean:F",
       {"2,8,16,4", "\\N,\\N,1,\\N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runAoc(c.xml, {Table(c.header, c.rows)});
    EXPECT_EQ(r.pin(0).header(), c.expectedHeader);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    EXPECT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
  }
}

// The count must not depend on which other operators are asked for. A NaN counts as non-zero,
// whether from an F cell or from the text nan, while -0, null and text that is no number do not.
TEST(AggregateOnColumnsTest, CountNonZeroAloneCountsAlike) {
  for (const char* others : {"", " mean='1'", " imin='1' stdDev='1'"}) {
    SCOPED_TRACE(others);
    Result r = runAoc(QString("<AggregateOnColumns><OneSum varName='z' sum='0' countNonZero='1'%1>"
                              "<i>a</i><i>b</i><i>c</i></OneSum></AggregateOnColumns>")
                          .arg(others),
                      {Table("a:F,b:U,c:K", {"0,nan,0", "nan,x,3", "-0,1e0,\\N"})});
    // Index 3 is the first result column after a, b and c. It stays the non-zero count in all
    // three variants, because mean, dmin and stdDev come later in the operator order.
    EXPECT_EQ(r.pin(0).k(0, 3), 1u);
    EXPECT_EQ(r.pin(0).k(1, 3), 2u);
    EXPECT_EQ(r.pin(0).k(2, 3), 1u);
  }
}

// --- pin 1

TEST(AggregateOnColumnsTest, DefinitionTableOnPin1) {
  const char* xml =
      "<AggregateOnColumns><OneSum varName='x'><i>a</i></OneSum></AggregateOnColumns>";
  // Neighbouring rows with the same name form one definition, so the last m row, after q, starts a
  // second one. Operator names ignore case, and the empty operator in the second m row leaves the
  // mean in force. The names are not really in order: it is the declared sort that gets checked.
  Table pin1("name:U,column:U,op:U sort=name:A",
             {"m,a,MEAN", "m,b,", "s,a,avg", "s,b,sum", "q,a,countnonnull", "m,b,imax"});
  Result r = runAoc(xml, {Table("a:K,b:K", {"1,3"}), pin1});
  EXPECT_EQ(r.pin(0).header(), "a:K,b:K,x_sum:F,m_mean:F,s_sum:F,q_countNonNull:K,m_dmax:F");
  // For a = 1 and b = 3: x_sum 1, m_mean 2, s_sum 4, q_countNonNull 1 and m_dmax 3.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,3,1,2,4,1,3"}));

  // Without a third column the operator is the sum. A descending sort on the name is accepted as
  // well.
  Result two =
      runAoc(xml, {Table("a:K,b:K", {"1,3"}), Table("name:U,column:U sort=name:Z", {"t,b"})});
  EXPECT_TRUE(harness::sameRows(two.pin(0), {"1,3,1,3"}));

  struct Case {
    Table table;
    const char* xml;
    QString message;
  } cases[] = {
      {Table("name:U sort=name:A", {"t"}), xml,
       "ERROR: Table on pin 1 must have at least 2 columns: the first column is name of the column "
       "to create, the second column contains the name of the columns to sum.\n"},
      {Table("name:U,column:U", {"t,a"}), xml,
       "SumOnColumns: Error: Table on pin 1 is not sorted on the first column OR unsupported "
       "sort-type."},
      {Table("name:U,column:U sort=column:A", {"t,a"}), xml,
       "SumOnColumns: Error: Table on pin 1 is not sorted on the first column OR unsupported "
       "sort-type."},
      {Table("name:U,column:U sort=name:I", {"t,a"}), xml,
       "SumOnColumns: Error: Table on pin 1 is not sorted on the first column OR unsupported "
       "sort-type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    Result e = runAoc(c.xml, {Table("a:K,b:K", {"1,3"}), c.table});
    EXPECT_EQ(e.logTexts(1), QStringList{c.message});
    EXPECT_EQ(e.runState, kRunAborted);
  }
  // With checkSort='0' the unsorted table is accepted, but grouping still looks only at
  // neighbours. The two t rows are split by u, so t_sum appears twice, once for a and once for b.
  Result unchecked =
      runAoc("<AggregateOnColumns checkSort='0'/>",
             {Table("a:K,b:K", {"1,3"}), Table("name:U,column:U", {"t,a", "u,b", "t,b"})});
  EXPECT_EQ(unchecked.pin(0).header(), "a:K,b:K,t_sum:F,u_sum:F,t_sum:F");
  EXPECT_TRUE(harness::sameRows(unchecked.pin(0), {"1,3,1,3,3"}));
}

TEST(AggregateOnColumnsTest, MissingColumns) {
  // The %1 takes the extra attribute. The missing name sits between two real ones, so the lenient
  // run also shows that the columns after it are still used.
  const char* xml =
      "<AggregateOnColumns%1><OneSum "
      "varName='s'><i>a</i><i>nope</i><i>b</i></OneSum></AggregateOnColumns>";
  Result strict = runAoc(QString(xml).arg(""), {Table("a:K,b:K", {"1,2"})});
  EXPECT_EQ(strict.logTexts(1), QStringList{"An error occurred while initializing the "
                                            "'SumOnColumns' Action Columns 'nope' not found?"});
  EXPECT_EQ(strict.runState, kRunAborted);
  // By default a missing column stops the run before any row is written.
  EXPECT_EQ(strict.pin(0).rowCount(), 0);
  Result lenient =
      runAoc(QString(xml).arg(" abortIfMissing='0'"), {Table("a:K,b:K", {"1,2", "3,4"})});
  EXPECT_EQ(lenient.logTexts(2),
            QStringList{"Warning in 'SumOnColumns' Action: Column 'nope' not found?"});
  // The missing column is dropped from the list and the others are summed: 1 + 2 = 3 and 3 + 4 =
  // 7.
  EXPECT_TRUE(harness::sameRows(lenient.pin(0), {"1,2,3", "3,4,7"}));
  EXPECT_EQ(lenient.runState, kRunGoing);
}

TEST(AggregateOnColumnsTest, EmptyInputAndDescriptionOnly) {
  const char* xml =
      "<AggregateOnColumns><OneSum varName='s'><i>a</i></OneSum></AggregateOnColumns>";
  Box box = Box::make<AggregateOnColumns>(xml);
  // The definition names a column that does not exist, which would be logged if pin 1 were read.
  Result empty = box.run({Table("a:K"), Table("name:U,column:U sort=name:A", {"t,nope"})});
  EXPECT_FALSE(empty.pin(0).described);
  EXPECT_TRUE(empty.log.empty());  // pin 1 is not read
  harness::RunOptions describe;
  // The description still needs pin 1, as its definitions add t_sum to the header. One row and one
  // step are enough.
  describe.mustComputeFull = false;
  Result d = runAoc(xml, {Table("a:K", {"1", "2"}), Table("name:U,column:U sort=name:A", {"t,a"})},
                    describe);
  EXPECT_EQ(d.pin(0).header(), "a:K,s_sum:F,t_sum:F");
  EXPECT_EQ(d.pin(0).rowCount(), 1);
  EXPECT_EQ(d.steps, 1);
}

// --- save

TEST(AggregateOnColumnsTest, SaveAndReadBack) {
  AggregateOnColumns prototype(XMLNode::emptyNode(), nullptr);
  SaveStream out;
  prototype.save(out, QString());
  // Without definitions the element is still written with a separate closing tag, not in the short
  // form.
  EXPECT_EQ(out.toQString(), "<AggregateOnColumns version='2.08'>\n</AggregateOnColumns>\n");
  EXPECT_EQ(prototype.getAlternativeNames(), QStringList{"defaultactions.sumoncolumns"});
  // Written exactly as save lays it out, so it can serve as input and as expected text. Only
  // settings away from their defaults appear; sum is on by default and therefore shows up only as
  // sum='0'.
  const QString full =
      "<AggregateOnColumns version='2.08' abortIfMissing='0' checkSort='0' omitSuffix='1'>\n"
      "  <OneSum varName='a&lt;b' countNonNull='1' imin='1'><i>x</i><i>y z</i></OneSum>\n"
      "  <OneSum varName='s'><i>x</i></OneSum>\n"
      "  <OneSum varName='t' sum='0' countMostCommonModality='1'></OneSum>\n"
      "</AggregateOnColumns>\n";
  // Renames the second child element to Other. It must be read like the rest and saved as OneSum,
  // so the name of a child does not matter on reading.
  Box box = Box::make<AggregateOnColumns>(QString(full)
                                              .replace("<OneSum varName='s'", "<Other varName='s'")
                                              .replace("x</i></OneSum>\n  <OneSum varName='t'",
                                                       "x</i></Other>\n  <OneSum varName='t'"));
  EXPECT_EQ(box.saved(), full);
  EXPECT_EQ(Box::make<AggregateOnColumns>(full).saved(), full);
  bool required = false;
  // Pin 1 must be complete before the output columns are known, since its rows define them. The
  // data on pin 0 is not needed for that.
  EXPECT_EQ(box.action().fullTableRequiredToComputeMetas(1, &required), 0);
  EXPECT_TRUE(required);
  // The variable still holds true from the call before, so the answer for pin 0 must really be
  // written.
  EXPECT_EQ(box.action().fullTableRequiredToComputeMetas(0, &required), 0);
  EXPECT_FALSE(required);
}

// --- generated rows against a plain model

struct Cell {
  bool null = false;
  QString text;  // as the table field
  // True for a NaN as well, which takes part in sums and counts. For U it says whether the whole
  // text reads as a number, so 12abc is text only.
  bool numeric = false;
  double number = 0;
};

// Returns the cell as it is written in the table and fills in cell with what it means. The two
// differ where the table needs quotes or its own mark for null.
QString fieldText(char type, std::mt19937& rng, Cell* cell) {
  int roll = int(rng() % 12);
  if (roll == 0) {
    cell->null = true;
    return "\\N";
  }
  if (type == 'U') {
    static const char* words[] = {"\"\"", "abc", "x", "1e3", " 7 ", "nan", "-0", "12abc"};
    if (roll < 5) {
      QString w = words[rng() % 8];
      // QString("") is empty but not null. The model depends on this, as it uses a null string for
      // having no text at all.
      cell->text = w == "\"\"" ? QString("") : w;
      bool ok = false;
      double d = cell->text.toDouble(&ok);
      cell->numeric = ok;
      cell->number = d;
      // The spaces are protected by quotes in the table, while cell keeps the text without the
      // quotes.
      return w == " 7 " ? "\" 7 \"" : w;
    }
  }
  // K runs from 0 to 6, the others from -2 to 2 in steps of a half. Such small ranges make
  // repeated values, zeros and ties frequent.
  double v = type == 'K' ? double(rng() % 7) : double(int(rng() % 9) - 4) / 2;
  if (type == 'F' && roll == 1) v = std::nan("");
  cell->numeric = true;
  cell->number = std::isnan(v) ? kestrilo::defaultNaN() : v;
  cell->text = std::isnan(v) ? "nan" : QString::number(v, 'g', 17);
  return cell->text;
}

TEST(AggregateOnColumnsTest, MatchesAPlainModelOnGeneratedRows) {
  const char types[] = {'K', 'F', 'U', 'F', 'U', 'K'};
  const int columns = 6;
  QString header;
  for (int c = 0; c < columns; ++c)
    header += QString("%1c%2:%3").arg(c ? "," : "").arg(c).arg(types[c]);
  // Definitions: every operator over all columns, over one column, over a few.
  std::vector<std::vector<int>> lists = {{0, 1, 2, 3, 4, 5}, {2}, {1, 3}, {4, 2, 0}};
  QString xml = "<AggregateOnColumns>";
  QString allOps;
  // The attributes come from the action's own operator table, so an added operator is requested
  // here at once. The expected list further down must then get an entry at the same place.
  for (int op = 0; op < kestrilo::kColumnOpCount; ++op)
    allOps += QString(" %1='1'").arg(kestrilo::kColumnOps[op].name);
  for (std::size_t d = 0; d < lists.size(); ++d) {
    xml += QString("<OneSum varName='d%1'%2>").arg(d).arg(allOps);
    for (int c : lists[d]) xml += QString("<i>c%1</i>").arg(c);
    xml += "</OneSum>";
  }
  xml += "</AggregateOnColumns>";
  std::mt19937 rng(424242);
  Table table(header);
  // Keeps the meaning of every generated cell, so that the model works without parsing the table
  // again.
  std::vector<std::vector<Cell>> cells;
  for (int r = 0; r < 2000; ++r) {
    std::vector<Cell> row(columns);
    QStringList fields;
    for (int c = 0; c < columns; ++c) fields << fieldText(types[c], rng, &row[c]);
    table.addRow(fields.join(','));
    cells.push_back(row);
  }
  Result result = runAoc(xml, {table});
  const harness::PinOutput& out = result.pin(0);
  ASSERT_EQ(out.rowCount(), 2000);
  const double null = kestrilo::nullF();
  // Compares two F results. Null is tested first and by its bits, so that it does not pass for an
  // ordinary NaN; other NaNs match each other. Numbers may differ by about 1e-12 relative to their
  // size, since the action and the model may round in a different order.
  auto same = [](double a, double b) {
    std::uint64_t x = std::bit_cast<std::uint64_t>(a), y = std::bit_cast<std::uint64_t>(b);
    if (x == kestrilo::kNullFBits || y == kestrilo::kNullFBits) return x == y;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b || std::fabs(a - b) <= 1e-12 * (1 + std::fabs(b));
  };
  int failures = 0;
  // Stops after the row in which the failures reach five, so that one broken operator does not
  // fill the output.
  for (int r = 0; r < 2000 && failures < 5; ++r) {
    // Results start after the input columns and run definition by definition, each in operator
    // order. The index therefore moves on with every expected entry, even after a failure.
    int col = columns;
    for (const std::vector<int>& list : lists) {
      std::uint32_t nonNull = 0, nonEmpty = 0, nonZero = 0;
      std::vector<double> numbers;
      QStringList texts;
      for (int c : list) {
        const Cell& cell = cells[r][c];
        if (cell.null) continue;
        ++nonNull;
        texts << cell.text;
        if (cell.numeric) {
          numbers.push_back(cell.number);
          ++nonEmpty;
          // A NaN counts as non-zero and zero of either sign does not.
          if (cell.number != 0 || std::isnan(cell.number)) ++nonZero;
        } else if (!cell.text.isEmpty()) {
          ++nonEmpty;
        }
      }
      double sum = 0, product = 1, lo = 0, hi = 0;
      bool anyNumber = false, anyNaN = false;
      for (double x : numbers) {
        sum += x;
        product *= x;
        // A NaN has already gone into sum and product, but it is kept out of the extremes. Only
        // when a row has NaNs and no other number do the extremes become NaN.
        if (std::isnan(x)) {
          anyNaN = true;
          continue;
        }
        if (!anyNumber || x < lo) lo = x;
        if (!anyNumber || x > hi) hi = x;
        anyNumber = true;
      }
      // A double, so that 1 / n in the geometric mean is not cut to 0 by integer division.
      const double n = double(numbers.size());
      double mean = n > 0 ? sum / n : null;
      double m2 = 0;
      // With no numbers the loop does not run, so sum / n is not evaluated for n = 0.
      for (double x : numbers) m2 += (x - sum / n) * (x - sum / n);
      QMap<QString, int> counts;
      QString common;
      // Stays -1 when there is no text. Converted to the unsigned K type this is 4294967295, the
      // value with which a null count is expected to come back.
      int best = -1;
      for (const QString& t : texts) ++counts[t];
      // Walks the texts in column order and replaces only on a higher count, so a tie goes to the
      // text met first: y,x,x,y gives y with 2.
      for (const QString& t : texts)
        if (counts[t] > best) best = counts[t], common = t;
      QString smin, smax;
      for (const QString& t : texts) {
        // isNull means that nothing has been taken yet. An empty text is not null, so it is kept
        // as a real minimum.
        if (smin.isNull() || t < smin) smin = t;
        if (smax.isNull() || smax < t) smax = t;
      }
      // One expected result. The type selects which of f, k and u is compared, and the entries
      // must stand in the order of the operators.
      struct Expect {
        char type;
        double f;
        std::uint32_t k;
        // A null string stands for a null result, as opposed to an empty text.
        QString u;
      } expected[] = {
          {'K', 0, nonNull, {}},
          {'K', 0, nonEmpty, {}},
          {'K', 0, nonZero, {}},
          {'F',
           anyNumber ? lo
           : anyNaN  ? kestrilo::defaultNaN()
                     : null,
           0,
           {}},
          {'F',
           anyNumber ? hi
           : anyNaN  ? kestrilo::defaultNaN()
                     : null,
           0,
           {}},
          {'U', 0, 0, texts.isEmpty() ? QString() : smin},
          {'U', 0, 0, texts.isEmpty() ? QString() : smax},
          {'U', 0, 0, texts.isEmpty() ? QString() : texts.first()},
          {'U', 0, 0, texts.isEmpty() ? QString() : texts.last()},
          {'F', sum, 0, {}},
          {'F', mean, 0, {}},
          {'F', product, 0, {}},
          {'F', n > 0 ? std::pow(product, 1 / n) : null, 0, {}},
          {'F', n > 1 ? std::sqrt(m2 / (n - 1)) : null, 0, {}},
          {'K', 0, std::uint32_t(counts.size()), {}},
          {'U', 0, 0, texts.isEmpty() ? QString() : common},
          {'K', 0, std::uint32_t(best), {}},
      };
      for (const Expect& e : expected) {
        // Qt treats a null and an empty QString as equal, so the text comparison has to check
        // isNull on both sides as well.
        bool ok = e.type == 'F'   ? same(out.f(r, col), e.f)
                  : e.type == 'K' ? out.k(r, col) == e.k
                                  : out.u(r, col) == e.u && out.u(r, col).isNull() == e.u.isNull();
        if (!ok) {
          ADD_FAILURE() << "row " << r << " column " << out.meta.names[col].toStdString() << ": "
                        << out.rows[r].toStdString();
          ++failures;
        }
        ++col;
      }
    }
  }
}

// Each result depends on its own row alone, so any split of the rows must give the same set of
// output rows.
TEST(AggregateOnColumnsTest, ParallelRunsGiveTheLoneRunsRows) {
  const char* xml =
      "<AggregateOnColumns><OneSum varName='s' mean='1' "
      "smax='1'><i>a</i><i>b</i></OneSum></AggregateOnColumns>";
  Table input("p:K,a:F,b:U");
  // The texts v0 to v4 are not numbers, so sum and mean rest on a alone, while smax compares the
  // texts of both columns.
  for (int i = 0; i < 3000; ++i)
    input.addRow(QString("%1,%2,v%3").arg(i % 17).arg(i * 0.5).arg(i % 5));
  // The definitions have no column p to split on, yet every instance with rows needs them: without
  // them its rows would lack the m_dmin value.
  Table pin1("name:U,column:U,op:U sort=name:A", {"m,a,imin", "m,p,"});
  Result alone = runAoc(xml, {input, pin1});
  for (int instances : {1, 2, 8}) {
    SCOPED_TRACE(instances);
    Box box = Box::make<AggregateOnColumns>(xml);
    Result r = box.runParallel({input, pin1}, instances, "p");
    // Compared without order, since the instances' rows may be interleaved differently from the
    // lone run.
    EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(0), alone.pin(0).rows));
    EXPECT_EQ(r.runState, kRunGoing);
    EXPECT_EQ(r.hasError, 0);
  }
}

}  // namespace
