// Loading, validating and re-saving graph documents.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "host/api/XMLNode.h"
#include "tests/host/RunnerTestBoxes.h"

using namespace runner_test;

namespace {

// Loads documents from text with just the test boxes registered. The name g.xml is passed along
// with the text and turns up in the error messages; no file of that name has to exist.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogSink::instance().clear();
    addTestBoxes(&library_);
  }
  // The defines are name and value pairs that win over Var elements of the same name. The graph is
  // replaced before loading, so references into the earlier one are no longer valid after this
  // call.
  Status load(const QString& text, const QList<QPair<QString, QString>>& defines = {}) {
    graph_ = std::make_unique<Graph>();
    return graph_->loadText(text, "g.xml", library_, defines);
  }
  ActionLibrary library_;
  std::unique_ptr<Graph> graph_;
};

TEST_F(GraphTest, BadDocumentsAreGraphErrorsNamingThePlace) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"root", "<Other/>", "g.xml:1: the root element is 'Other', not 'Graph'"},
      {"xml", "<Graph><CountSource id='a'></Graph>", "g.xml: line 1"},
      {"unknown type", "<Graph>\n<Nope id='a'/></Graph>", "g.xml:2: unknown box type 'Nope'"},
      {"no id", "<Graph><CountSource/></Graph>", "the CountSource box has no 'id'"},
      {"duplicate id", "<Graph>\n<CountSource id='a'/>\n<CountSource id='a'/></Graph>",
       "g.xml:3: duplicate box id 'a' (first on line 2)"},
      {"missing box", "<Graph><Record id='r' in='ghost'/></Graph>",
       "input 'ghost' names no box of the graph"},
      {"missing pin", "<Graph><CountSource id='s'/><Record id='r' in='s:1'/></Graph>",
       "box 's' has no output pin 1 (it has 1)"},
      {"bad pin", "<Graph><CountSource id='s'/><Record id='r' in='s:x'/></Graph>",
       "box 'r': bad pin in input 's:x'"},
      {"negative pin", "<Graph><CountSource id='s'/><Record id='r' in='s:-1'/></Graph>",
       "bad pin in input 's:-1'"},
      {"too many inputs", "<Graph><CountSource id='s'/><Record id='r' in='s,s'/></Graph>",
       "box 'r' has 1 input pin(s) but 'in' wires 2"},
      {"source wired", "<Graph><CountSource id='s'/><CountSource id='t' in='s'/></Graph>",
       "box 't' has 0 input pin(s)"},
      {"bad parallel", "<Graph><CountSource id='s'/><Pass id='p' in='s' parallel='x'/></Graph>",
       "'parallel' must be a whole number"},
      {"zero parallel", "<Graph><CountSource id='s'/><Pass id='p' in='s' parallel='0'/></Graph>",
       "'parallel' must be a whole number"},
      {"parallel without input", "<Graph><Pass id='p' parallel='2'/></Graph>",
       "its pin 0 is not connected"},
      {"cycle",
       "<Graph><CountSource id='s'/>\n<DrainJoin id='a' in='s,b'/>\n"
       "<Pass id='b' in='a'/></Graph>",
       "g.xml:2: the graph has a cycle through the boxes 'a', 'b'"},
      {"self loop", "<Graph><Pass id='p' in='p'/></Graph>", "cycle through the boxes 'p'"},
      {"var without name", "<Graph><Var value='1'/></Graph>", "a Var without a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = load(c.text);
    ASSERT_FALSE(status.isOk());
    EXPECT_TRUE(status.message().contains(c.message)) << status.message().toStdString();
  }
}

TEST_F(GraphTest, WiringReadsBoxesAndPinsInOrder) {
  // Blanks around an entry are dropped, and the empty entry after the comma still takes its place,
  // so the second input exists but is unconnected. The reader j is written before the boxes it
  // depends on, so document order would not do as the run order.
  ASSERT_TRUE(load("<Graph><DrainJoin id='j' in=' x:1 , '/><CountSource id='s'/>"
                   "<Split id='x' in='s'/></Graph>")
                  .isOk());
  const GraphBox& j = graph_->boxes()[graph_->indexOf("j")];
  ASSERT_EQ(j.inputs.size(), 2u);
  EXPECT_EQ(j.inputs[0].box, graph_->indexOf("x"));
  EXPECT_EQ(j.inputs[0].pin, 1);
  // -1 marks an input pin with no box wired to it.
  EXPECT_EQ(j.inputs[1].box, -1);
  // Every box comes after the boxes it reads.
  std::vector<int> at(graph_->boxes().size());
  // Turns the order round, from position to box into box to position. If j, s and x are boxes 0, 1
  // and 2, the order 1, 2, 0 gives at = {2, 0, 1}, and the checks below read 0 < 1 and 1 < 2.
  for (std::size_t k = 0; k < graph_->order().size(); ++k) at[graph_->order()[k]] = k;
  EXPECT_LT(at[graph_->indexOf("s")], at[graph_->indexOf("x")]);
  EXPECT_LT(at[graph_->indexOf("x")], at[graph_->indexOf("j")]);
}

TEST_F(GraphTest, VariablesAreSetBeforeBoxesAndOverridable) {
  // The Var stands after the box that uses it, so N has to be set before the attributes of s are
  // expanded. Without a define the run gives 4 rows; with N defined as 6 the document's 4 is
  // overridden.
  const char* text =
      "<Graph><CountSource id='s' rows='${N}'/><Var name='N' value='4'/>"
      "<Record id='r' in='s'/></Graph>";
  struct Case {
    QList<QPair<QString, QString>> defines;
    std::uint64_t rows;
  } cases[] = {{{}, 4}, {{qMakePair(QString("N"), QString("6"))}, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // Both cases record under the id 'r', so the records are cleared to make the count belong to
    // this run alone.
    clearRecords();
    ASSERT_TRUE(load(text, c.defines).isOk());
    ASSERT_TRUE(runWithWatchdog(graph_.get(), RunOptions(), nullptr).isOk());
    EXPECT_EQ(recordOf("r").count, c.rows);
  }
}

TEST_F(GraphTest, UnreadAttributesAreWarnedAbout) {
  ASSERT_TRUE(load("<Graph><CountSource id='s' rows='3' colPartiton='x'/></Graph>").isOk());
  std::vector<LogEntry> entries = LogSink::instance().entries();
  // Exactly one entry: 'rows' is read by the box and draws no warning. The count also relies on
  // SetUp having cleared the shared log.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, 2);
  EXPECT_TRUE(entries[0].text.contains("box 's'"));
  EXPECT_TRUE(entries[0].text.contains("'colPartiton'"));
}

TEST_F(GraphTest, ResaveReloadsToTheSameDocument) {
  const QString text =
      "<Graph>\n<Var name='N' value='a&amp;b'/>\n<CountSource id='s' rows='5'/>\n"
      "<ParallelPass id='p' in='s' parallel='2' partition='key' col='key'/>\n"
      "<DrainJoin id='j' in='p,'/>\n</Graph>\n";
  ASSERT_TRUE(load(text).isOk());
  // The saved text is compared with a second save, not with the input, so the saver is free to lay
  // the document out in its own way as long as reloading changes nothing more. The ampersand must
  // be escaped again on the way out, or the saved text would not parse.
  QString first = graph_->save();
  EXPECT_TRUE(first.contains("<Var name='N' value='a&amp;b'/>")) << first.toStdString();
  EXPECT_TRUE(first.contains("parallel='2' partition='key'")) << first.toStdString();
  ASSERT_TRUE(load(first).isOk());
  EXPECT_EQ(graph_->save(), first);
  EXPECT_EQ(graph_->boxes()[graph_->indexOf("p")].parallel, 2);
}

TEST_F(GraphTest, MissingAndDirectoryFilesAreErrors) {
  QTemporaryDir dir;
  struct Case {
    QString path;
    const char* message;
  } cases[] = {{dir.filePath("none.xml"), "no such file"}, {dir.path(), "is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A local graph is used because the fixture's load() goes through loadText, which would not
    // touch the disk.
    Graph graph;
    Status status = graph.loadFile(c.path, library_, {});
    ASSERT_FALSE(status.isOk());
    EXPECT_TRUE(status.message().contains(c.path));
    EXPECT_TRUE(status.message().contains(c.message));
  }
}

}  // namespace
