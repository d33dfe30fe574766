// Graphs with the reshaping actions run end to end through the kestrilo executable, against
// plain models of what each action does; bad input stops the run with exit 1 and no output.

#include <gtest/gtest.h>

#include <QFile>
#include <map>
#include <random>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// Builds input tables and the expected output lines side by side in one loop, runs a graph over
// the tables with the kestrilo executable and compares the files it writes. The fixture gives each
// test its own scratch directory, and its run helper wraps the boxes in a graph and overwrites
// graph.xml, so one test can make several runs. Expected lists start with the header line, as
// whole files are compared. Where several instances work at once, both sides are sorted first,
// since the order of rows is then open.
class ReshapeGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString path(const QString& name) const { return dir_.path(name); }
  void write(const QString& name, const QString& text) const { dir_.write(name, text); }
  // Skipping empty parts drops the piece after the last line end, so a file of n lines gives n
  // entries.
  QStringList lines(const QString& name) const {
    return dir_.read(name).split('\n', Qt::SkipEmptyParts);
  }
  ProcessResult run(const QString& boxes) {
    write("graph.xml", "<Graph>\n" + boxes + "</Graph>\n");
    return runKestrilo({"run", path("graph.xml"), "--quiet"});
  }

  kestrilo_cli_test::ScratchDir dir_;
};

// Takes the list by value, so the caller's order stays intact. Sorting both sides ignores order
// but still notices a row that is missing or written twice. The header is sorted along with the
// rows.
QStringList sorted(QStringList rows) {
  rows.sort();
  return rows;
}

TEST_F(ReshapeGraphTest, FlattenPivotsAloneAndInParallel) {
  std::mt19937 rng(3);
  const QStringList categories{"red", "green", "blue"};
  QString csv = "id,cat,v\n";
  QStringList expected{"id,v_red,v_green,v_blue"};
  for (int id = 0; id < 3000; ++id) {
    std::map<int, QString> values;
    // The bound is drawn again on each turn. The first turn always runs and a fifth never can, so
    // an id gets one to four rows.
    for (int r = 0; r < 1 + static_cast<int>(rng() % 4); ++r) {
      const int c = static_cast<int>(rng() % 4);  // 3: a category not on pin 1
      const QString v = QString::number(rng() % 1000);
      csv += QString("%1,%2,%3\n").arg(id).arg(c < 3 ? categories[c] : "grey").arg(v);
      // A category that comes twice for one id keeps its later value: red 1 followed by red 7
      // leaves 7.
      if (c < 3) values[c] = v;
    }
    QStringList row{QString::number(id)};
    // The loop runs over all three categories, so one that is absent leaves an empty field. An id
    // with nothing but grey rows still gets its line, such as "5,,,".
    for (int c = 0; c < 3; ++c) row << (values.count(c) ? values[c] : QString());
    expected << row.join(',');
  }
  write("long.csv", csv);
  // The order of this file is also the order of the new columns, v_red, v_green, v_blue.
  write("cats.csv", "cat\n" + categories.join('\n') + "\n");
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    ProcessResult r =
        run(QString("<ReadCSV id='in' file='long.csv' columns='id:K,cat:U,v:K' sort='id:0'/>\n"
                    "<ReadCSV id='cats' file='cats.csv' columns='cat:U'/>\n"
                    "<Flatten id='f' in='in,cats' key='id' category='cat' parallel='%1' "
                    "partition='id'><ToTranspose><i>v</i></ToTranspose></Flatten>\n"
                    "<WriteCSV id='out' in='f' file='wide.csv'/>\n")
                .arg(parallel));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    const QStringList out = lines("wide.csv");
    if (parallel == 1) {
      EXPECT_EQ(out, expected);  // the last key's row included
    } else {
      // With four instances the ids may come out in another order, so only the set of lines is
      // compared.
      EXPECT_EQ(sorted(out), sorted(expected));
    }
  }
}

TEST_F(ReshapeGraphTest, UnflattenAndSelectColumnsAndSplit) {
  QString csv = "id,a1,b1,a2,b2,addr\n";
  QStringList unflattened{"a,b,set,id"}, selected{"addr,id"},
      split{"id,addr,addr_S0,addr_S1,addr_S2"};
  for (int i = 0; i < 2000; ++i) {
    const QString a1 = QString("x%1").arg(i), a2 = QString("y%1").arg(i);
    // b2 is null for each fifth row, so the second set of row 10 is "y10,,s2,10": a null is
    // carried over and the row is kept.
    const QString b1 = QString::number(i * 2), b2 = i % 5 ? QString::number(i * 3) : QString();
    // Row 0 gives "s0;c0;z" with three pieces, which matches the three columns in the split
    // header. Row 2 gives only "s2;c2", since (2 + 1) % 3 is 0.
    const QString addr = QString("s%1;c%2%3").arg(i).arg(i % 7).arg((i + 1) % 3 ? ";z" : "");
    csv += QString("%1,%2,%3,%4,%5,%6\n").arg(i).arg(a1, b1, a2, b2, addr);
    // One input row becomes two output rows, set s1 before s2, with the common column last.
    unflattened << QString("%1,%2,s1,%3").arg(a1, b1).arg(i)
                << QString("%1,%2,s2,%3").arg(a2, b2).arg(i);
    selected << QString("%1,%2").arg(addr).arg(i);
    // Missing pieces are filled up with nulls to three, so row 2 ends in an empty field.
    QStringList parts = addr.split(';');
    while (parts.size() < 3) parts << QString();
    split << QString("%1,%2,%3").arg(i).arg(addr, parts.join(','));
  }
  write("wide.csv", csv);
  // One reader feeds three branches in a single run. Split gets its rows through a second
  // SelectColumns that keeps just id and addr, so its output has no other input columns.
  ProcessResult r =
      run("<ReadCSV id='in' file='wide.csv' columns='id:K,a1:U,b1:K,a2:U,b2:K,addr:U'/>\n"
          "<Unflatten id='u' in='in' newNames='a,b' setColumnName='set'><common><i>id</i></common>"
          "<sets><set name='s1'><i>a1</i><i>b1</i></set><set name='s2'><i>a2</i><i>b2</i></set>"
          "</sets></Unflatten>\n"
          "<SelectColumns id='s' in='in' parallel='3'><c>addr</c><c>id</c></SelectColumns>\n"
          "<SelectColumns id='s2' in='in'><c>id</c><c>addr</c></SelectColumns>\n"
          "<Split id='p' in='s2' sep=';'><i>addr</i></Split>\n"
          "<WriteCSV id='o1' in='u' file='long.csv'/>\n"
          "<WriteCSV id='o2' in='s' file='selected.csv'/>\n"
          "<WriteCSV id='o3' in='p' file='split.csv'/>\n");
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  EXPECT_EQ(lines("long.csv"), unflattened);
  // This branch runs with parallel='3', so its rows are compared in any order; the two others must
  // also keep the order.
  EXPECT_EQ(sorted(lines("selected.csv")), sorted(selected));
  EXPECT_EQ(lines("split.csv"), split);
}

// Split straight after ReadCSV takes whole runs of rows and hands them on with only the
// pieces added; two split columns, nulls, empty texts and pieces, blanks to trim, more pieces
// than the first row had and fewer, over many runs.
TEST_F(ReshapeGraphTest, SplitOverRunsGivesTheModelsRows) {
  std::mt19937 rng(17);
  const QString letters = "abcdefghjklmopqrstuvwxyz";  // no "inf" or "nan", which are numbers
  // Joins up to `pieces` random pieces of 0 to 6 characters, about one in five of them a blank.
  // With zero pieces, or one empty piece, the result is an empty text.
  auto text = [&](int pieces) {
    QStringList parts;
    for (int p = 0; p < pieces; ++p) {
      QString piece;
      for (int n = static_cast<int>(rng() % 7); n > 0; --n)
        piece += rng() % 5 == 0 ? QChar(' ') : letters[static_cast<int>(rng() % letters.size())];
      parts << piece;
    }
    return parts.join(';');
  };
  // The writer's field of a text: an empty text quoted, a null nothing.
  auto field = [](const QString& t, bool null) {
    return null ? QString() : t.isEmpty() ? "\"\"" : t;
  };
  // Pieces are trimmed, those beyond `columns` are dropped, and places without a piece become
  // null. "x ;y" over three columns gives x, y and a null. An empty text that is not null counts
  // as one empty piece, so it gives "" first and nulls after it.
  auto pieces = [&](const QString& t, bool null, int columns) {
    QStringList out;
    const QStringList parts = t.split(';');
    for (int i = 0; i < columns; ++i)
      out << (null || i >= parts.size() ? QString() : field(parts[i].trimmed(), false));
    return out;
  };
  QString csv = "id,t,u\n";
  QStringList expected{"id,t,u,t_S0,t_S1,t_S2,u_S0,u_S1"};
  for (int i = 0; i < 30000; ++i) {
    // The first row is set by hand because its piece counts, three and two, are the numbers of
    // columns in the expected header. It is never null for the same reason.
    QString t = i == 0 ? "x ;y;z" : text(static_cast<int>(rng() % 6));
    QString u = i == 0 ? "p;q" : text(static_cast<int>(rng() % 4));
    const bool tNull = i > 0 && rng() % 9 == 0, uNull = i > 0 && rng() % 9 == 0;
    // The text column keeps the blank as it is, while the piece made from it is trimmed and
    // written as a quoted empty text.
    if (!tNull && t.isEmpty() && rng() % 2) t = " ";  // a blank text, trimmed to an empty piece
    csv += QString("%1,%2,%3\n").arg(i).arg(field(t, tNull), field(u, uNull));
    expected << (QStringList{QString::number(i), field(t, tNull), field(u, uNull)} +
                 pieces(t, tNull, 3) + pieces(u, uNull, 2))
                    .join(',');
  }
  write("in.csv", csv);
  ProcessResult r =
      run("<ReadCSV id='in' file='in.csv' columns='id:K,t:U,u:U'/>\n"
          "<Split id='p' in='in' sep=';'><i>t</i><i>u</i></Split>\n"
          "<WriteCSV id='o' in='p' file='split.csv'/>\n");
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  const QStringList got = lines("split.csv");
  // The sizes must agree first, since the loop uses one index for both lists.
  ASSERT_EQ(got.size(), expected.size());
  // ASSERT stops at the first wrong line. One early slip could otherwise report thousands of
  // lines.
  for (int i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "line " << i;
}

TEST_F(ReshapeGraphTest, NaiveDeduplicateRoutesEveryRow) {
  std::mt19937 rng(11);
  QString csv = "k,v\n";
  QStringList first{"k,v,n"}, once{"k,v"}, repeated{"k,v"};
  int key = 0;
  // i has no step here because the inner loop advances it row by row. The last run is finished
  // even when it passes 5000, so there are at most 5003 rows.
  for (int i = 0; i < 5000;) {
    const int run = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < run; ++r, ++i) {
      const QString row = QString("%1,v%2").arg(key).arg(i);
      csv += row + "\n";
      // n='2' lets the first two rows of a key through, numbered 1 and 2. A run of four rows thus
      // puts two on pin 0 and all four on pin 2, while a key with a single row goes to pins 0 and
      // 1.
      if (r < 2) first << row + "," + QString::number(r + 1);
      (run == 1 ? once : repeated) << row;
    }
    // The key grows by 1 or 2, so a key never comes back after its run. That keeps the table
    // sorted by k and makes one run the same as one key.
    key += 1 + static_cast<int>(rng() % 2);
  }
  write("in.csv", csv);
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    ProcessResult r = run(QString("<ReadCSV id='in' file='in.csv' columns='k:K,v:U' sort='k:0'/>\n"
                                  "<NaiveDeduplicate id='d' in='in' n='2' counterName='n' "
                                  "outputDuplicates='1' parallel='%1' partition='k'><i>k</i>"
                                  "</NaiveDeduplicate>\n"
                                  "<WriteCSV id='o0' in='d:0' file='first.csv'/>\n"
                                  "<WriteCSV id='o1' in='d:1' file='once.csv'/>\n"
                                  "<WriteCSV id='o2' in='d:2' file='repeated.csv'/>\n")
                              .arg(parallel));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(sorted(lines("first.csv")), sorted(first));
    EXPECT_EQ(sorted(lines("once.csv")), sorted(once));
    EXPECT_EQ(sorted(lines("repeated.csv")), sorted(repeated));
    // With one instance the order is settled too, so the lines are compared once more as they
    // stand.
    if (parallel == 1) {
      EXPECT_EQ(lines("first.csv"), first);
      EXPECT_EQ(lines("repeated.csv"), repeated);
    }
  }
  // A parallel run on another column is refused before any row is read.
  ProcessResult refused = run(
      "<ReadCSV id='in' file='in.csv' columns='k:K,v:U' sort='k:0'/>\n"
      "<NaiveDeduplicate id='d' in='in' parallel='2' partition='v'><i>k</i></NaiveDeduplicate>\n"
      "<WriteCSV id='o' in='d' file='refused.csv'/>\n");
  // Rows are split up by v here, while duplicates are counted by k. Rows of one key could then
  // land in different instances, each with a count of its own.
  EXPECT_EQ(refused.exit, 1);
  EXPECT_TRUE(refused.err.contains("Please select the column 'k' as partition-column"))
      << refused.err.toStdString();
  EXPECT_FALSE(dir_.exists("refused.csv"));
}

TEST_F(ReshapeGraphTest, AppendStacksManyPinsAndSkipsEmptyOnes) {
  write("a.csv", "id,name\n1,ann\n2,bob\n");
  // This table has a header and no rows, yet it brings the column 'extra' that a.csv lacks. Placed
  // first or in the middle, it must add no row and not end the output early.
  write("empty.csv", "id,name,extra\n");
  write("c.csv", "extra,name,id\nx,cid,3\n");
  const QString readers =
      "<ReadCSV id='a' file='a.csv' columns='id:K,name:U'/>\n"
      "<ReadCSV id='e' file='empty.csv' columns='id:K,name:U,extra:U'/>\n"
      "<ReadCSV id='c' file='c.csv' columns='extra:U,name:U,id:K'/>\n";
  // Mode 0 gives id and name, without the extra column of c.csv. Mode 2 gives the columns of all
  // inputs, with an empty field where an input lacks one: ",1,ann". Mode 5 gives only the column
  // listed in the box. Rows follow the order of the pins, so "c,e,a" starts with cid.
  struct Case {
    int mode;
    const char* order;
    QStringList expected;
  } cases[] = {
      {0, "a,e,c", {"id,name", "1,ann", "2,bob", "3,cid"}},
      {2, "e,a,c", {"extra,id,name", ",1,ann", ",2,bob", "x,3,cid"}},
      {5, "c,e,a", {"name", "cid", "ann", "bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The column list is present in each case, though only the result of mode 5 is narrowed to it.
    ProcessResult r = run(readers + QString("<Append id='all' in='%1' nPinIn='3' output='%2'>"
                                            "<i>name</i></Append>\n"
                                            "<WriteCSV id='o' in='all' file='all.csv'/>\n")
                                        .arg(c.order)
                                        .arg(c.mode));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(lines("all.csv"), c.expected);
  }
}

TEST_F(ReshapeGraphTest, BadInputStopsWithoutOutput) {
  write("a.csv", "id,name\n1,ann\n");
  // The values suit the types that the first case declares, a text id and a numeric name, so both
  // files can be read and only the types of the two pins clash.
  write("b.csv", "id,name\nx,2\n");
  write("cats.csv", "cat\nred\nred\n");
  // The boxes of a case must name their last action 'x', because the loop appends a writer that
  // reads from it.
  struct Case {
    const char* name;
    QString boxes;
    const char* message;
  } cases[] = {
      {"Append: columns that clash",
       "<ReadCSV id='a' file='a.csv' columns='id:K,name:U'/>\n"
       "<ReadCSV id='b' file='b.csv' columns='id:U,name:K'/>\n"
       "<Append id='x' in='a,b' output='0'/>\n",
       "The Meta-type of the column 'id' do not match on pin 0 (type=K) and on pin 1 (type=U)"},
      {"Flatten: a category twice",
       "<ReadCSV id='a' file='a.csv' columns='id:K,name:U' sort='id:0'/>\n"
       "<ReadCSV id='c' file='cats.csv' columns='cat:U'/>\n"
       "<Flatten id='x' in='a,c' key='id' category='name'><ToTranspose><i>id</i></ToTranspose>"
       "</Flatten>\n",
       "Error: duplicate rows ('red') in table on pin 1?"},
      {"SelectColumns: an unknown column",
       "<ReadCSV id='a' file='a.csv' columns='id:K,name:U'/>\n"
       "<SelectColumns id='x' in='a'><c>nope</c></SelectColumns>\n",
       "The column 'nope' is missing on input pin 0."},
      {"InsertKey: an endless source with nothing to stop it",
       "<InsertKey id='x' isInfinite='1'/>\n",
       "ERROR in 'InsertKey': isInfinite='1' makes rows without end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.boxes + "<WriteCSV id='o' in='x' file='out.csv'/>\n");
    EXPECT_EQ(r.exit, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    // A stopped run must not leave a file that could pass for a complete result. The cases share
    // its name, so one left behind would also fail the cases after it.
    EXPECT_FALSE(dir_.exists("out.csv"));
  }
}

TEST_F(ReshapeGraphTest, InsertKeyNumbersRowsAndBoundsItsEndlessForm) {
  // An endless InsertKey needs no input, and maxRows is what ends it; the endless source with no
  // such limit is refused in the test above. The second InsertKey takes its rows from the first
  // and numbers them in a column of its own.
  ProcessResult r =
      run("<InsertKey id='gen' isInfinite='1' maxRows='100000' startCount='5'>"
          "<c name='tag' value='t'/></InsertKey>\n"
          "<InsertKey id='num' in='gen' keyType='0' columnName='text'/>\n"
          "<WriteCSV id='o' in='num' file='rows.csv'/>\n");
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  const QStringList out = lines("rows.csv");
  // 100000 rows and the header. The check also guards out[0] and the lines picked below.
  ASSERT_EQ(out.size(), 100001);
  EXPECT_EQ(out[0], "Key,tag,text");
  for (int i = 1; i < out.size(); i += 9999)
    EXPECT_EQ(out[i], QString("%1,t,\"%2\"").arg(i + 4).arg(i - 1));
}

}  // namespace
