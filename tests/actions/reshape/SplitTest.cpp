/*
 * Checks how the Split action cuts text columns into pieces and appends them as new columns behind
 * the input's own. A table of cases covers separators, trimming, column naming and the ways the
 * number of pieces is decided; further tests cover errors, empty input, the description-only pass
 * and saving. splitModel then predicts the pieces for random texts, and a last test compares
 * parallel runs with a lone one. Expected rows repeat the unsplit input fields first, followed by
 * the pieces.
 */
#include <gtest/gtest.h>

#include <random>

#include "actions/reshape/Split.h"
#include "tests/actions/reshape/ReshapeChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;
using reshape_checks::expectClean;
using reshape_checks::expectStopped;

namespace {

// The attributes are pasted in as raw XML, so a tab has to be passed as a character reference.
// Filling both places in one arg call keeps a '%2' inside the attributes from being replaced.
QString splitXml(const QString& attributes, const QStringList& columns) {
  return QString("<Split %1>%2</Split>").arg(attributes, reshape_checks::itemList(columns));
}

Result runSplit(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  return reshape_checks::run<Split>(xml, inputs, options);
}

// Unless a fixed count applies, the first row sets the number of new columns. After "x;y;z" there
// are three: "p;q" gets null for the third and "1;2;3;4" loses its 4. A null text gives only
// nulls, while an empty text gives one empty piece and then nulls.
TEST(SplitTest, PiecesFillTheColumnsTheFirstRowDecided) {
  struct Case {
    const char* name;
    QString attributes;
    const char* header;
    QStringList rows;
    const char* expectedHeader;
    QStringList expected;
  } cases[] = {
      {"later rows: fewer pieces are null, more are dropped",
       "sep=';'",
       "a:U",
       {"x;y;z", "p;q", "1;2;3;4", "\\N", "\"\"", "last;"},
       "a:U,a_S0:U,a_S1:U,a_S2:U",
       {"x;y;z,x,y,z", "p;q,p,q,\\N", "1;2;3;4,1,2,3", "\\N,\\N,\\N,\\N", "\"\",\"\",\\N,\\N",
        "last;,last,\"\",\\N"}},
      {"an empty separator is the space, never trimmed",
       "",
       "a:U",
       {"a b c", "a  b"},
       "a:U,a_S0:U,a_S1:U,a_S2:U",
       {"a b c,a,b,c", "a  b,a,\"\",b"}},
      {"pieces are trimmed of spaces and tabs",
       "sep=','",
       "a:U",
       {"\" a ,\tb\"", "\"x y,\"", "\"  ,  \""},
       "a:U,a_S0:U,a_S1:U",
       {"\" a ,\tb\",a,b", "\"x y,\",x y,\"\"", "\"  ,  \",\"\",\"\""}},
      {"no trimming",
       "sep=',' trim='0'",
       "a:U",
       {"\" a ,\tb\""},
       "a:U,a_S0:U,a_S1:U",
       {"\" a ,\tb\",\" a \",\"\tb\""}},
      {"a tab separator trims spaces",
       "sep='&#9;'",
       "a:U",
       {"\" a \t b \""},
       "a:U,a_S0:U,a_S1:U",
       {"\" a \t b \",a,b"}},
      {"line breaks: CR LF, CR and LF",
       "sep='LB'",
       "a:U",
       {"\"1\r\n2\r3\n4\"", "\"x\n\ny\""},
       "a:U,a_S0:U,a_S1:U,a_S2:U,a_S3:U",
       {"\"1\r\n2\r3\n4\",1,2,3,4", "\"x\n\ny\",x,\"\",y,\\N"}},
      {"the suffix", "sep=';' suffix='#'", "a:U", {"1;2"}, "a:U,a#0:U,a#1:U", {"1;2,1,2"}},
      {"names from the column's own name",
       "sep=';' useSuffix='0'",
       "city; zip:U",
       {"Paris;75001;x"},
       "city; zip:U,city:U,zip:U,city; zip_S2:U",
       {"Paris;75001;x,Paris,75001,x"}},
      {"a fixed count",
       "sep=';' fixed='1' number='${N}'",
       "a:U",
       {"1", "1;2;3;4"},
       "a:U,a_S0:U,a_S1:U,a_S2:U",
       {"1,1,\\N,\\N", "1;2;3;4,1,2,3"}},
      {"a fixed count that is no number is not fixed",
       "sep=';' fixed='1' number='x'",
       "a:U",
       {"1;2"},
       "a:U,a_S0:U,a_S1:U",
       {"1;2,1,2"}},
      {"several columns, fixed has no effect",
       "sep=';' fixed='1' number='3'",
       "a:U,b:U",
       {"1;2,3"},
       "a:U,b:U,a_S0:U,a_S1:U,b_S0:U",
       {"1;2,3,1,2,3"}},
      {"a 'K' column is split as its decimal text",
       "sep='0'",
       "k:K,u:U",
       {"1020,x", "\\N,y"},
       "k:K,u:U,k_S0:U,k_S1:U,k_S2:U",
       {"1020,x,1,2,\"\"", "\\N,y,\\N,\\N,\\N"}},
      {"the input's sort passes",
       "sep=';'",
       "a:U,b:K sort=b:0",
       {"x;y,1"},
       "a:U,b:K,a_S0:U,a_S1:U sort=b:0",
       {"x;y,1,x,y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table input(c.header, c.rows);
    // The first column is split; with two text columns, both.
    QStringList columns{QString(c.header).section(':', 0, 0)};
    if (QString(c.header) == "a:U,b:U") columns << "b";
    Box box = Box::make<Split>(splitXml(c.attributes, columns));
    // Only the fixed-count case refers to N. Its first row, "1", would make a single new column,
    // so the three expected ones prove that the variable was resolved. The value has to be set
    // between building and running, which is why runSplit is not used here.
    box.setVariable("N", "3");
    Result r = box.run({input});
    EXPECT_EQ(r.pin(0).header().toStdString(), c.expectedHeader);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

TEST(SplitTest, LongPiecesTakeLongerPrefixes) {
  const QString a(200, 'a'), b(20000, 'b');
  Result r = runSplit(splitXml("sep='|'", {"t"}), {Table("t:U", {a + "|" + b})});
  ASSERT_EQ(r.pin(0).rowCount(), 1);
  // Column 0 is the unsplit text, so the pieces start at column 1.
  EXPECT_EQ(r.pin(0).u(0, 1), a);
  EXPECT_EQ(r.pin(0).u(0, 2), b);
}

TEST(SplitTest, ErrorsStopTheRun) {
  expectStopped(runSplit(splitXml("", {"a", "nope"}), {Table("a:U", {"x"})}),
                "ERROR: column 'nope' not found.\n");
  // The limit applies to the whole output row: 2000000 pieces plus the input column a make the
  // 2000001 in the message.
  expectStopped(runSplit(splitXml("fixed='1' number='2000000'", {"a"}), {Table("a:U", {"x"})}),
                "ERROR in 'Split': the pieces of column 'a' (setting 'number' or its first value) "
                "make 2000001 output columns, more than 1048576.\n");
}

TEST(SplitTest, EmptyInputGivesNothing) {
  Result r = runSplit(splitXml("", {"a"}), {Table("a:U")});
  EXPECT_FALSE(r.pin(0).described);
  expectClean(r);
}

TEST(SplitTest, DescriptionOnlyPass) {
  reshape_checks::expectDescribesLikeTheFullRun<Split>(splitXml("sep=';'", {"a"}),
                                                       {Table("a:U", {"1;2", "3"})});
}

TEST(SplitTest, SavesAndReadsBack) {
  reshape_checks::expectSaves<Split>("<Split/>", "<Split version='2.08'>\n  \n</Split>\n");
  reshape_checks::expectSaves<Split>(
      "<Split sep=';' suffix='_' useSuffix='0' fixed='1' trim='0' number='4'><i>a</i></Split>",
      "<Split version='2.08' sep=';' suffix='_' useSuffix='0' fixed='1' trim='0' number='4'>\n"
      "  <i>a</i>\n</Split>\n");
  // The suffix and number given here equal the defaults, so they are left out of the saved text.
  // The tab must be saved as a character reference, because an XML parser turns a raw tab in an
  // attribute into a space.
  reshape_checks::expectSaves<Split>("<Split sep='&#9;' suffix='_S' number='10'/>",
                                     "<Split version='2.08' sep='&#9;'>\n  \n</Split>\n");
}

// --- a plain model on generated texts

// Pieces of `text`: cut at `sep`, the k-th piece ends at the k-th separator, missing pieces
// null, blanks trimmed unless the separator is the space.
QStringList splitModel(const QString& text, QChar sep, int columns, bool trim) {
  // Empty parts are kept: "a;;b" gives a, an empty piece and b, and an empty text still gives one
  // empty piece. Parts beyond `columns` are never visited and so dropped.
  QStringList parts = text.split(sep);
  QStringList out;
  for (int i = 0; i < columns; ++i) {
    if (i >= parts.size()) {
      out << "\\N";
      continue;
    }
    QString piece = parts[i];
    if (trim && sep != ' ') {
      while (!piece.isEmpty() && (piece.front() == ' ' || piece.front() == '\t'))
        piece.remove(0, 1);
      while (!piece.isEmpty() && (piece.back() == ' ' || piece.back() == '\t')) piece.chop(1);
    }
    // The quotes tell an empty piece from the bare null marker above and protect commas and
    // blanks. The texts passed in contain no quote character, so none needs escaping.
    out << "\"" + piece + "\"";
  }
  return out;
}

TEST(SplitTest, MatchesThePlainModelOnGeneratedTexts) {
  std::mt19937 rng(1234);
  const QString alphabet = "ab ;,\t|";
  for (int round = 0; round < 60; ++round) {
    const QChar sep = QString(";, |")[static_cast<int>(rng() % 4)];
    const bool trim = rng() % 2;
    QStringList texts;
    for (int r = 0; r < 50; ++r) {
      QString t;
      for (int i = static_cast<int>(rng() % 12); i > 0; --i)
        t += alphabet[static_cast<int>(rng() % alphabet.size())];
      texts << t;
    }
    // Mirrors the rule that the first row decides: two separators in texts[0] mean three pieces
    // for all 50 rows, and an empty first text means one.
    const int columns = texts[0].count(sep) + 1;
    Table input("t:U,n:K");
    QStringList expected;
    for (int r = 0; r < texts.size(); ++r) {
      const QString field = "\"" + texts[r] + "\"";
      input.addRow(field + "," + QString::number(r));
      expected << (QStringList{field, QString::number(r)} +
                   splitModel(texts[r], sep, columns, trim))
                      .join(',');
    }
    SCOPED_TRACE(QString("sep '%1' trim %2").arg(sep).arg(trim).toStdString());
    Result r = runSplit(splitXml(QString("sep='%1' trim='%2'").arg(sep).arg(trim ? 1 : 0), {"t"}),
                        {input});
    EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    expectClean(r);
  }
}

TEST(SplitTest, ParallelRunsGiveTheLoneRunsRows) {
  Table input("g:K,t:U");
  // Each text has exactly three pieces, so the header is the same whichever row an instance sees
  // first. For i = 18 the row is 5,a5;b;c18, and the running number at the end keeps the rows
  // distinct, so a lost or doubled one is noticed.
  for (int i = 0; i < 2000; ++i) input.addRow(QString("%1,a%1;b;c%2").arg(i % 13).arg(i));
  const QString xml = splitXml("sep=';'", {"t"});
  reshape_checks::expectParallelLikeAlone<Split>(xml, {input}, "g");
}

}  // namespace
