// ReadRows and WriteRows driven through a small engine stand-in: round trips, the commit and
// discard contract of the sink, damaged files and description-only passes.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/ActionLibrary.h"
#include "host/api/CItemHDReader.h"
#include "host/api/ColumnValue.h"
#include "host/api/GlobalParameters.h"
#include "host/api/MainUI.h"
#include "host/boxes/EngineBoxes.h"
#include "host/boxes/ReadRows.h"
#include "host/boxes/WriteRows.h"
#include "host/graph/Graph.h"
#include "host/rowfile/RowFileFormat.h"
#include "host/run/GraphRunner.h"

using namespace kestrilo;

namespace {

using Row = std::vector<std::string>;  // encoded values

// Rows are held by value in encoded form, so comparing two tables compares the exact bytes, null
// patterns included.
struct Table {
  RowMeta meta;
  std::vector<Row> rows;
};

// One input pin fed from memory, one output pin recorded by value.
class BoxIO : public ActionIO {
 public:
  BoxIO() = default;
  explicit BoxIO(const Table& input) : inMeta(input.meta), inRows(input.rows) {}
  RowMeta inMeta;
  // The row handed out points straight into these strings, so they must not be resized while a box
  // is reading.
  std::vector<Row> inRows;
  // Negative means no abort.
  int abortAfter = -1;  // rows given before the run is aborted
  RunContext* run = nullptr;
  // False asks the box for a description-only pass.
  bool full = true;

  std::vector<Row> produced;
  RowMeta producedMeta;

  OneRow* nextRow(int) override {
    // Sets the abort flag but still hands out the row, as an abort may come at any moment; the box
    // has to notice runState by itself. With 12000 the flag goes up on the call for row 12001.
    if (abortAfter >= 0 && given_ == static_cast<std::size_t>(abortAfter))
      run->runState = kRunAborted;
    if (given_ >= inRows.size()) return nullptr;
    // The pointer array is rebuilt for each call, so the row from the previous call changes under
    // whoever still holds it.
    ptrs_.clear();
    for (std::string& v : inRows[given_]) ptrs_.push_back(v.data());
    ++given_;
    in_.bindMeta(&inMeta);
    in_.bindColumns(ptrs_.data(), static_cast<int>(ptrs_.size()));
    return &in_;
  }
  OneRow* currentRow(int) override { return given_ ? &in_ : nullptr; }
  OneRow* outputRow(int) override { return &out_; }
  void rowReady(int) override {
    // Copies the bytes at once, because the box may reuse its buffers for the next row.
    Row r;
    for (int i = 0; i < out_.count(); ++i)
      r.emplace_back(out_.colPtr(i), static_cast<std::size_t>(out_.totalLengthField(i)));
    produced.push_back(std::move(r));
    producedMeta = out_.meta();
  }
  bool mustComputeFull() const override { return full; }
  float inputCompletion(int) const override { return -1.0f; }

 private:
  std::size_t given_ = 0;
  OneRow in_;
  std::vector<char*> ptrs_;
  OneRow out_;
};

// Runs a box to its end; false when initCompute refused the settings.
bool runBox(ActionItem& box, BoxIO& io, RunContext& run) {
  ParallelContext parallel;
  io.run = &run;
  box.attach(&io, &run, &parallel);
  // A nonzero return means that the settings were refused; the box is then neither stepped nor
  // ended.
  if (box.initCompute()) return false;
  box.resetCompute();
  // stepFunction returns nonzero once the box is done. An aborted run also ends through this loop,
  // so endCompute is called for it as well, and the caller reads runState to tell the two apart.
  for (int steps = 0; !box.stepFunction(&box); ++steps)
    if (steps > 10'000'000) ADD_FAILURE() << "the box never ends";
  box.endCompute();
  return true;
}

// The value's bytes in memory order, matching how a row stores a K.
std::string kValue(std::uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string fValue(std::uint64_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}
std::string uValue(const std::u16string& s) {
  // The size covers the length prefix as well as the UTF-16 units.
  std::string v(static_cast<std::size_t>(encodedTextSize(static_cast<int>(s.size()))), '\0');
  writeText(v.data(), s.data(), static_cast<int>(s.size()));
  return v;
}

// Builds a table from a fixed seed, so a test can make the same rows again. Ids are null in rows
// divisible by 17 and amounts in those divisible by 13, which makes both null in row 0 and row
// 221. Other amounts are raw random bits and may be any double, infinities and NaN included;
// labels have 0 to 29 letters.
Table generatedInput(int rows, unsigned seed) {
  Table io;
  io.meta.names = {"id", "amount", "label"};
  io.meta.metas = {MetaInfo('K', -1), MetaInfo('F', -1), MetaInfo('U', -1)};
  // The sort order belongs to the description, so a round trip has to bring it back too.
  io.meta.sorts = {SortInfos(0, '0')};
  std::mt19937 rng(seed);
  for (int r = 0; r < rows; ++r) {
    std::u16string label;
    for (unsigned i = 0, n = rng() % 30; i < n; ++i) label.push_back(u'a' + rng() % 26);
    io.rows.push_back({kValue(r % 17 == 0 ? kNullK : static_cast<std::uint32_t>(r)),
                       fValue(r % 13 == 0 ? kNullFBits : (std::uint64_t{rng()} << 32) | rng()),
                       r % 11 == 0 ? std::string(1, '\x80') : uValue(label)});
  }
  return io;
}

XMLNode element(const QString& xml) {
  XmlParseError error;
  XMLNode node = XMLNode::parseString(xml, &error);
  EXPECT_FALSE(node.isEmpty()) << error.message.toStdString();
  return node;
}

// Gives each test an empty directory of its own, reached as ${DIR} in the boxes' settings, and an
// empty log, so that tests can list the files and count the entries exactly.
class RowBoxesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    gp_.setVariable("DIR", dir_.path());
    LogSink::instance().clear();
  }
  QStringList filesInDir() const {
    // Hidden files are listed as well, so a leftover temporary file with a leading dot would be
    // noticed.
    return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  }
  // Writes `io`'s rows to `name` through WriteRows and commits them.
  void writeCommitted(BoxIO& io, const QString& name, int compress) {
    WriteRows w(
        element(QString("<WriteRows file='${DIR}/%1' compress='%2'/>").arg(name).arg(compress)),
        &gp_);
    // Running the box is not enough: the file gets its name in commitOutput, which must come after
    // a run that was not aborted.
    RunContext run;
    ASSERT_TRUE(runBox(w, io, run));
    ASSERT_EQ(run.runState.load(), kRunGoing);
    QString error;
    ASSERT_TRUE(w.commitOutput(&error)) << error.toStdString();
  }
  // The caller passes the RunContext so that it can look at runState afterwards; a failed read
  // still returns the rows that came before the failure.
  Table readBack(const QString& xml, RunContext* run, bool full = true) {
    ReadRows r(element(xml), &gp_);
    BoxIO out;
    out.full = full;
    EXPECT_TRUE(runBox(r, out, *run));
    // Taken here because the reader is gone once this returns.
    lastCompletion_ = r.computeCompletion();
    return Table{out.producedMeta, out.produced};
  }
  QTemporaryDir dir_;
  GlobalParameters gp_;
  float lastCompletion_ = -1.0f;
};

TEST_F(RowBoxesTest, RoundTripThroughTheBoxes) {
  // Both compression settings with double buffering off and on. The four cases write to the same
  // name, so from the second one on the commit replaces an existing file.
  struct {
    int compress;
    const char* buffering;
  } cases[] = {{0, "0"}, {0, "1"}, {1, "0"}, {1, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "compress " << c.compress << " buffering " << c.buffering);
    const Table data = generatedInput(5000, 3);
    BoxIO in(data);
    writeCommitted(in, "t.rows", c.compress);
    EXPECT_EQ(filesInDir(), QStringList{"t.rows"});  // no temporary file is left
    RunContext run;
    Table out = readBack(
        QString("<ReadRows file='${DIR}/t.rows' doubleBuffering='%1'/>").arg(c.buffering), &run);
    EXPECT_EQ(run.runState.load(), kRunGoing);
    EXPECT_TRUE(out.meta == data.meta);
    EXPECT_EQ(out.rows, data.rows);
    EXPECT_FLOAT_EQ(lastCompletion_, 1.0f);
  }
  // Four writes and four reads must leave no entry at all, not even a warning.
  EXPECT_TRUE(LogSink::instance().entries().empty());
}

TEST_F(RowBoxesTest, EmptyInputGivesAReadableEmptyFile) {
  // This input has neither rows nor columns, and the commit must still produce a file that reads
  // back without error.
  BoxIO in;
  writeCommitted(in, "e.rows", 0);
  RunContext run;
  Table out = readBack("<ReadRows file='${DIR}/e.rows'/>", &run);
  EXPECT_EQ(run.runState.load(), kRunGoing);
  EXPECT_TRUE(out.rows.empty());
}

TEST_F(RowBoxesTest, InterruptedWriteNeverReachesTheFinalName) {
  // A finished file already has the target name, so any early rename or truncation would show as
  // lost contents.
  QFile old(dir_.filePath("t.rows"));
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("previous contents");
  old.close();
  // An unfinished output can be dropped by an explicit discardOutput or just by destroying the
  // box; both must clean up.
  for (bool viaDestructor : {false, true}) {
    SCOPED_TRACE(viaDestructor);
    BoxIO in(generatedInput(20000, 1));
    // At 12 bytes or more a row, 12000 rows are over 140 KB, far more than one 4096-byte block, so
    // the abort comes well into the file.
    in.abortAfter = 12000;
    auto w = std::make_unique<WriteRows>(
        element("<WriteRows file='${DIR}/t.rows' blockSize='4096'/>"), &gp_);
    RunContext run;
    ASSERT_TRUE(runBox(*w, in, run));
    EXPECT_EQ(filesInDir(), QStringList{"t.rows"});  // the file being written has no name
    QString error;
    // An aborted run must not be committed, even if the caller asks for it, and the message names
    // the file.
    EXPECT_FALSE(w->commitOutput(&error));
    EXPECT_TRUE(error.contains("t.rows")) << error.toStdString();
    if (viaDestructor)
      w.reset();
    else
      w->discardOutput();
    EXPECT_EQ(filesInDir(), QStringList{"t.rows"});
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("previous contents"));
    old.close();
  }
}

TEST_F(RowBoxesTest, CommitIsIdempotentAndDiscardAfterItKeepsTheFile) {
  BoxIO in(generatedInput(10, 2));
  WriteRows w(element("<WriteRows file='${DIR}/c.rows'/>"), &gp_);
  RunContext run;
  ASSERT_TRUE(runBox(w, in, run));
  QString error;
  EXPECT_TRUE(w.commitOutput(&error));
  // A second commit reports success again. A discard after it must not remove the file, so a
  // caller can run its clean-up without tracking whether the commit took place.
  EXPECT_TRUE(w.commitOutput(&error));
  w.discardOutput();
  EXPECT_EQ(filesInDir(), QStringList{"c.rows"});
}

TEST_F(RowBoxesTest, WriteFailuresStopTheRun) {
  // An existing directory of that name, so that opening it as a file fails.
  QDir(dir_.path()).mkdir("sub");
  struct {
    const char* file;
    const char* expected;
  } cases[] = {{"${DIR}/no/such/dir/x.rows", "no/such/dir"}, {"${DIR}/sub", "directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    LogSink::instance().clear();
    BoxIO in(generatedInput(3, 1));
    WriteRows w(element(QString("<WriteRows file='%1'/>").arg(c.file)), &gp_);
    RunContext run;
    // The settings are valid in form, so runBox returns true; the failure appears during the run,
    // as an aborted state, the box's error flag and one log entry.
    ASSERT_TRUE(runBox(w, in, run));
    EXPECT_EQ(run.runState.load(), kRunAborted);
    EXPECT_EQ(w.hasError, 1);
    auto log = LogSink::instance().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 1);
    EXPECT_TRUE(log[0].text.contains(c.expected)) << log[0].text.toStdString();
    QString error;
    EXPECT_FALSE(w.commitOutput(&error));
  }
}

TEST_F(RowBoxesTest, BadSettingsAreRefusedBeforeTheRun) {
  // A missing file name, a compression level out of range and a block size that is too small. They
  // are refused in initCompute, so no step is run and no file is touched.
  const char* cases[] = {"<WriteRows/>", "<WriteRows file='x' compress='10'/>",
                         "<WriteRows file='x' blockSize='10'/>"};
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    WriteRows w(element(xml), &gp_);
    BoxIO in;
    RunContext run;
    EXPECT_FALSE(runBox(w, in, run));
  }
  ReadRows r(element("<ReadRows/>"), &gp_);
  BoxIO out;
  RunContext run;
  EXPECT_FALSE(runBox(r, out, run));
}

TEST_F(RowBoxesTest, ReadFailuresNameTheFileAndStopTheRun) {
  QFile text(dir_.filePath("text.csv"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("a,b\n");
  text.close();
  // The first file does not exist; the second one does but is not a row file. Both must fail in
  // the same way, without giving out a row.
  for (const char* name : {"missing.rows", "text.csv"}) {
    SCOPED_TRACE(name);
    LogSink::instance().clear();
    RunContext run;
    ReadRows r(element(QString("<ReadRows file='${DIR}/%1'/>").arg(name)), &gp_);
    BoxIO out;
    ASSERT_TRUE(runBox(r, out, run));
    EXPECT_EQ(run.runState.load(), kRunAborted);
    EXPECT_EQ(r.hasError, 1);
    EXPECT_TRUE(out.produced.empty());
    auto log = LogSink::instance().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 1);
    // The message has the full path, with ${DIR} already replaced.
    EXPECT_TRUE(log[0].text.contains(dir_.filePath(name))) << log[0].text.toStdString();
  }
}

TEST_F(RowBoxesTest, CorruptedBlockStopsOrIsSkipped) {
  const Table data = generatedInput(3000, 5);
  {
    BoxIO in(data);
    // Small blocks split the 3000 rows over many, so the damage below hits one of them and leaves
    // good blocks on either side.
    WriteRows w(element("<WriteRows file='${DIR}/b.rows' blockSize='4096'/>"), &gp_);
    RunContext run;
    ASSERT_TRUE(runBox(w, in, run));
    ASSERT_TRUE(w.commitOutput(nullptr));
  }
  QFile f(dir_.filePath("b.rows"));
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  QByteArray bytes = f.readAll();
  const int at = bytes.size() / 2;
  // Flips a single bit. The file keeps its length, so the reader has to find the damage from the
  // contents.
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  f.seek(0);
  f.write(bytes);
  f.close();

  RunContext stopRun;
  LogSink::instance().clear();
  Table stopped = readBack("<ReadRows file='${DIR}/b.rows'/>", &stopRun);
  EXPECT_EQ(stopRun.runState.load(), kRunAborted);
  ASSERT_LT(stopped.rows.size(), data.rows.size());
  // What came out before the stop must be an exact beginning of the data: nothing from the damaged
  // block may slip through.
  for (std::size_t i = 0; i < stopped.rows.size(); ++i) ASSERT_EQ(stopped.rows[i], data.rows[i]);
  auto log = LogSink::instance().entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].text.contains("block") && log[0].text.contains("offset"))
      << log[0].text.toStdString();

  RunContext skipRun;
  LogSink::instance().clear();
  // Now the same damage costs one block and a warning, and the run goes on to the end of the file.
  ReadRows r(element("<ReadRows file='${DIR}/b.rows' skipCorruptedBlocks='1'/>"), &gp_);
  BoxIO skipped;
  ASSERT_TRUE(runBox(r, skipped, skipRun));
  EXPECT_EQ(skipRun.runState.load(), kRunGoing);
  EXPECT_EQ(r.hasWarning, 1);
  EXPECT_EQ(r.hasError, 0);
  // A row takes about 40 bytes on average, so a 4096-byte block holds around 100 of them.
  const std::size_t lost = data.rows.size() - skipped.produced.size();
  EXPECT_GT(lost, 0u);
  EXPECT_LT(lost, 300u);  // one block of about 4 KB
  // The rows after the skipped block are intact and in order.
  EXPECT_EQ(skipped.produced.back(), data.rows.back());
  ASSERT_EQ(LogSink::instance().entries().size(), 1u);
  // Level 2 is a warning; the skip must not be logged as an error.
  EXPECT_EQ(LogSink::instance().entries()[0].level, 2);
}

TEST_F(RowBoxesTest, DescriptionOnlyPass) {
  const Table data = generatedInput(50, 4);
  BoxIO in(data);
  writeCommitted(in, "d.rows", 1);
  RunContext run;
  // With full set to false the reader gives a single row, enough for the boxes after it to learn
  // names, types and sorts, and not the other 49.
  Table out = readBack("<ReadRows file='${DIR}/d.rows'/>", &run, false);
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0], data.rows[0]);
  EXPECT_TRUE(out.meta == data.meta);

  WriteRows w(element("<WriteRows file='${DIR}/never.rows'/>"), &gp_);
  BoxIO again(generatedInput(5, 1));
  again.full = false;
  RunContext run2;
  // The pass itself succeeds, yet the writer must not create its file, since nothing is being
  // computed for real.
  ASSERT_TRUE(runBox(w, again, run2));
  EXPECT_FALSE(QFile::exists(dir_.filePath("never.rows")));
  EXPECT_EQ(filesInDir(), QStringList{"d.rows"});
}

TEST_F(RowBoxesTest, SettingsSaveAndLoadBack) {
  // Saving adds the version and leaves out settings that were not given, so a short element stays
  // short. Special characters in the file name are escaped again.
  struct {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<ReadRows file='a&amp;b.rows'/>", "<ReadRows version='1' file='a&amp;b.rows'/>\n"},
      {"<ReadRows file='x' doubleBuffering='0' skipCorruptedBlocks='1'/>",
       "<ReadRows version='1' file='x' doubleBuffering='0' skipCorruptedBlocks='1'/>\n"},
      {"<WriteRows file='y'/>", "<WriteRows version='1' file='y'/>\n"},
      {"<WriteRows file='y' compress='1' blockSize='65536'/>",
       "<WriteRows version='1' file='y' compress='1' blockSize='65536'/>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    XMLNode node = element(c.xml);
    std::unique_ptr<ActionItem> box;
    if (node.getName() == "ReadRows")
      box = std::make_unique<ReadRows>(node, &gp_);
    else
      box = std::make_unique<WriteRows>(node, &gp_);
    SaveStream out;
    box->save(out, QString());
    EXPECT_EQ(out.toQString().toStdString(), c.saved);
    // Loads a new box from the saved text; saving that one must give the same text, or settings
    // would drift with each load and save.
    std::unique_ptr<ActionItem> again(box->newInstance(element(out.toQString()), &gp_, nullptr));
    SaveStream out2;
    again->save(out2, QString());
    EXPECT_EQ(out2.toQString(), out.toQString());
  }
}

// CSV -> row file -> CSV through whole graph runs gives back the same bytes.
TEST_F(RowBoxesTest, CsvRoundTripThroughARowFileIsExact) {
  // The cells are chosen for what could get lost: doubled quotes, the K value 4294967294, -inf and
  // nan, non-ASCII text, a line break and a comma inside quotes, and the quoted text "12". In the
  // "south" rows an empty cell is a null number while "" is an empty text. Rows are already in
  // region order, as the sort given below declares.
  const QByteArray csv =
      "region,day,amount,note\n"
      "\"\"\"q\"\"\",4294967294,-inf,\u00e9t\u00e9 \u4e2d\n"
      "east,7,nan,\"two\nlines\"\n"
      "north,1,120.5,plain\n"
      "north,2,-0.25,\"with, comma\"\n"
      "south,3,,\"\"\n"
      "south,,1e+300,\"12\"\n";
  QFile in(dir_.filePath("a.csv"));
  ASSERT_TRUE(in.open(QIODevice::WriteOnly));
  in.write(csv);
  in.close();
  // The library has to know the boxes before a graph naming them is loaded.
  ActionLibrary library;
  addEngineBoxes(&library);
  auto run = [&](const QString& xml) {
    Graph graph;
    Status s = graph.loadText(xml, QString(), library, {{"DIR", dir_.path()}});
    ASSERT_TRUE(s.isOk()) << s.message().toStdString();
    GraphRunner runner(&graph, RunOptions());
    s = runner.run();
    ASSERT_TRUE(s.isOk()) << s.message().toStdString();
  };
  const char* columns = "region:U,day:K,amount:F,note:U";
  run(QString("<Graph><ReadCSV id='in' file='${DIR}/a.csv' columns='%1' sort='region:A'/>"
              "<WriteRows id='out' in='in' file='${DIR}/a.rows' compress='1'/></Graph>")
          .arg(columns));
  // No column list this time: names and types come from the row file.
  run("<Graph><ReadRows id='in' file='${DIR}/a.rows'/>"
      "<WriteCSV id='out' in='in' file='${DIR}/b.csv'/></Graph>");
  QFile out(dir_.filePath("b.csv"));
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  EXPECT_EQ(out.readAll().toStdString(), csv.toStdString());
  PinOutMetaData meta;
  CItemHDReader reader(&meta);
  // init returns 0 on success. The sort declared on the CSV input must have travelled into the
  // file, as an ascending sort on column 0.
  ASSERT_EQ(reader.init(nullptr, dir_.filePath("a.rows"), -1, 1, false, false), 0);
  EXPECT_EQ(meta.sorts, std::vector<SortInfos>{SortInfos(0, 'A')});
}

// A run that fails part-way through leaves neither the final file nor the temporary one.
TEST_F(RowBoxesTest, FailedGraphRunLeavesNoFile) {
  const Table data = generatedInput(3000, 7);
  {
    BoxIO in(data);
    // With small blocks, the reader passes on many good blocks before it meets the damaged last
    // one, so the writer already has an output under way when the run fails.
    WriteRows w(element("<WriteRows file='${DIR}/src.rows' blockSize='4096'/>"), &gp_);
    RunContext run;
    ASSERT_TRUE(runBox(w, in, run));
    ASSERT_TRUE(w.commitOutput(nullptr));
  }
  QFile f(dir_.filePath("src.rows"));
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  QByteArray bytes = f.readAll();
  bytes[bytes.size() - 200] = static_cast<char>(bytes[bytes.size() - 200] ^ 4);  // last block
  f.seek(0);
  f.write(bytes);
  f.close();
  ActionLibrary library;
  addEngineBoxes(&library);
  Graph graph;
  ASSERT_TRUE(graph
                  .loadText("<Graph><ReadRows id='in' file='${DIR}/src.rows'/>"
                            "<WriteRows id='out' in='in' file='${DIR}/dst.rows'/></Graph>",
                            QString(), library, {{"DIR", dir_.path()}})
                  .isOk());
  GraphRunner runner(&graph, RunOptions());
  // Loading works and the run fails, so it is the runner that has to drop the writer's unfinished
  // output.
  EXPECT_FALSE(runner.run().isOk());
  EXPECT_EQ(filesInDir(), QStringList{"src.rows"});
  bool reported = false;
  // Other entries may be logged as well, so the test looks for one level 1 entry about the
  // corruption.
  for (const LogEntry& e : LogSink::instance().entries())
    reported |= e.level == 1 && e.text.contains("is corrupted");
  EXPECT_TRUE(reported);
}

// The runner's block path (whole file blocks on, whole input blocks written) makes the same
// files and counts as the row path, for every mix of block sizes, compression and damage.
TEST_F(RowBoxesTest, BlockPathWritesTheSameBytesAsTheRowPath) {
  const Table data = generatedInput(20000, 11);
  for (const char* source : {"plain.rows", "zip.rows"}) {
    BoxIO in(data);
    WriteRows w(element(QString("<WriteRows file='${DIR}/%1' blockSize='4096' compress='%2'/>")
                            .arg(source)
                            .arg(source[0] == 'z' ? 1 : 0)),
                &gp_);
    RunContext run;
    ASSERT_TRUE(runBox(w, in, run));
    ASSERT_TRUE(w.commitOutput(nullptr));
  }
  {
    // Columns but no rows, unlike the empty input tested earlier, which has no columns either.
    BoxIO in{Table{data.meta, {}}};
    writeCommitted(in, "empty.rows", 0);
  }
  {
    QFile f(dir_.filePath("damaged.rows"));
    // `f` has only named the path so far; it is opened once the copy exists. The file is closed at
    // the end of this scope, which also flushes the changed byte before a graph reads it.
    QFile::copy(dir_.filePath("plain.rows"), f.fileName());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    f.seek(0);
    f.write(bytes);
  }
  {
    QFile csv(dir_.filePath("in.csv"));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("id,amount,label\n");
    // Empty cells fall in different places: ids at multiples of 7, amounts at multiples of 5,
    // labels at multiples of 3. Row 35, for example, has neither id nor amount, and a label of 35
    // times the letter j.
    for (int r = 0; r < 30000; ++r)
      csv.write(QString("%1,%2,%3\n")
                    .arg(r % 7 ? QString::number(r) : QString())
                    .arg(r % 5 ? QString::number(r * 0.25) : QString())
                    .arg(r % 3 ? QString(r % 40, QChar('a' + r % 26)) : QString())
                    .toUtf8());
  }
  const struct {
    const char* name;
    const char* graph;  // writes ${DIR}/out.rows (and out2.rows or out.csv)
  } cases[] = {
      {"rows to rows",
       "<ReadRows id='in' file='${DIR}/plain.rows'/>"
       "<WriteRows id='out' in='in' file='${DIR}/out.rows'/>"},
      {"small output blocks",
       "<ReadRows id='in' file='${DIR}/plain.rows'/>"
       "<WriteRows id='out' in='in' file='${DIR}/out.rows' blockSize='5000'/>"},
      {"compressed both ways",
       "<ReadRows id='in' file='${DIR}/zip.rows' doubleBuffering='0'/>"
       "<WriteRows id='out' in='in' file='${DIR}/out.rows' blockSize='4096' compress='1'/>"},
      {"two sinks share the blocks",
       "<ReadRows id='in' file='${DIR}/plain.rows'/>"
       "<WriteRows id='out' in='in' file='${DIR}/out.rows' blockSize='70000'/>"
       "<WriteRows id='out2' in='in' file='${DIR}/out2.rows'/>"},
      {"rows to CSV",
       "<ReadRows id='in' file='${DIR}/plain.rows'/>"
       "<WriteCSV id='out' in='in' file='${DIR}/out.csv'/>"},
      {"CSV to rows",
       "<ReadCSV id='in' file='${DIR}/in.csv' columns='id:K,amount:F,label:U'/>"
       "<WriteRows id='out' in='in' file='${DIR}/out.rows' blockSize='4096'/>"},
      {"skipped block",
       "<ReadRows id='in' file='${DIR}/damaged.rows' skipCorruptedBlocks='1'/>"
       "<WriteRows id='out' in='in' file='${DIR}/out.rows'/>"},
      {"empty file",
       "<ReadRows id='in' file='${DIR}/empty.rows'/>"
       "<WriteRows id='out' in='in' file='${DIR}/out.rows'/>"},
  };
  ActionLibrary library;
  addEngineBoxes(&library);
  auto readAll = [&](const QString& name) {
    QFile f(dir_.filePath(name));
    // A file the graph does not write reads as empty bytes, which compare equal on both paths.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by the `blocks` flag: 0 holds the results of the row path, 1 those of the block
    // path.
    std::vector<QByteArray> outputs[2];
    std::vector<std::uint64_t> counts[2];
    for (bool blocks : {false, true}) {
      // Removes the files of the previous run, so a run that writes nothing cannot pass with an
      // older result.
      for (const char* name : {"out.rows", "out2.rows", "out.csv"})
        QFile::remove(dir_.filePath(name));
      Graph graph;
      Status s = graph.loadText(QString("<Graph>%1</Graph>").arg(c.graph), QString(), library,
                                {{"DIR", dir_.path()}});
      ASSERT_TRUE(s.isOk()) << s.message().toStdString();
      RunOptions options;
      options.blockPath = blocks;
      // 16384 bytes hold four file blocks of 4096, while a file block of 70000 takes more than
      // four runner blocks, so block edges fall at different places on the two sides.
      options.blockBytes = 16 * 1024;  // several runner blocks per file block and the reverse
      GraphRunner runner(&graph, options);
      s = runner.run();
      ASSERT_TRUE(s.isOk()) << s.message().toStdString();
      for (const char* name : {"out.rows", "out2.rows", "out.csv"})
        outputs[blocks].push_back(readAll(name));
      for (const BoxReport& box : runner.report().boxes) {
        counts[blocks].push_back(box.rowsIn);
        counts[blocks].push_back(box.rowsOut);
      }
    }
    // Guards the comparison below, which would also hold if both paths wrote nothing.
    EXPECT_FALSE(outputs[0][0].isEmpty() && outputs[0][2].isEmpty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(outputs[0][i] == outputs[1][i]) << "output " << i;
    // The counts are in box order, rows in and rows out for each, so the report must not depend on
    // the path taken.
    EXPECT_EQ(counts[0], counts[1]);
  }
}

}  // namespace
