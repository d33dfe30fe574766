// What the graph loader refuses before any run: engine box settings that do not parse or
// cannot work, file names with undefined variables, too many instances of a box, and two
// sinks writing the same file.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "host/boxes/EngineBoxes.h"
#include "tests/host/RunnerTestBoxes.h"

using namespace runner_test;

namespace {

// Loads small graphs with both the engine's boxes and the test boxes registered. The document path
// lies in a temporary folder, so relative file names resolve there. Nothing is run: the refusals
// below come from loading alone.
class GraphChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    LogSink::instance().clear();
    addTestBoxes(&library_);
    addEngineBoxes(&library_);
  }
  Status load(const QString& boxes) {
    graph_ = std::make_unique<Graph>();
    return graph_->loadText("<Graph>\n<Var name='OUT' value='out'/>\n" + boxes + "\n</Graph>",
                            dir_.filePath("g.xml"), library_, {});
  }
  QTemporaryDir dir_;
  ActionLibrary library_;
  std::unique_ptr<Graph> graph_;
};

TEST_F(GraphChecksTest, EngineBoxSettingsThatDoNotParseAreRefusedNamingBoxAndAttribute) {
  // The messages are fragments, matched anywhere in the error. Both the form and the range of a
  // number are checked: blockSize='1e6' would be 1000000, within 4096 to 268435456, but is not
  // written in plain digits, while '100' is well formed and too small.
  const struct {
    const char* box;
    const char* message;
  } cases[] = {
      {"<ReadCSV id='b' file='a.csv' skipBadLines='on'/>",
       "g.xml:3: box 'b' (ReadCSV): 'skipBadLines' must be 0 or 1, not 'on'"},
      {"<ReadCSV id='b' file='a.csv' header='yes please'/>",
       "box 'b' (ReadCSV): 'header' must be 0 or 1, not 'yes please'"},
      {"<ReadCSV id='b' file='a.csv' threads='abc'/>",
       "box 'b' (ReadCSV): 'threads' must be a whole number from 0 to 256, not 'abc'"},
      {"<ReadCSV id='b' file='a.csv' threads='-1'/>", "'threads' must be a whole number"},
      {"<ReadCSV id='b' file='a.csv' sep=';;'/>",
       "box 'b' (ReadCSV): the separator ';;' (the 'sep' attribute)"},
      {"<ReadCSV id='b' file='a.csv' columns='a:X'/>", "box 'b' (ReadCSV): "},
      {"<ReadCSV id='b' file='a.csv' sort='a:Q'/>", "'sort' entry 'a:Q'"},
      {"<ReadCSV id='b' file='a.csv' encoding='no-such-code'/>", "unknown encoding 'no-such-code'"},
      {"<ReadCSV id='b'/>", "box 'b' (ReadCSV): no file is set (the 'file' attribute)"},
      {"<WriteCSV id='b' file='x.csv' sep='ab'/>",
       "box 'b' (WriteCSV): the separator 'ab' (the 'sep' attribute)"},
      {"<WriteCSV id='b' file='x.csv' header='2x'/>", "'header' must be 0 or 1, not '2x'"},
      {"<WriteCSV id='b' file='x.csv' encoding='nope'/>", "unknown encoding 'nope'"},
      {"<ReadRows id='b' file='a.rows' doubleBuffering='on'/>",
       "box 'b' (ReadRows): 'doubleBuffering' must be 0 or 1, not 'on'"},
      {"<ReadRows id='b' file='a.rows' skipCorruptedBlocks=''/>",
       "'skipCorruptedBlocks' must be 0 or 1, not ''"},
      {"<WriteRows id='b' file='x.rows' compress='abc'/>",
       "box 'b' (WriteRows): 'compress' must be a whole number from 0 to 9, not 'abc'"},
      {"<WriteRows id='b' file='x.rows' compress='10'/>", "from 0 to 9, not '10'"},
      {"<WriteRows id='b' file='x.rows' blockSize='1e6'/>",
       "'blockSize' must be a whole number from 4096 to 268435456, not '1e6'"},
      {"<WriteRows id='b' file='x.rows' blockSize='100'/>", "not '100'"},
      {"<Sort id='b' by='k:0' threads='abc'/>",
       "box 'b' (Sort): 'threads' must be a whole number, not 'abc'"},
      {"<Sort id='b' by='k:0' spillCompress='fast'/>", "'spillCompress' must be a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    Status s = load(c.box);
    ASSERT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains(c.message)) << s.message().toStdString();
  }
}

TEST_F(GraphChecksTest, AnUndefinedVariableInAnEngineBoxsFileIsAGraphError) {
  // OUT is defined by load(), so in the WriteCSV row MISSING is the one name at fault; IN is
  // defined nowhere.
  const char* boxes[] = {
      "<ReadCSV id='b' file='${IN}.csv'/>",
      "<WriteCSV id='b' file='${OUT}/${MISSING}.csv'/>",
      "<ReadRows id='b' file='${IN}'/>",
      "<WriteRows id='b' file='${IN}'/>",
  };
  for (const char* box : boxes) {
    SCOPED_TRACE(box);
    Status s = load(box);
    ASSERT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains("'file' uses the variable '")) << s.message().toStdString();
    EXPECT_TRUE(s.message().contains("not defined")) << s.message().toStdString();
  }
  // Defined ones, and a literal "$${", load.
  EXPECT_TRUE(load("<WriteCSV id='b' file='${OUT}.csv'/>").isOk());
  EXPECT_TRUE(load("<WriteCSV id='b' file='$${OUT}.csv'/>").isOk());
}

TEST_F(GraphChecksTest, ParallelIsBounded) {
  // 257 is the first value past the limit, 2147483647 the largest 32-bit signed integer, and
  // 99999999999 does not fit in 32 bits. The message must quote the attribute as written, so a
  // value that wrapped round on the way would show.
  for (const char* parallel : {"257", "100000", "2147483647", "99999999999"}) {
    SCOPED_TRACE(parallel);
    Status s =
        load(QString("<CountSource id='s'/><Pass id='p' in='s' parallel='%1'/>").arg(parallel));
    ASSERT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains(
        QString("box 'p': 'parallel' must be a whole number from 1 to 256, not '%1'")
            .arg(parallel)))
        << s.message().toStdString();
  }
  // The limit itself is accepted. The graph is loaded but not run, so the test does not start 256
  // instances.
  EXPECT_TRUE(load("<CountSource id='s'/><Pass id='p' in='s' parallel='256'/>").isOk());
}

TEST_F(GraphChecksTest, TwoSinksOfTheSameFileAreRefusedHoweverTheFileIsNamed) {
  ASSERT_TRUE(QDir(dir_.path()).mkdir("sub"));
  QFile target(dir_.filePath("real.csv"));
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.close();
  ASSERT_TRUE(QFile::link(dir_.filePath("real.csv"), dir_.filePath("link.csv")));
  // new.csv is never created, so this link points at a missing file. The check has to follow it
  // all the same, since a sink writing through the link would end up at new.csv.
  ASSERT_TRUE(QFile::link(dir_.filePath("new.csv"), dir_.filePath("dangling.csv")));
  // Names are compared by the file they lead to: ${OUT}.csv expands to out.csv, sub/../a.csv folds
  // to a.csv, and links are followed to their targets.
  const struct {
    const char* first;
    const char* second;
  } cases[] = {
      {"a.csv", "a.csv"},        {"a.csv", "./a.csv"},     {"a.csv", "sub/../a.csv"},
      {"${OUT}.csv", "out.csv"}, {"link.csv", "real.csv"}, {"dangling.csv", "new.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    Status s = load(QString("<CountSource id='s'/>\n<WriteCSV id='w1' in='s' file='%1'/>\n"
                            "<WriteRows id='w2' in='s' file='%2'/>")
                        .arg(c.first, c.second));
    ASSERT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains("g.xml:5: box 'w2' (WriteRows) writes the file '"))
        << s.message().toStdString();
    EXPECT_TRUE(s.message().contains("which box 'w1' (line 4) writes too"))
        << s.message().toStdString();
  }
  EXPECT_TRUE(load("<CountSource id='s'/><WriteCSV id='w1' in='s' file='a.csv'/>"
                   "<WriteCSV id='w2' in='s' file='sub/a.csv'/>")
                  .isOk());
}

}  // namespace
