// kestrilo preview: the first rows of one pin, from a run stopped as soon as the pin made them,
// with no output file written; against a model of the rows and WriteCSV's own text.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// Rows of the large graph: enough that a whole run takes a while, fewer under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kLargeRows = 1000000;
#else
// The numbers run from 0, so 9999999, which the large graph's sink looks for, occurs only with
// this count, in the very last row. With a million rows the sink finds none.
constexpr long long kLargeRows = 10000000;
#endif

// Compares the text that the preview command prints with rows worked out by hand or written by a
// full run of the same graph. The fixture keeps graph.xml and the input tables in one scratch
// directory and can list its files, which shows whether a preview left output behind. Where a test
// needs both commands, the preview goes first, because the full run creates out.csv. The last test
// feeds wrong arguments and expects a usage error.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  ProcessResult preview(const QStringList& args) {
    return runKestrilo(QStringList{"preview", dir_.path("graph.xml")} + args);
  }
  // The files of the scratch directory, hidden ones (a sink's temporary file) included.
  QStringList files() const {
    QStringList names = QDir(dir_.root()).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    return names;
  }
  kestrilo_cli_test::ScratchDir dir_;
};

TEST_F(PreviewTest, StopsEarlyOnALargeInputWithTheRightRowsAndNoOutput) {
  // A counter, its running sum, and a sink that keeps one row in ten million: the whole run
  // reads every row, the preview of the sum only its first five.
  dir_.write("graph.xml",
             QString("<Graph>\n"
                     "  <InsertKey id='numbers' isInfinite='1' maxRows='%1' columnName='n'/>\n"
                     "  <Accumulator id='sum' in='numbers' colAcc='n' outColName='total'/>\n"
                     "  <RegularExpressionTest id='pick' in='sum' column='n' regexp='9999999'/>\n"
                     "  <WriteCSV id='out' in='pick' file='out.csv'/>\n"
                     "</Graph>\n")
                 .arg(kLargeRows));
  QElapsedTimer timer;
  timer.start();
  ProcessResult shown = preview({"sum", "-n", "5"});
  // restart returns the time so far and sets the clock back to zero in one step.
  const qint64 previewMs = timer.restart();
  ASSERT_EQ(shown.exit, 0) << shown.err.toStdString();
  // This has to come before the whole run, which writes out.csv into the same directory.
  EXPECT_EQ(files(), QStringList({"graph.xml"})) << "the preview wrote output";
  EXPECT_TRUE(shown.err.isEmpty()) << shown.err.toStdString();

  QString expected = "n  total\nK      F\n-  -----\n";
  // The sum of 0 to n is n(n+1)/2, so the last row, n = 4, shows 10. It is padded on the left to 5
  // characters, the width of the heading "total".
  for (int n = 0; n < 5; ++n) expected += QString("%1  %2\n").arg(n).arg(n * (n + 1) / 2, 5);
  EXPECT_EQ(shown.out, expected);

  timer.restart();
  ProcessResult whole = runKestrilo({"run", dir_.path("graph.xml"), "--quiet"}, 300000);
  const qint64 wholeMs = timer.elapsed();
  ASSERT_EQ(whole.exit, 0) << whole.err.toStdString();
  // The file is expected even when no row passes the sink's test, as happens with the smaller row
  // count.
  EXPECT_TRUE(dir_.exists("out.csv"));
  // The times are only printed. A check on them would make the result depend on the load of the
  // machine.
  std::printf("[ preview ] %lld rows: preview %lld ms, whole run %lld ms (ratio %.3f)\n",
              kLargeRows, static_cast<long long>(previewMs), static_cast<long long>(wholeMs),
              wholeMs > 0 ? static_cast<double>(previewMs) / wholeMs : 0.0);
}

TEST_F(PreviewTest, FewerRowsThanAskedNullsAndMisreadableTexts) {
  // The five labels are a plain text, an empty text in quotes, a null, the word null as a text,
  // and a text with a leading blank.
  dir_.write("in.csv", "id,label\n1,plain\n2,\"\"\n3,\n4,null\n5,\" padded\"\n");
  dir_.write("graph.xml",
             "<Graph>\n  <ReadCSV id='in' file='in.csv' columns='id:K,label:U'/>\n"
             "  <WriteCSV id='out' in='in' file='out.csv'/>\n</Graph>\n");
  ProcessResult r = preview({"in:0"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  // A null is shown as the bare word, so the text null has to be quoted to be told apart; the
  // empty and the padded text are quoted so that their blanks can be seen. Numbers stand to the
  // right of their column and texts to the left.
  EXPECT_EQ(r.out,
            "id  label\n"
            " K  U\n"
            "--  ---------\n"
            " 1  plain\n"
            " 2  \"\"\n"
            " 3  null\n"
            " 4  \"null\"\n"
            " 5  \" padded\"\n");
  EXPECT_FALSE(dir_.exists("out.csv"));
}

TEST_F(PreviewTest, CsvIsWhatWriteCsvWrites) {
  QString table = "k,x,t\n";
  // Rows whose number divides by 7 have a null key, and those that divide by 5 an empty text. The
  // other texts hold a comma, so the writer has to quote them: row 8 is 8,0.8,"t, 8".
  for (int i = 0; i < 60; ++i)
    table += QString("%1,%2,%3\n")
                 .arg(i % 7 == 0 ? QString() : QString::number(i))
                 .arg(i * 0.1)
                 .arg(i % 5 == 0 ? QString("\"\"") : QString("\"t, %1\"").arg(i));
  dir_.write("in.csv", table);
  dir_.write("graph.xml",
             "<Graph>\n  <ReadCSV id='in' file='in.csv' columns='k:K,x:F,t:U'/>\n"
             "  <Accumulator id='acc' in='in' colAcc='x' outColName='sum'/>\n"
             "  <WriteCSV id='out' in='acc' file='out.csv'/>\n</Graph>\n");
  ProcessResult r = preview({"acc", "-n", "25", "--csv"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  ASSERT_EQ(runKestrilo({"run", dir_.path("graph.xml"), "--quiet"}).exit, 0);
  const QStringList written = dir_.read("out.csv").split('\n');
  // 26 lines are the header and the 25 rows asked for. Splitting took the line ends away, so join
  // puts them back between the lines and the last one is added by hand.
  EXPECT_EQ(r.out, QStringList(written.mid(0, 26)).join('\n') + "\n");
}

TEST_F(PreviewTest, UnknownBoxOrPinIsAUsageError) {
  dir_.write("in.csv", "id\n1\n");
  dir_.write("graph.xml",
             "<Graph>\n  <ReadCSV id='in' file='in.csv' columns='id:K'/>\n"
             "  <WriteCSV id='out' in='in' file='out.csv'/>\n</Graph>\n");
  struct {
    QStringList args;
    const char* message;
  } cases[] = {
      {{"nosuch"}, "the graph has no box 'nosuch'"},
      {{"nosuch:1"}, "the graph has no box 'nosuch'"},
      {{"in:1"}, "box 'in' (ReadCSV) has no output pin 1 (it has 1)"},
      {{"in:x"}, "'in:x' is not BOX or BOX:PIN"},
      {{"out"}, "box 'out' (WriteCSV) has no output pin"},
      {{}, "no BOX or BOX:PIN given"},
      {{"in", "-n", "0"}, "-n needs a whole number of 1 or more"},
      {{"in", "extra"}, "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult r = preview(c.args);
    // Wrong arguments give 2, which sets them apart from a full run that fails on its input and
    // gives 1.
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    // Nothing may reach stdout, or a script reading rows from it would take an error for data.
    EXPECT_TRUE(r.out.isEmpty());
  }
  EXPECT_FALSE(dir_.exists("out.csv"));
}

}  // namespace
