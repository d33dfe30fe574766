// End-to-end tests of the kestrilo executable: exit statuses, messages, and exact results of
// CSV and row-file graphs, run with and without parallel instances.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <map>
#include <random>

#include "tests/cli/KestriloProcess.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of
// QString, which these macros open when Qt is built with one. With it, a failed comparison shows
// the text itself.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << text.toStdString();
}
QT_END_NAMESPACE

namespace {

using kestrilo_cli_test::kestriloBinary;
using kestrilo_cli_test::openFilesIn;
using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and its
// files cannot meet those of another test.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString path(const QString& name) const { return dir_.path(name); }
  QString write(const QString& name, const QString& text) const { return dir_.write(name, text); }
  QString read(const QString& name) const { return dir_.read(name); }
  bool exists(const QString& name) const { return dir_.exists(name); }
  // Files of the directory other than those given.
  QStringList others(const QStringList& known) const {
    // Hidden entries count too, so that a leftover temporary file with a leading dot is noticed.
    QStringList all =
        QDir(dir_.root()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    for (const QString& k : known) all.removeAll(k);
    return all;
  }
  // Sales rows with a fixed seed, and the running totals per region a plain model gives.
  void makeSales(int rows, QString* csv, QString* expected) const {
    // The standard fixes the output of mt19937 for a given seed, and the values are reduced with %
    // instead of a library distribution, so the rows are the same on every platform.
    std::mt19937 random(7);
    *csv = "region,day,amount\n";
    *expected = "region,day,amount,running_total\n";
    // Totals are kept as whole quarters and divided by 4 only when printed, so the model adds
    // integers and does no rounding.
    std::map<int, long long> totals;
    // Region numbers run from 0 to 12 and never go down. With 20000 rows, row 1538 gives 19994 /
    // 20000 = 0 and row 1539 gives 20007 / 20000 = 1. The product is computed as long long to keep
    // a large row count from overflowing int.
    for (int i = 0; i < rows; ++i) {
      // Grouped by region, as a running sum per partition expects.
      int region = static_cast<int>(static_cast<long long>(i) * 13 / rows);
      // Quarters add up exactly in doubles, so the model's totals are exact too.
      int quarters = static_cast<int>(random() % 400000);
      // Amounts range from 0 to 99999.75; 10 quarters become "2.5". Seventeen digits are more than
      // these values need, so nothing is rounded in the text.
      QString amount = QString::number(quarters / 4.0, 'g', 17);
      *csv += QString("r%1,%2,%3\n").arg(region).arg(i).arg(amount);
      // Added before the line is written, so a row's total includes its own amount: 10 and then 6
      // quarters in one region give totals 2.5 and 4.
      totals[region] += quarters;
      *expected += QString("r%1,%2,%3,%4\n")
                       .arg(region)
                       .arg(i)
                       .arg(amount)
                       .arg(QString::number(totals[region] / 4.0, 'g', 17));
    }
  }
  // `extra` is pasted directly behind an attribute of the Accumulator, so it must be empty or
  // begin with a space. The output name goes through the variable OUT, which lets a test redirect
  // it with -D.
  QString salesGraph(const QString& extra) const {
    return QString(
               "<Graph>\n  <Var name='OUT' value='out.csv'/>\n"
               "  <ReadCSV id='sales' file='sales.csv' columns='region:U,day:K,amount:F'/>\n"
               "  <Accumulator id='running' in='sales' colAcc='amount' colPartition='region' "
               "outColName='running_total'%1/>\n"
               "  <WriteCSV id='out' in='running' file='${OUT}'/>\n</Graph>\n")
        .arg(extra);
  }
  kestrilo_cli_test::ScratchDir dir_;
};

// For comparing outputs whose row order may differ. The header stays first and only the data lines
// are sorted; repeated lines are kept, so a lost or doubled row still shows. Empty text gives a
// list with one empty string.
QStringList sortedLines(const QString& text) {
  QStringList lines = text.split('\n', Qt::SkipEmptyParts);
  QString header = lines.isEmpty() ? QString() : lines.takeFirst();
  std::sort(lines.begin(), lines.end());
  lines.prepend(header);
  return lines;
}

// Requests for help or the version exit with 0 and answer on stdout; usage errors exit with 2 and
// explain themselves on stderr. The texts are matched as substrings, so the rest of the wording
// may change freely.
TEST_F(CliTest, HelpVersionAndUsage) {
  struct Case {
    QStringList args;
    int exit;
    const char* text;
    bool onStdout;
  } cases[] = {
      {{"--version"}, 0, "kestrilo 0.1.0", true},
      {{"--help"}, 0, "Usage: kestrilo COMMAND", true},
      {{"run", "--help"}, 0, "Usage: kestrilo run GRAPH", true},
      {{"describe", "--help"}, 0, "Usage: kestrilo describe GRAPH", true},
      {{"resave", "--help"}, 0, "Usage: kestrilo resave GRAPH", true},
      {{"actions", "--help"}, 0, "Usage: kestrilo actions", true},
      {{}, 2, "Usage: kestrilo COMMAND", false},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'", false},
      {{"run"}, 2, "no graph file given", false},
      {{"run", "g.xml", "--fast"}, 2, "unknown option '--fast'", false},
      {{"run", "g.xml", "-D", "NOVALUE"}, 2, "-D needs NAME=VALUE", false},
      {{"run", "a.xml", "b.xml"}, 2, "unexpected argument 'b.xml'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    ProcessResult r = runKestrilo(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_TRUE((c.onStdout ? r.out : r.err).contains(c.text))
        << r.out.toStdString() << r.err.toStdString();
  }
}

TEST_F(CliTest, ActionsListsEngineBoxesAndThePack) {
  ProcessResult r = runKestrilo({"actions"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  for (const char* name : {"ReadCSV", "WriteCSV", "ReadRows", "WriteRows", "Accumulator"})
    EXPECT_TRUE(r.out.contains(name)) << name;
  // Checked apart from the exit status: a message that something was not loaded fails the test
  // even when the command returns 0 and lists the names above.
  EXPECT_FALSE(r.err.contains("not loaded")) << r.err.toStdString();
}

TEST_F(CliTest, RunningSumIsExactWithAndWithoutParallelInstances) {
  QString csv, expected;
  makeSales(20000, &csv, &expected);
  write("sales.csv", csv);
  struct Case {
    const char* name;
    QString extra;
  } cases[] = {{"alone", ""}, {"parallel", " parallel='4' partition='region'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write the same file; removing it first keeps the result of one case from passing
    // for that of the next.
    QFile::remove(path("out.csv"));
    QString graph = write("g.xml", salesGraph(c.extra));
    ProcessResult r = runKestrilo({"run", graph, "--quiet"});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    QString out = read("out.csv");
    // A single instance must keep the input order, so its output is compared as it stands. With
    // four instances the regions may arrive in another order, and only the set of rows with their
    // totals is fixed.
    if (c.extra.isEmpty())
      EXPECT_EQ(out, expected);
    else
      EXPECT_EQ(sortedLines(out), sortedLines(expected));
  }
  // -D overrides the graph's variable.
  ProcessResult r =
      runKestrilo({"run", path("g.xml"), "-D", "OUT=" + path("other.csv"), "--quiet"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  // g.xml still holds the parallel graph of the last case, hence the sorted comparison here as
  // well.
  EXPECT_EQ(sortedLines(read("other.csv")), sortedLines(expected));
}

TEST_F(CliTest, SummaryNamesEveryBox) {
  write("sales.csv", "region,day,amount\nn,1,2\n");
  // Run without --quiet, since the summary on stderr is what this test looks at.
  ProcessResult r = runKestrilo({"run", write("g.xml", salesGraph(""))});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  for (const char* word : {"sales", "running", "out", "done in", "peak memory"})
    EXPECT_TRUE(r.err.contains(word)) << word << r.err.toStdString();
}

TEST_F(CliTest, RowFilesRoundTrip) {
  QString csv, expected;
  makeSales(5000, &csv, &expected);
  write("sales.csv", csv);
  write("to-rows.xml",
        "<Graph><ReadCSV id='in' file='sales.csv' columns='region:U,day:K,amount:F'/>"
        "<WriteRows id='out' in='in' file='sales.rows'/></Graph>");
  write("from-rows.xml",
        "<Graph><ReadRows id='in' file='sales.rows'/>"
        "<WriteCSV id='out' in='in' file='back.csv'/></Graph>");
  ASSERT_EQ(runKestrilo({"run", path("to-rows.xml"), "--quiet"}).exit, 0);
  ProcessResult r = runKestrilo({"run", path("from-rows.xml"), "--quiet"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  // The unsorted, exact comparison covers row order and number formatting as well as the values,
  // after two conversions.
  EXPECT_EQ(read("back.csv"), csv);

  // A row file cut short stops the run, naming the file, and leaves no output.
  QFile::remove(path("back.csv"));
  // Half of the valid file written above, so it begins as a proper row file and only ends too
  // early.
  QFile rows(path("sales.rows"));
  ASSERT_TRUE(rows.resize(rows.size() / 2));
  ProcessResult cut = runKestrilo({"run", path("from-rows.xml"), "--quiet"});
  EXPECT_EQ(cut.exit, 1) << cut.err.toStdString();
  EXPECT_TRUE(cut.err.contains("sales.rows")) << cut.err.toStdString();
  // back.csv from the good run was removed above, so a file found here could only come from the
  // failed one.
  EXPECT_FALSE(exists("back.csv"));
}

TEST_F(CliTest, DescribePrintsEveryPinWithoutWriting) {
  write("sales.csv", "region,day,amount\nn,1,2.5\ns,2,3\n");
  ProcessResult r = runKestrilo({"describe", write("g.xml", salesGraph(""))});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  // The match runs from the box name to the end of the line, so an extra column on the pin would
  // fail it.
  EXPECT_TRUE(r.out.contains("sales (ReadCSV)\n  pin 0: region:U, day:K, amount:F\n"))
      << r.out.toStdString();
  // The Accumulator passes its input columns through and appends running_total after them.
  EXPECT_TRUE(
      r.out.contains("running (Accumulator)\n  pin 0: region:U, day:K, amount:F, "
                     "running_total:F\n"))
      << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("out (WriteCSV)\n"));
  EXPECT_FALSE(exists("out.csv"));
}

// The first resave may lay the document out differently from the input; what must hold is that a
// second pass changes nothing. The first goes to stdout and the second to a file with -o, so the
// comparison also shows that both ways write the same text.
TEST_F(CliTest, ResaveWritesADocumentThatResavesTheSame) {
  write("sales.csv", "region,day,amount\n");
  QString graph = write("g.xml", salesGraph(" parallel='2' partition='region'"));
  ProcessResult first = runKestrilo({"resave", graph});
  ASSERT_EQ(first.exit, 0) << first.err.toStdString();
  EXPECT_TRUE(first.out.startsWith("<Graph>\n  <Var name='OUT' value='out.csv'/>\n"));
  EXPECT_TRUE(first.out.contains("parallel='2' partition='region'"));
  write("again.xml", first.out);
  ProcessResult second = runKestrilo({"resave", path("again.xml"), "-o", path("third.xml")});
  ASSERT_EQ(second.exit, 0) << second.err.toStdString();
  EXPECT_EQ(read("third.xml"), first.out);
}

// Faults in the graph document itself expect exit 2, while faults met in the data or when setting
// up the run expect 1. The last case splits the rows by day although the sum is kept per region:
// rows of one region could land in different instances, so the run must be refused.
TEST_F(CliTest, BadGraphsAndBadInputFailCleanly) {
  write("sales.csv", "region,day,amount\nn,1,2\n");
  // The last row opens a quote that is never closed; in the next file the last row has two fields
  // where the header has three.
  write("quote.csv", "region,day,amount\nn,1,2\n\"s,2,3\n");
  write("fields.csv", "region,day,amount\nn,1,2\ns,2\n");
  write("garbage.rows", "this is not a row file at all");
  QDir(dir_.root()).mkdir("adir");
  struct Case {
    const char* name;
    QString graph;
    int exit;
    const char* message;
  } cases[] = {
      {"unknown type", "<Graph><Nope id='a'/></Graph>", 2, "unknown box type 'Nope'"},
      {"duplicate id",
       "<Graph><ReadCSV id='a' file='sales.csv'/><ReadCSV id='a' file='sales.csv'/></Graph>", 2,
       "duplicate box id 'a'"},
      {"missing box", "<Graph><WriteCSV id='o' in='ghost' file='out.csv'/></Graph>", 2,
       "names no box"},
      {"missing pin",
       "<Graph><ReadCSV id='a' file='sales.csv'/><WriteCSV id='o' in='a:3' "
       "file='out.csv'/></Graph>",
       2, "has no output pin 3"},
      {"cycle",
       "<Graph><Accumulator id='a' in='b' colAcc='amount'/><Accumulator id='b' in='a' "
       "colAcc='amount'/></Graph>",
       2, "cycle"},
      {"missing csv", salesGraph("").replace("sales.csv", "none.csv"), 1, "none.csv"},
      {"directory csv", salesGraph("").replace("sales.csv", "adir"), 1, "adir"},
      {"broken quote", salesGraph("").replace("sales.csv", "quote.csv"), 1, "quote.csv"},
      {"field count", salesGraph("").replace("sales.csv", "fields.csv"), 1, "fields.csv"},
      {"corrupted rows",
       "<Graph><ReadRows id='in' file='garbage.rows'/><WriteCSV id='out' in='in' "
       "file='out.csv'/></Graph>",
       1, "garbage.rows"},
      {"parallel refused", salesGraph(" parallel='2' partition='day'"), 1, "parallel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same g.xml is overwritten for every case, so it is the only graph document among the
    // known names below.
    ProcessResult r = runKestrilo({"run", write("g.xml", c.graph), "--quiet"});
    EXPECT_EQ(r.exit, c.exit) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    EXPECT_FALSE(exists("out.csv"));
    // Only the inputs and the graph may remain. This also catches partly written output under a
    // temporary name, which the check for out.csv would miss.
    EXPECT_EQ(others({"sales.csv", "quote.csv", "fields.csv", "garbage.rows", "adir", "g.xml"}),
              QStringList());
  }
  ProcessResult missing = runKestrilo({"run", path("nothere.xml")});
  EXPECT_EQ(missing.exit, 2);
  EXPECT_TRUE(missing.err.contains("nothere.xml"));
}

TEST_F(CliTest, InterruptRemovesOutputAndSpillFiles) {
  // Rows without end (a source of 2^31 rows), so that the run is still going when the signal
  // comes, however fast it is.
  write("sales.csv", "unused\n");
  // Spill files get a directory of their own through --temp-dir, so they can be told apart from
  // files beside the output.
  QDir(dir_.root()).mkdir("tmp");
  QString graph = write(
      "g.xml",
      "<Graph><InsertKey id='k' isInfinite='1' maxRows='2000000000'><c name='region' value='r' "
      "type='U'/></InsertKey>"
      "<Accumulator id='running' in='k' colAcc='Key' colPartition='region' parallel='3' "
      "partition='region'/><WriteCSV id='out' in='running' file='out.csv'/></Graph>");
  // Started directly because the test needs the process id while the run is still going, to watch
  // its open files and to signal it.
  QProcess process;
  process.start(kestriloBinary(), {"run", graph, "--quiet", "--temp-dir", path("tmp")});
  ASSERT_TRUE(process.waitForStarted());
  // The signal comes once rows spill or reach the sink (a file is open in either directory,
  // other than the graph document, which is open while it loads, before signals are caught):
  // the run is going, however slowly this build starts.
  for (int waited = 0; openFilesIn(process.processId(), dir_.root(), "g.xml") +
                               openFilesIn(process.processId(), path("tmp")) ==
                           0 &&
                       waited < 30000;
       waited += 10)
    QThread::msleep(10);
  ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  // The wait above pauses at most 3000 times for 10 ms and then signals anyway, so a run that
  // never opens a file cannot hang the test there.
  ASSERT_TRUE(process.waitForFinished(30000));
  // 130 is 128 plus the number of SIGINT, 2, the status shells use for an interrupted command. The
  // program must reach its own exit to return it, which leaves room for the cleanup checked below.
  EXPECT_EQ(process.exitCode(), 130);
  EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError()).contains("interrupted"));
  EXPECT_FALSE(exists("out.csv"));
  EXPECT_EQ(QDir(path("tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList());
  EXPECT_EQ(others({"sales.csv", "g.xml", "tmp"}), QStringList());
}

}  // namespace
