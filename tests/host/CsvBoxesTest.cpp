/*
 * Runs the ReadCSV and WriteCSV boxes alone, without the engine's runner. TestIO plays the pins of
 * one box, BoxRun holds the contexts and outcome of one run, and drive takes the box through
 * attach, initCompute, resetCompute, its steps and endCompute. The tests then look at the recorded
 * rows, the files in a temporary directory, the shared log and the saved XML. WriteCSV has one
 * more stage after the run: its output takes its final name when commitOutput is called, and
 * discardOutput drops it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "host/api/ActionItem.h"
#include "host/api/ColumnValue.h"
#include "host/api/GlobalParameters.h"
#include "host/api/MainUI.h"
#include "host/api/TextBytes.h"
#include "host/boxes/ReadCSV.h"
#include "host/boxes/WriteCSV.h"
#include "tests/fixtures/ContainerFixtures.h"

namespace {

// Rows as encoded values, one std::string per cell.
using Row = std::vector<std::string>;

// A one-pin engine for one box: feeds `input` on pin 0, records the rows made ready on
// pin 0 (values copied, as the engine does).
class TestIO : public ActionIO {
 public:
  RowMeta inputMeta;
  std::vector<Row> input;
  // False stands for a description-only pass.
  bool full = true;

  OneRow output;
  std::vector<Row> ready;

  // The row points straight into the strings of `input`, so these must not change while a box
  // reads. The end of the input is reported as null, again on later calls. There is no rewind: a
  // second run needs a new TestIO.
  OneRow* nextRow(int) override {
    if (next_ >= input.size()) {
      current_ = nullptr;
      return nullptr;
    }
    const Row& r = input[next_++];
    pointers_.clear();
    for (const std::string& v : r) pointers_.push_back(const_cast<char*>(v.data()));
    row_.bindMeta(&inputMeta);
    row_.bindColumns(pointers_.data(), static_cast<int>(pointers_.size()));
    current_ = &row_;
    return current_;
  }
  OneRow* currentRow(int) override { return current_; }
  OneRow* outputRow(int) override { return &output; }
  // The cells are copied at once, since the box may reuse its buffers for the next row.
  void rowReady(int) override {
    Row r;
    for (int i = 0; i < output.count(); ++i)
      r.emplace_back(output.colPtr(i), static_cast<std::size_t>(output.totalLengthField(i)));
    ready.push_back(r);
  }
  bool mustComputeFull() const override { return full; }
  float inputCompletion(int) const override {
    return input.empty() ? 1.0f : static_cast<float>(next_) / static_cast<float>(input.size());
  }

 private:
  std::size_t next_ = 0;
  std::vector<char*> pointers_;
  OneRow row_;
  OneRow* current_ = nullptr;
};

// `steps` counts the calls that returned false, so the ending call is left out. Nothing here is
// reset by drive; a new run takes a new BoxRun.
struct BoxRun {
  RunContext run;
  ParallelContext parallel;
  bool initFailed = false;
  int steps = 0;
};

// initCompute, the steps until one returns true (or stopAfter steps), endCompute.
void drive(ActionItem& box, TestIO& io, BoxRun& r, int stopAfter = 1 << 30) {
  // The contexts must be in place before initCompute, which may already need them to report an
  // error.
  box.attach(&io, &r.run, &r.parallel);
  // A failed init ends the run here: no step is made and endCompute is not called.
  if (box.initCompute()) {
    r.initFailed = true;
    return;
  }
  // Must come before the loop, which calls stepFunction.
  box.resetCompute();
  while (r.steps < stopAfter && !box.stepFunction(&box)) ++r.steps;
  box.endCompute();
}

XMLNode element(const QString& xml) {
  XmlParseError e;
  XMLNode n = XMLNode::parseString(xml, &e);
  EXPECT_FALSE(n.isEmpty()) << e.message.toStdString();
  return n;
}

// A file that cannot be opened gives a marker text, so that it differs from an empty file, which
// gives "".
std::string readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<absent>";
  QByteArray b = f.readAll();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// Returns void because ASSERT_TRUE leaves the function with a plain return.
void writeFile(const QString& path, const std::string& content) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content.data(), static_cast<qint64>(content.size()));
}

// The tests below use level 1 for errors and level 2 for warnings.
std::vector<LogEntry> logsAt(int level) {
  std::vector<LogEntry> out;
  for (const LogEntry& e : LogSink::instance().entries())
    if (e.level == level) out.push_back(e);
  return out;
}

// This and the next two helpers build cells in encoded form, so that expected rows compare byte
// for byte with the recorded ones.
std::string k(std::uint32_t v) {
  std::string s(4, '\0');
  kestrilo::writeK(s.data(), v);
  return s;
}
std::string f(double d) {
  std::string s(8, '\0');
  kestrilo::writeF(s.data(), d);
  return s;
}
// The string gets its full encoded size first, since writeText fills memory it is given.
std::string u(const std::u16string& t) {
  std::string s(static_cast<std::size_t>(kestrilo::encodedTextSize(static_cast<int>(t.size()))),
                '\0');
  kestrilo::writeText(s.data(), t.data(), static_cast<int>(t.size()));
  return s;
}

// Gives every test its own directory, removed with the fixture, and its own global parameters.
class CsvBoxesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The log is one instance shared by all tests, so entries of an earlier test would spoil the
    // counts.
    LogSink::instance().clear();
  }
  QString path(const char* name) { return dir_.filePath(name); }

  // A box built from `xml` whose initCompute must fail, making no row, with exactly one error
  // containing `expect`; returns that error's text.
  template <typename Box>
  QString expectInitFailure(const QString& xml, const QString& expect) {
    SCOPED_TRACE(xml.toStdString());
    // Cleared per call as well, because tests call this in a loop and exactly one error is
    // expected each time.
    LogSink::instance().clear();
    Box box(element(xml), &gp_);
    TestIO io;
    BoxRun r;
    drive(box, io, r);
    EXPECT_TRUE(r.initFailed);
    EXPECT_TRUE(box.hasError);
    EXPECT_TRUE(io.ready.empty());
    auto errors = logsAt(1);
    EXPECT_EQ(errors.size(), 1u);
    // EXPECT_EQ goes on after a failure, so this keeps errors[0] from being read on an empty list.
    if (errors.empty()) return QString();
    EXPECT_TRUE(errors[0].text.contains(expect)) << errors[0].text.toStdString();
    return errors[0].text;
  }

  QTemporaryDir dir_;
  GlobalParameters gp_;
};

}  // namespace

// --- ReadCSV

TEST_F(CsvBoxesTest, ReadCsvDescribesItsOutputAndMakesEveryRowReady) {
  // No column types are given, so they must come from the data: -1 does not fit K and makes
  // "amount" an F. The empty fields tell two cases apart: the quoted one on the second row is the
  // empty text, the bare one on the third row is null.
  writeFile(path("in.csv"), "id;amount;label\n1;2.5;x\n2;;\"\"\n3;-1;\n");
  ReadCSV box(element(QString("<ReadCSV file='%1' sep=';' sort='id:0'/>").arg(path("in.csv"))),
              &gp_);
  EXPECT_EQ(box.inputPinCount, 0);
  EXPECT_EQ(box.outputPinCount, 1);
  TestIO io;
  BoxRun r;
  drive(box, io, r);
  ASSERT_FALSE(r.initFailed);
  EXPECT_FALSE(box.hasError);
  const RowMeta& m = io.output.meta();
  EXPECT_EQ(m.names, (std::vector<QString>{"id", "amount", "label"}));
  EXPECT_EQ(m.metas,
            (std::vector<MetaInfo>{MetaInfo('K', -1), MetaInfo('F', -1), MetaInfo('U', -1)}));
  EXPECT_EQ(m.sorts, (std::vector<SortInfos>{SortInfos(0, '0')}));
  ASSERT_EQ(io.ready.size(), 3u);
  EXPECT_EQ(io.ready[0], (Row{k(1), f(2.5), u(u"x")}));
  EXPECT_EQ(io.ready[1], (Row{k(2), std::string(kestrilo::kNullFValue, 8), u(u"")}));
  EXPECT_EQ(io.ready[2], (Row{k(3), f(-1), std::string(1, '\x80')}));
  EXPECT_EQ(r.steps, 3);  // one row per step, the fourth step ends
}

TEST_F(CsvBoxesTest, ReadCsvCompletionFollowsTheBytesRead) {
  std::string content = "a\n";
  for (int i = 0; i < 1000; ++i) content += std::to_string(i) + "\n";
  writeFile(path("in.csv"), content);
  ReadCSV box(element(QString("<ReadCSV file='%1'/>").arg(path("in.csv"))), &gp_);
  TestIO io;
  BoxRun r;
  box.attach(&io, &r.run, &r.parallel);
  ASSERT_FALSE(box.initCompute());
  box.resetCompute();
  // After 500 rows 1892 of the 3892 bytes are consumed, about 0.49. The bounds leave some room
  // around that.
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(box.stepFunction(&box));
  EXPECT_GT(box.computeCompletion(), 0.4f);
  EXPECT_LT(box.computeCompletion(), 0.6f);
  while (!box.stepFunction(&box)) {
  }
  EXPECT_FLOAT_EQ(box.computeCompletion(), 1.0f);
  box.endCompute();
}

TEST_F(CsvBoxesTest, ReadCsvReadsACompressedFileWithItsCompletion) {
  std::string content = "a,b\n";
  // The byte 0xE9 alone is not valid UTF-8, so the text comes out right only if the encoding
  // setting is applied after decompression.
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + ",caf\xE9\n";  // windows-1252
  const QByteArray plain(content.data(), static_cast<int>(content.size()));
  ASSERT_TRUE(fixtures::writeFile(path("in.csv.gz"), fixtures::gzipBytes(plain)));
  ReadCSV box(
      element(QString("<ReadCSV file='%1' encoding='windows-1252'/>").arg(path("in.csv.gz"))),
      &gp_);
  TestIO io;
  BoxRun r;
  drive(box, io, r);
  ASSERT_FALSE(r.initFailed);
  ASSERT_EQ(io.ready.size(), 20000u);
  // The last row is checked, so a stream cut short or decoded differently near its end would show.
  EXPECT_EQ(qStringFromBytes(io.ready[19999][1].data()), QString("caf\u00e9"));
  EXPECT_EQ(io.output.getMetaType(0), 'K');
}

// Settings equal to their default are left out when saving: the comma, header='1',
// skipBadLines='0', UTF-8, and threads of zero or less. threads='1' stays, since it is a choice of
// its own.
TEST_F(CsvBoxesTest, ReadCsvSavesItsAttributes) {
  struct Case {
    QString xml;
    QString saved;
  } cases[] = {
      {"<ReadCSV file='a.csv'/>", "<ReadCSV version='2.08' file='a.csv'/>\n"},
      {"<ReadCSV id='r' file='a&amp;b.csv' sep=';' header='0' columns='a:K' sort='a:0' "
       "skipBadLines='1'/>",
       "<ReadCSV id='r' version='2.08' file='a&amp;b.csv' sep=';' header='0' columns='a:K' "
       "sort='a:0' skipBadLines='1'/>\n"},
      {"<ReadCSV file='x' sep=',' header='1' skipBadLines='0'/>",
       "<ReadCSV version='2.08' file='x'/>\n"},
      {"<ReadCSV file='x' threads='1'/>", "<ReadCSV version='2.08' file='x' threads='1'/>\n"},
      {"<ReadCSV file='x' threads='0'/>", "<ReadCSV version='2.08' file='x'/>\n"},
      {"<ReadCSV file='x' threads='-2'/>", "<ReadCSV version='2.08' file='x'/>\n"},
      {"<ReadCSV file='x' encoding='UTF-8'/>", "<ReadCSV version='2.08' file='x'/>\n"},
      {"<ReadCSV file='x.csv.gz' encoding='windows-1252'/>",
       "<ReadCSV version='2.08' file='x.csv.gz' encoding='windows-1252'/>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    ReadCSV box(element(c.xml), &gp_);
    SaveStream out;
    box.save(out, QString());
    EXPECT_EQ(out.toQString(), c.saved);
    // What it saved reads back to the same element.
    ReadCSV again(element(out.toQString()), &gp_);
    // Saving a second time must give the same text, so repeated load and save cannot drift.
    SaveStream out2;
    again.save(out2, QString());
    EXPECT_EQ(out2.toQString(), c.saved);
  }
  // A prototype is built from an empty element without global parameters; it must still save and
  // make instances.
  ReadCSV prototype(XMLNode::emptyNode(), nullptr);
  EXPECT_STREQ(prototype.getTypeName(), "ReadCSV");
  SaveStream out;
  prototype.save(out, QString());
  EXPECT_EQ(out.toQString(), "<ReadCSV version='2.08' file=''/>\n");
  // The caller owns the new instance, hence the unique_ptr.
  std::unique_ptr<ActionItem> made(
      prototype.newInstance(element("<ReadCSV file='z'/>"), &gp_, nullptr));
  ASSERT_TRUE(made);
  EXPECT_STREQ(made->getTypeName(), "ReadCSV");
}

// The cases with a bad setting name a file that exists, so the failure can come only from the
// setting. All must be found by initCompute, before a row is made.
TEST_F(CsvBoxesTest, ReadCsvRefusesBadSettingsAndFilesAtInit) {
  writeFile(path("ok.csv"), "a\n1\n");
  struct Case {
    QString xml;
    QString expect;  // part of the error
  } cases[] = {
      {QString("<ReadCSV file='%1'/>").arg(path("absent.csv")), path("absent.csv")},
      {QString("<ReadCSV file='%1'/>").arg(dir_.path()), "is a directory"},
      {"<ReadCSV/>", "no file is set"},
      {QString("<ReadCSV file='%1' sep=';;'/>").arg(path("ok.csv")), "separator"},
      {QString("<ReadCSV file='%1' columns='a:X'/>").arg(path("ok.csv")), "the type must be"},
      {QString("<ReadCSV file='%1' sort='a:Q'/>").arg(path("ok.csv")), "the order must be"},
      {QString("<ReadCSV file='%1' sort='b:0'/>").arg(path("ok.csv")), "names the column 'b'"},
      {QString("<ReadCSV file='%1' encoding='klingon'/>").arg(path("ok.csv")),
       "unknown encoding 'klingon'"},
      {QString("<ReadCSV file='%1'/>").arg(path("absent.csv.gz")),
       QString("Cannot open file '%1' for read.").arg(path("absent.csv.gz"))},
      {QString("<ReadCSV file='%1'/>").arg(path("absent.zip@a.csv")), path("absent.zip")},
  };
  for (const Case& c : cases) {
    QString error = expectInitFailure<ReadCSV>(c.xml, c.expect);
    EXPECT_TRUE(error.startsWith("ERROR in 'ReadCSV': ")) << error.toStdString();
  }
}

TEST_F(CsvBoxesTest, ReadCsvStopsTheRunAtAMalformedLine) {
  writeFile(path("bad.csv"), "a,b\n1,2\n3\n4,5\n");
  ReadCSV box(element(QString("<ReadCSV file='%1'/>").arg(path("bad.csv"))), &gp_);
  TestIO io;
  BoxRun r;
  drive(box, io, r);
  EXPECT_EQ(io.ready.size(), 1u);
  EXPECT_TRUE(box.hasError);
  // The box ends the run through the shared state as well as through its own flag.
  EXPECT_EQ(r.run.runState.load(), kRunAborted);
  auto errors = logsAt(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.contains("bad.csv:3:2: expected 2 fields, found 1"))
      << errors[0].text.toStdString();
}

TEST_F(CsvBoxesTest, ReadCsvSkipsBadLinesWithCountedWarnings) {
  writeFile(path("bad.csv"), "a,b\n1,2\n3\n4,5\n6,7,8\n");
  ReadCSV box(element(QString("<ReadCSV file='%1' skipBadLines='1'/>").arg(path("bad.csv"))), &gp_);
  TestIO io;
  BoxRun r;
  drive(box, io, r);
  EXPECT_FALSE(box.hasError);
  EXPECT_TRUE(box.hasWarning);
  EXPECT_EQ(io.ready.size(), 2u);
  auto warnings = logsAt(2);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].text.contains("bad.csv:3:2:"));
  EXPECT_TRUE(warnings[1].text.contains("bad.csv:5:5:"));
  EXPECT_TRUE(warnings[2].text.contains("2 malformed line(s)")) << warnings[2].text.toStdString();
}

TEST_F(CsvBoxesTest, ReadCsvStopsWhenTheRunIsAborted) {
  writeFile(path("in.csv"), "a\n1\n2\n3\n");
  ReadCSV box(element(QString("<ReadCSV file='%1'/>").arg(path("in.csv"))), &gp_);
  TestIO io;
  BoxRun r;
  box.attach(&io, &r.run, &r.parallel);
  ASSERT_FALSE(box.initCompute());
  box.resetCompute();
  ASSERT_FALSE(box.stepFunction(&box));
  // Set between two steps, as another box would do; the next step must return true without making
  // a second row.
  r.run.runState = kRunAborted;
  EXPECT_TRUE(box.stepFunction(&box));
  EXPECT_EQ(io.ready.size(), 1u);
  box.endCompute();
}

// A file with a header alone must still describe its columns, though there is no row to send.
TEST_F(CsvBoxesTest, ReadCsvDescriptionOnlyPassMakesTheFirstRowReady) {
  writeFile(path("in.csv"), "a,b\n1,x\n2,y\n");
  writeFile(path("empty.csv"), "a,b\n");
  for (const char* name : {"in.csv", "empty.csv"}) {
    SCOPED_TRACE(name);
    ReadCSV box(element(QString("<ReadCSV file='%1'/>").arg(path(name))), &gp_);
    TestIO io;
    io.full = false;
    BoxRun r;
    drive(box, io, r);
    EXPECT_EQ(r.steps, 0);  // the first step returns true
    EXPECT_EQ(io.output.meta().names, (std::vector<QString>{"a", "b"}));
    EXPECT_EQ(io.ready.size(), std::string(name) == "in.csv" ? 1u : 0u);
  }
}

// --- WriteCSV

TEST_F(CsvBoxesTest, WriteCsvWritesEveryRowAndCommitsIntoPlace) {
  WriteCSV box(element(QString("<WriteCSV file='%1'/>").arg(path("out.csv"))), &gp_);
  EXPECT_EQ(box.inputPinCount, 1);
  EXPECT_EQ(box.outputPinCount, 0);
  TestIO io;
  // Gives the description three columns before its names and types are replaced by lists of the
  // same length.
  io.inputMeta.resize(3);
  io.inputMeta.names = {"id", "x", "t"};
  io.inputMeta.metas = {MetaInfo('K', -1), MetaInfo('F', -1), MetaInfo('U', -1)};
  for (int i = 0; i < 3000; ++i) io.input.push_back(Row{k(i), f(i / 4.0), u(u"a,b")});
  // A row of nulls in all three types; each is written as an empty field, which the check on the
  // last three characters relies on.
  io.input.push_back(Row{std::string(4, '\xFF'), std::string(8, '\xFF'), std::string(1, '\x80')});
  BoxRun r;
  drive(box, io, r);
  ASSERT_FALSE(r.initFailed);
  EXPECT_FALSE(box.hasError);
  // 3001 rows in fewer than ten steps: unlike ReadCSV's one row per step, the writer takes its
  // input in batches.
  EXPECT_LT(r.steps, 10);  // many rows per step
  // Written, not committed: the file has no name yet, nothing is in the directory.
  EXPECT_TRUE(box.temporaryPath().isEmpty());
  // Hidden files are listed too, so a temporary file with a leading dot would be noticed.
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
  QString error;
  ASSERT_TRUE(box.commitOutput(&error)) << error.toStdString();
  // A second commit succeeds and changes nothing.
  EXPECT_TRUE(box.commitOutput(&error));
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.csv"});
  std::string text = readFile(path("out.csv"));
  // The 33 characters end inside the third row: the header takes 7, the first two rows 10 and 13,
  // and "2,0" the last 3, cut from 0.5.
  EXPECT_EQ(text.substr(0, 33), "id,x,t\n0,0,\"a,b\"\n1,0.25,\"a,b\"\n2,0");
  EXPECT_EQ(text.substr(text.size() - 3), ",,\n");
  box.discardOutput();  // after a commit: nothing to remove
  EXPECT_TRUE(QFileInfo::exists(path("out.csv")));
}

TEST_F(CsvBoxesTest, WriteCsvLeavesNothingUnderTheFinalNameWhenTheRunFails) {
  writeFile(path("out.csv"), "older\n");
  TestIO io;
  io.inputMeta.resize(1);
  io.inputMeta.metas = {MetaInfo('K', -1)};
  // Enough rows that one step cannot take them all, so the run can be aborted halfway.
  for (int i = 0; i < 5000; ++i) io.input.push_back(Row{k(i)});
  {
    WriteCSV box(element(QString("<WriteCSV file='%1'/>").arg(path("out.csv"))), &gp_);
    BoxRun r;
    box.attach(&io, &r.run, &r.parallel);
    ASSERT_FALSE(box.initCompute());
    box.resetCompute();
    ASSERT_FALSE(box.stepFunction(&box));
    // The step after this one ends early, which leaves the output incomplete; commitOutput must
    // then refuse it.
    r.run.runState = kRunAborted;  // another box failed
    EXPECT_TRUE(box.stepFunction(&box));
    box.endCompute();
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.csv"});
    QString error;
    EXPECT_FALSE(box.commitOutput(&error));
    EXPECT_TRUE(error.contains("not written to its end"));
  }  // the destructor discards
  // Read once the box is gone, so the cleanup in its destructor is covered as well. The older file
  // must be untouched.
  EXPECT_EQ(readFile(path("out.csv")), "older\n");
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(CsvBoxesTest, WriteCsvDiscardRemovesTheTemporaryFile) {
  WriteCSV box(element(QString("<WriteCSV file='%1' header='0' sep='tab'/>").arg(path("o.csv"))),
               &gp_);
  TestIO io;
  io.inputMeta.resize(2);
  io.inputMeta.metas = {MetaInfo('K', -1), MetaInfo('U', -1)};
  // The text holds the separator, a tab, so it has to be quoted in the file.
  io.input.push_back(Row{k(1), u(u"x\ty")});
  BoxRun r;
  drive(box, io, r);
  EXPECT_TRUE(box.temporaryPath().isEmpty());  // written without a name
  box.discardOutput();
  // Discarding twice is allowed, but afterwards there is nothing left to commit.
  box.discardOutput();
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
  QString error;
  EXPECT_FALSE(box.commitOutput(&error));

  // The same box, run again, writes and commits.
  TestIO io2;
  // The first TestIO is already at its end, so the rows are copied into a new one.
  io2.inputMeta = io.inputMeta;
  io2.input = io.input;
  BoxRun r2;
  drive(box, io2, r2);
  ASSERT_TRUE(box.commitOutput(&error)) << error.toStdString();
  EXPECT_EQ(readFile(path("o.csv")), "1\t\"x\ty\"\n");
}

TEST_F(CsvBoxesTest, WriteCsvEmptyInputAndDescriptionOnlyPass) {
  {
    WriteCSV box(element(QString("<WriteCSV file='%1'/>").arg(path("empty.csv"))), &gp_);
    TestIO io;
    BoxRun r;
    drive(box, io, r);
    QString error;
    // An input without rows or columns still counts as complete: the commit gives an empty file,
    // without a header line.
    ASSERT_TRUE(box.commitOutput(&error)) << error.toStdString();
    EXPECT_EQ(readFile(path("empty.csv")), "");
  }
  {
    WriteCSV box(element(QString("<WriteCSV file='%1'/>").arg(path("none.csv"))), &gp_);
    TestIO io;
    // In a description-only pass no output is started, even though a row is waiting, so there is
    // nothing to commit and no file appears.
    io.full = false;
    io.inputMeta.resize(1);
    io.input.push_back(Row{u(u"x")});
    BoxRun r;
    drive(box, io, r);
    EXPECT_TRUE(box.temporaryPath().isEmpty());
    QString error;
    EXPECT_FALSE(box.commitOutput(&error));
  }
  EXPECT_FALSE(QFileInfo::exists(path("none.csv")));
}

TEST_F(CsvBoxesTest, WriteCsvRefusesBadTargetsAndSavesItsAttributes) {
  struct Case {
    QString xml;
    QString expect;
  } cases[] = {
      {"<WriteCSV/>", "no file is set"},
      {QString("<WriteCSV file='%1'/>").arg(dir_.path()), "is a directory"},
      {QString("<WriteCSV file='%1'/>").arg(path("no/such/x.csv")), "does not exist"},
      {QString("<WriteCSV file='%1' sep='\"'/>").arg(path("x.csv")), "separator"},
      {QString("<WriteCSV file='%1' encoding='klingon'/>").arg(path("x.csv")),
       "unknown encoding 'klingon'"},
  };
  // Bad targets must be found before any row is read, so a run does not compute results it cannot
  // store.
  for (const Case& c : cases) {
    expectInitFailure<WriteCSV>(c.xml, c.expect);
  }
  // The settings that differ from the defaults are kept, with the version placed after the id and
  // the input.
  WriteCSV box(
      element("<WriteCSV id='w' in='r' file='o.csv' sep=';' header='0' encoding='UTF-16'/>"), &gp_);
  SaveStream out;
  box.save(out, QString());
  EXPECT_EQ(out.toQString(),
            "<WriteCSV id='w' in='r' version='2.08' file='o.csv' sep=';' header='0' "
            "encoding='UTF-16'/>\n");
}

TEST_F(CsvBoxesTest, ReadCsvToWriteCsvGivesBackTheSameFile) {
  // Written in the form the writer itself uses, so the files can be compared byte for byte. It
  // covers -0, inf and nan, a line break inside a field, null beside the empty text, and non-ASCII
  // letters. The values carry no note of their quotes, so the writer must decide by itself to
  // quote 12 and leave 007 bare.
  const std::string content =
      "id,amount,label,note\n"
      "1,2.5,plain,\"a,b\"\n"
      "2,-0,\"\",\"say \"\"hi\"\"\"\n"
      "3,,,\"two\nlines\"\n"
      "4,inf,\"12\",\xC3\xA9t\xC3\xA9\n"
      "5,nan,007,\"\"\n";
  writeFile(path("in.csv"), content);
  ReadCSV reader(element(QString("<ReadCSV file='%1'/>").arg(path("in.csv"))), &gp_);
  TestIO readIO;
  BoxRun r1;
  drive(reader, readIO, r1);
  ASSERT_FALSE(reader.hasError);
  EXPECT_EQ(readIO.output.meta().metas,
            (std::vector<MetaInfo>{MetaInfo('K', -1), MetaInfo('F', -1), MetaInfo('U', -1),
                                   MetaInfo('U', -1)}));

  WriteCSV writer(element(QString("<WriteCSV file='%1'/>").arg(path("out.csv"))), &gp_);
  TestIO writeIO;
  // The recorded output of the reader becomes the input of the writer, description included, as if
  // the two were linked.
  writeIO.inputMeta = readIO.output.meta();
  writeIO.input = readIO.ready;
  BoxRun r2;
  drive(writer, writeIO, r2);
  QString error;
  ASSERT_TRUE(writer.commitOutput(&error)) << error.toStdString();
  EXPECT_EQ(readFile(path("out.csv")), content);
}

TEST_F(CsvBoxesTest, FileSettingsExpandVariablesAndResolveAgainstTheDocument) {
  writeFile(path("in.csv"), "a\n1\n");
  gp_.setVariable("DIR", dir_.path());
  // The document need not exist; its path gives the directory against which relative file names
  // are resolved.
  gp_.documentPath = path("graph.xml");
  for (const char* file : {"${DIR}/in.csv", "in.csv"}) {
    SCOPED_TRACE(file);
    ReadCSV reader(element(QString("<ReadCSV file='%1'/>").arg(file)), &gp_);
    TestIO io;
    BoxRun r;
    drive(reader, io, r);
    ASSERT_FALSE(r.initFailed);
    EXPECT_EQ(io.ready.size(), 1u);
  }
  // A relative output name follows the same rule, so it lands beside the document and not in the
  // working directory.
  WriteCSV writer(element("<WriteCSV file='out.csv'/>"), &gp_);
  TestIO io;
  BoxRun r;
  drive(writer, io, r);
  QString error;
  ASSERT_TRUE(writer.commitOutput(&error)) << error.toStdString();
  EXPECT_TRUE(QFileInfo::exists(path("out.csv")));
}
