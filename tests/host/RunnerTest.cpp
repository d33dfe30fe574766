// The runner on graphs of test boxes: results, the hard cases of the scheduler (drains,
// diamonds, fan-out, multi-output, aborts, parallel instances, empty pins).

#include <QDir>
#include <QTemporaryDir>
#include <set>

#include "host/boxes/EngineBoxes.h"
#include "host/rowfile/RowFileWriter.h"
#include "tests/host/RunnerFixture.h"

using namespace runner_test;

namespace {

// Graphs written as box elements go through load() and run(), and the checks then read what the
// run left behind: the rows, counts and sums stored under the ids of the Record boxes, the
// RunReport, the log and the spill directory. Options count only when run() is called, so they may
// be set before or after load(), and they stay set for later runs of the same case. Records, file
// outcomes and log entries live outside the fixture object and are looked up by id or scanned
// whole. A case that loops over several graphs therefore loads again on each turn and clears the
// store it is about to check. Sources number their rows from 0 in column n, which is what lets a
// count and a sum stand in for a full comparison.
class RunnerTest : public RunnerFixture {};

TEST_F(RunnerTest, ChainDeliversEveryRowInOrder) {
  load(
      "<CountSource id='s' rows='3000' text='1'/>\n"
      "<Pass id='p' in='s'/>\n"
      "<Record id='r' in='p'/>\n");
  tightEdges();
  ASSERT_TRUE(run().isOk());
  Recorded r = recordOf("r");
  ASSERT_EQ(r.count, 3000u);
  // The source is given no mod here and its key is n % 7, so the last row must read "2999", "3",
  // "row 2999". Comparing by position checks the order as well as the content.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(r.rows[i],
              (QStringList{QString::number(i), QString::number(i % 7), QString("row %1").arg(i)}));
  }
  EXPECT_EQ(r.meta.names, (std::vector<QString>{"n", "key", "t"}));
  EXPECT_EQ(box("s").rowsOut, 3000u);
  EXPECT_EQ(box("r").rowsIn, 3000u);
  EXPECT_TRUE(report_.ok);
  // A chain has no wait cycle: it never spills, however short its edges.
  EXPECT_EQ(report_.spilledBlocks, 0u);
  // Shows that the small block size took effect. If the rows had fitted into a few blocks, the
  // edges would hardly have filled and the spill count of 0 above would prove little.
  EXPECT_GT(report_.blocks, 100u);
  EXPECT_TRUE(spillDirectoryIsGone());
}

TEST_F(RunnerTest, FanOutSharesEveryRowWithEveryReader) {
  load(
      "<CountSource id='s' rows='5000'/>\n"
      "<Record id='a' in='s' keep='0'/>\n"
      "<Record id='b' in='s' keep='0'/>\n"
      "<Pass id='p' in='s'/>\n"
      "<Record id='c' in='p' keep='0'/>\n");
  tightEdges();
  ASSERT_TRUE(run().isOk());
  // The rows themselves are not compared here, only their number and the sum of n: 5000 * 4999 / 2
  // = 12497500. The sum catches a row lost while another came twice, which the count alone would
  // miss.
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(recordOf(id).count, 5000u);
    EXPECT_EQ(recordOf(id).sum, sumTo(5000));
  }
  // Three readers of one pin make no cycle of waits, because no box here drains one pin before it
  // reads another. A full edge only holds the source back until that reader catches up.
  EXPECT_EQ(report_.spilledBlocks, 0u);
}

// Diamonds whose join drains pin 1 before it reads pin 0: a producer feeding both sides
// must spill rather than wait. Each case must end (watchdog) with exact results.
TEST_F(RunnerTest, DrainingDiamondsNeverDeadlock) {
  // The join gives one row for each row on its pin 0, so `rows` is the length of that pin. In the
  // multi-output case the 4000 source rows split into 2000 even and 2000 odd n, and the even ones
  // are the masters, hence 2000.
  struct Case {
    const char* name;
    const char* graph;
    const char* sink;
    std::uint64_t rows;
    std::uint32_t slaves;
  } cases[] = {
      {"diamond",
       "<CountSource id='s' rows='4000'/><Pass id='a' in='s'/>"
       "<DrainJoin id='j' in='a,s'/><Record id='r' in='j' keep='0'/>",
       "r", 4000, 4000},
      {"pin 0 direct",
       "<CountSource id='s' rows='4000'/><Pass id='a' in='s'/>"
       "<DrainJoin id='j' in='s,a'/><Record id='r' in='j' keep='0'/>",
       "r", 4000, 4000},
      {"nested",
       "<CountSource id='s' rows='3000'/><Pass id='a' in='s'/>"
       "<DrainJoin id='j1' in='a,s'/><Pass id='b' in='j1'/>"
       "<DrainJoin id='j2' in='b,s'/><Record id='r' in='j2' keep='0'/>",
       "r", 3000, 3000},
      {"two-level drain",
       "<CountSource id='s' rows='3000'/><Pass id='a' in='s'/>"
       "<DrainJoin id='j1' in='s,a'/><DrainJoin id='j2' in='s,j1'/>"
       "<Record id='r' in='j2' keep='0'/>",
       "r", 3000, 3000},
      {"multi-output",
       "<CountSource id='s' rows='4000'/><Split id='x' in='s'/>"
       "<DrainJoin id='j' in='x:0,x:1'/><Record id='r' in='j' keep='0'/>"
       "<Record id='odd' in='x:1' keep='0'/>",
       "r", 2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    load(c.graph);
    tightEdges();
    Status status = run();
    ASSERT_TRUE(status.isOk()) << status.message().toStdString();
    Recorded r = recordOf(c.sink);
    EXPECT_EQ(r.count, c.rows);
    // Proves that the cycle really arose. In the first case j waits for the end of s on pin 1, s
    // cannot end while its edge to a is full, and a cannot empty that edge while its own edge to j
    // is full. Without a spill, the rows would simply have fitted on the edges and the case would
    // test nothing.
    EXPECT_GT(report_.spilledBlocks, 0u);
    EXPECT_TRUE(spillDirectoryIsGone());
  }
}

TEST_F(RunnerTest, DrainingJoinSeesItsSlaveCountAndEveryMasterRow) {
  load(
      "<CountSource id='s' rows='2500' text='1'/><Pass id='a' in='s'/>"
      "<DrainJoin id='j' in='a,s'/><Record id='r' in='j'/>");
  tightEdges();
  ASSERT_TRUE(run().isOk());
  Recorded r = recordOf("r");
  ASSERT_EQ(r.count, 2500u);
  // The last column is the number of slave rows, and even row 0 must carry the full 2500. That is
  // possible only if the join read pin 1 to its end before it gave out its first row.
  for (int i = 0; i < 2500; ++i)
    ASSERT_EQ(r.rows[i], (QStringList{QString::number(i), QString::number(i % 7),
                                      QString("row %1").arg(i), "2500"}));
}

TEST_F(RunnerTest, MultiOutputPinsCarryTheirOwnRows) {
  load(
      "<CountSource id='s' rows='1001'/><Split id='x' in='s'/>"
      "<Record id='even' in='x' keep='0'/><Record id='odd' in='x:1' keep='0'/>");
  ASSERT_TRUE(run().isOk());
  // A bare 'x' names pin 0 and 'x:1' names pin 1. The rows n = 0 to 1000 hold 501 even and 500 odd
  // numbers, and the two sums must add up to 1001 * 1000 / 2 = 500500, so no row is lost or sent
  // to both pins.
  EXPECT_EQ(recordOf("even").count, 501u);
  EXPECT_EQ(recordOf("odd").count, 500u);
  EXPECT_EQ(recordOf("even").sum + recordOf("odd").sum, sumTo(1001));
}

TEST_F(RunnerTest, EmptyAndUnconnectedPinsReadAsEmpty) {
  load(
      "<CountSource id='none' rows='0'/><Record id='r0' in='none'/>"
      "<CountSource id='s' rows='5'/><DrainJoin id='j' in='s'/><Record id='r1' in='j'/>"
      "<DrainJoin id='k' in='s,none'/><Record id='r2' in='k'/>");
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(recordOf("r0").count, 0u);
  // No row came to r0, so its record holds no description. The description of such a pin is found
  // in the report instead.
  EXPECT_FALSE(recordOf("r0").described);
  // A source that described its pin and made no row still gives the pin its description.
  ASSERT_NE(box("none").outputs.at(0), nullptr);
  EXPECT_EQ(box("none").outputs.at(0)->names, (std::vector<QString>{"n", "key"}));
  ASSERT_EQ(recordOf("r1").count, 5u);
  // Pin 1 of j is connected to nothing, and the join must take it as ended with 0 rows instead of
  // waiting for it. The count check before this line also keeps rows[0] within range.
  EXPECT_EQ(recordOf("r1").rows[0].last(), "0");
  EXPECT_EQ(recordOf("r2").count, 5u);
}

TEST_F(RunnerTest, AbortFromADeepBoxStopsEveryThread) {
  struct Case {
    const char* name;
    const char* abortBox;
    const char* message;
  } cases[] = {
      {"abort", "<AbortAfter id='x' in='p2' rows='300'/>", "AbortAfter gave up"},
      {"exception", "<AbortAfter id='x' in='p2' rows='300' throw='1'/>", "bad row"},
      {"out of memory", "<AbortAfter id='x' in='p2' rows='300' throw='2'/>",
       "ERROR in 'AbortAfter': out of memory (a request for memory failed)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The search for an entry of box x below would otherwise be satisfied by the entry an earlier
    // case left.
    LogSink::instance().clear();
    // The box that gives up sits three edges below the source, while the other branch holds a
    // draining join that is still waiting for the end of s. The stop must therefore reach threads
    // that wait on full edges, on empty ones and in the drain.
    load(QString("<CountSource id='s' rows='10000000'/><Pass id='p1' in='s'/>"
                 "<Pass id='p2' in='p1'/><Pass id='a' in='s'/><DrainJoin id='j' in='a,s'/>"
                 "<Record id='rj' in='j' keep='0'/>%1<Record id='r' in='x' keep='0'/>")
             .arg(c.abortBox));
    tightEdges();
    Status status = run();
    ASSERT_FALSE(status.isOk());
    EXPECT_TRUE(status.message().contains(c.message)) << status.message().toStdString();
    EXPECT_FALSE(report_.ok);
    // The source must have been cut short. Had it made all ten million rows, the run would have
    // drained to its end before it reported the failure.
    EXPECT_LT(box("s").rowsOut, 10000000u);
    bool named = false;
    // The failure must be logged at level 1 under the id of the box that raised it, not only
    // returned in the status. This holds for exceptions too, which the box does not report by
    // itself.
    for (const LogEntry& e : LogSink::instance().entries())
      if (e.level == 1 && e.box == "x") named = true;
    EXPECT_TRUE(named);
    EXPECT_TRUE(spillDirectoryIsGone());
  }
}

TEST_F(RunnerTest, InterruptStopsTheRun) {
  // The options keep only a pointer to this flag, so it must outlive the run. As a local declared
  // before run() it does.
  std::atomic<bool> interrupt{false};
  options_.interrupt = &interrupt;
  // Two billion rows keep the run busy well past the 200 ms the stopper sleeps, so that the flag
  // is raised in the middle of it. Loading comes before the thread starts, so a slow load does not
  // use up that time.
  load("<CountSource id='s' rows='2000000000'/><Record id='r' in='s' keep='0'/>");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupt = true;
  });
  Status status = run();
  // The join stands before the checks because destroying a std::thread that is still joinable ends
  // the program.
  stopper.join();
  EXPECT_FALSE(status.isOk());
  EXPECT_TRUE(report_.interrupted);
}

TEST_F(RunnerTest, ParallelInstancesPartitionByColumn) {
  load(
      "<CountSource id='s' rows='20000' mod='97'/>"
      "<ParallelPass id='p' in='s' parallel='4' partition='key' col='key'/>"
      "<Record id='r' in='p'/>");
  tightEdges();
  ASSERT_TRUE(run().isOk());
  Recorded r = recordOf("r");
  ASSERT_EQ(r.count, 20000u);
  std::map<QString, QString> instanceOfKey;
  std::set<QString> instances;
  std::set<QString> seen;
  for (const QStringList& row : r.rows) {
    // emplace leaves an existing entry alone, so the first row of a key fixes its instance and
    // each later row is compared with that one. Rows 0 and 97 both have key 0, for example, and
    // must carry the same mark in column 2.
    auto [it, fresh] = instanceOfKey.emplace(row[1], row[2]);
    ASSERT_EQ(it->second, row[2]) << "key " << row[1].toStdString() << " went to two instances";
    instances.insert(row[2]);
    seen.insert(row[0]);
  }
  // Together with the count of 20000 this rules out both lost and doubled rows: one n arriving
  // twice would leave the set a member short.
  EXPECT_EQ(seen.size(), 20000u);
  EXPECT_EQ(instances.size(), 4u);
  EXPECT_EQ(box("p").instances, 4);
}

// Row-file blocks handed on whole reach a parallel box cut by their partition value, each
// instance getting the rows the row path gives it in the same order, and a plain reader of
// the same pin sees the same rows in the same order, whichever path the runner takes.
TEST_F(RunnerTest, BlockPathRoutesLikeTheRowPath) {
  addEngineBoxes(&library_);
  // The input lies in the directory that spillDirectoryIsGone() expects to be empty, so that check
  // cannot be used in this case.
  const QString file = QDir(temp_.path()).filePath("in.rows");
  {
    RowMeta meta;
    meta.names = {"key", "label"};
    meta.metas = {MetaInfo('K', -1), MetaInfo('U', -1)};
    kestrilo::rowfile::RowFileWriter w;
    kestrilo::rowfile::WriterOptions o;
    o.blockBytes = 4096;
    ASSERT_TRUE(w.open(file, meta, o, kestrilo::rowfile::OpenMode::kReplace).isOk());
    // Three rows in a row share a key and the keys start again after 303 rows, so neighbouring
    // rows often go to the same instance while each block still mixes keys. The texts run from 0
    // to 22 characters: row 0 has an empty one and row 25 has "zz".
    for (std::uint32_t r = 0; r < 30000; ++r) {
      char key[4];
      kestrilo::writeK(key, r / 3 % 101);
      std::u16string text(r % 23, static_cast<char16_t>(u'a' + r % 26));
      // writeText gets no buffer size, so the label must be given its encoded length beforehand.
      std::string label(static_cast<std::size_t>(kestrilo::encodedTextSize(int(text.size()))), 0);
      kestrilo::writeText(label.data(), text.data(), static_cast<int>(text.size()));
      const char* values[] = {key, label.data()};
      ASSERT_TRUE(w.append(values).isOk());
    }
    ASSERT_TRUE(w.finish().isOk());
  }
  // Per run: the rows of every instance (without the instance column) in the order that
  // instance got them, the instances in the order of their rows; the plain reader's rows as
  // they came.
  auto runOnce = [&](bool blocks) {
    clearRecords();
    load(QString("<ReadRows id='s' file='%1'/>"
                 "<ParallelPass id='p' in='s' parallel='3' partition='key' col='key'/>"
                 "<Record id='r' in='p'/><Record id='all' in='s'/>")
             .arg(file));
    options_.blockPath = blocks;
    options_.blockBytes = 8192;
    // A plain EXPECT, because ASSERT_TRUE returns without a value and cannot be used in a lambda
    // that returns one.
    EXPECT_TRUE(run().isOk());
    std::map<QString, std::vector<QStringList>> byInstance;
    for (QStringList row : recordOf("r").rows) {
      // The mark is needed only for grouping. Taking it off, and sorting the groups by their rows
      // below, lets two runs compare equal even when they number the instances differently.
      QString instance = row.takeLast();
      byInstance[instance].push_back(row);
    }
    std::vector<std::vector<QStringList>> groups;
    for (auto& [instance, rows] : byInstance) groups.push_back(rows);
    std::sort(groups.begin(), groups.end());
    return std::make_pair(groups, recordOf("all").rows);
  };
  auto rowPath = runOnce(false);
  auto blockPath = runOnce(true);
  // Without the exact count, two runs that both delivered nothing would compare equal.
  ASSERT_EQ(rowPath.second.size(), 30000u);
  EXPECT_EQ(rowPath.first.size(), 3u);
  EXPECT_TRUE(rowPath.first == blockPath.first);
  EXPECT_TRUE(rowPath.second == blockPath.second);
}

TEST_F(RunnerTest, ParallelMergeKeepsTheDeclaredSort) {
  for (const char* partition : {"key", ""}) {
    SCOPED_TRACE(partition);
    clearRecords();
    load(QString("<CountSource id='s' rows='12000' sorted='1'/>"
                 "<ParallelPass id='p' in='s' parallel='3' partition='%1'/>"
                 "<Record id='r' in='p'/>")
             .arg(partition));
    tightEdges();
    ASSERT_TRUE(run().isOk());
    Recorded r = recordOf("r");
    ASSERT_EQ(r.count, 12000u);
    // The instances run at their own pace, so the merged pin is in order only if the merge picks
    // rows by the declared sort on n. With partition 'key' the rows 0, 7 and 14 pass through one
    // instance and row 1 may pass through another, and they must still come out as 0, 1, 2 and so
    // on.
    for (int i = 0; i < 12000; ++i) ASSERT_EQ(r.rows[i][0], QString::number(i));
    EXPECT_EQ(r.meta.sorts, (std::vector<SortInfos>{SortInfos(0, '0')}));
  }
}

TEST_F(RunnerTest, AMergeDeclaresOnlyTheSortItKeeps) {
  // No order the engine can compare: the merged pin declares no sort.
  load(
      "<CountSource id='s' rows='3000' sorted='1' sortType='Q'/>"
      "<ParallelPass id='p' in='s' parallel='3'/><Record id='r' in='p' keep='0'/>"
      "<Pass id='alone' in='s'/><Record id='r1' in='alone' keep='0'/>");
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(recordOf("r").count, 3000u);
  EXPECT_TRUE(recordOf("r").meta.sorts.empty());
  // This path has a single instance and no merge, so the sort the source declared passes through
  // unchanged. It shows that the loss on the other path comes from merging and not from the sort
  // type alone.
  EXPECT_EQ(recordOf("r1").meta.sorts, (std::vector<SortInfos>{SortInfos(0, 'Q')}));
}

TEST_F(RunnerTest, ClonesWaitingOnADrainingMasterDoNotBlockItsSource) {
  // The source feeds the clones' pin 0 and the master's pin 1; the clones wait on the master,
  // which waits for the whole of pin 1.
  for (const char* partition : {"key", ""}) {
    SCOPED_TRACE(partition);
    clearRecords();
    load(QString("<CountSource id='s' rows='6000'/>"
                 "<ParallelPass id='p' in='s,s' parallel='3' partition='%1' drain='1'/>"
                 "<Record id='r' in='p' keep='0'/>")
             .arg(partition));
    tightEdges();
    ASSERT_TRUE(run().isOk());
    EXPECT_EQ(recordOf("r").count, 6000u);
    EXPECT_EQ(recordOf("r").sum, sumTo(6000));
    // Every row of s is needed on both pins. The rows for pin 0 pile up while the master is still
    // draining pin 1, and 6000 of them do not fit on the short edges, so the source can go on only
    // by spilling.
    EXPECT_GT(report_.spilledBlocks, 0u);
  }
}

// Two sinks: a run commits both or, when either cannot, neither, as long as the trouble shows
// before any rename (the first phase); a refused rename cannot undo the ones before it.
TEST_F(RunnerTest, FileSinksAreCommittedTogetherOnlyAfterAWholeRun) {
  // A phase that is refused is not counted. When g cannot sync, f has prepared and is then
  // discarded (101), while g shows only its discard (001). When g cannot rename, f is already
  // committed and stays so (110), and g was prepared and then discarded (101). A description pass
  // succeeds but still discards both files.
  struct Case {
    const char* name;
    const char* refusal;  // "<sink> <attribute>": that sink refuses a phase
    bool abort;           // a box stops the run
    bool full;
    const char* message;  // of the failure, empty when the run succeeds
    const char* outcome;  // prepares, commits and discards of f, then of g
  } cases[] = {
      {"success", "", false, true, "", "110 110"},
      {"failed run", "", true, true, "AbortAfter gave up", "001 001"},
      {"description pass", "", false, false, "", "001 001"},
      {"the second cannot sync", "g failPrepare", false, true, "cannot sync", "101 001"},
      {"the first cannot sync", "f failPrepare", false, true, "cannot sync", "001 001"},
      {"the first cannot rename", "f failCommit", false, true, "cannot rename", "101 101"},
      {"the second cannot rename", "g failCommit", false, true, "cannot rename", "110 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QStringList refusal = QString(c.refusal).split(' ');
    // The first word of `refusal` picks the sink and the second becomes an attribute set to '1':
    // "g failPrepare" adds failPrepare='1' to g and nothing to f.
    auto attributes = [&](const char* id) {
      return refusal.first() == id ? QString(" %1='1'").arg(refusal.last()) : QString();
    };
    load(QString("<CountSource id='s' rows='100'/>%1<FileOut id='f' in='s'%2/>"
                 "<FileOut id='g' in='s'%3/>")
             .arg(c.abort ? "<AbortAfter id='x' in='s' rows='10'/>" : "", attributes("f"),
                  attributes("g")));
    options_.mustComputeFull = c.full;
    // Both sinks keep their ids from case to case, so the counts must start again from zero for
    // the digits below to describe one run.
    clearOutcome("f");
    clearOutcome("g");
    Status status = run();
    const bool ok = QString(c.message).isEmpty();
    EXPECT_EQ(status.isOk(), ok) << status.message().toStdString();
    EXPECT_TRUE(status.message().contains(c.message)) << status.message().toStdString();
    EXPECT_EQ(report_.ok, ok);
    QStringList outcome;
    for (const char* id : {"f", "g"}) {
      FileOutcome o = outcomeOf(id);
      outcome << QString("%1%2%3").arg(o.prepares).arg(o.commits).arg(o.discards);
    }
    EXPECT_EQ(outcome.join(' '), c.outcome);
  }
}

TEST_F(RunnerTest, ParallelRefusalStopsBeforeAnyRow) {
  load(
      "<CountSource id='s' rows='100'/>"
      "<ParallelPass id='p' in='s' parallel='2' partition='n' col='key'/>"
      "<Record id='r' in='p'/>");
  Status status = run();
  ASSERT_FALSE(status.isOk());
  // The box asks for the column 'key' but the graph partitions by 'n'. The refusal must come
  // before the source has sent anything, not when the first row is routed.
  EXPECT_EQ(box("s").rowsOut, 0u);
  bool own = false;
  for (const LogEntry& e : LogSink::instance().entries())
    if (e.level == 1 && e.text.contains("Please select the column 'key'")) own = true;
  EXPECT_TRUE(own);
}

TEST_F(RunnerTest, ClonesWaitingOnAFailedMasterAreReleased) {
  load(
      "<CountSource id='s' rows='50000'/>"
      "<ParallelPass id='p' in='s' parallel='4' failMaster='1'/>"
      "<Record id='r' in='p'/>");
  tightEdges();
  // The other instances wait for the master, which gives up. If its failure did not release them,
  // the run would not end by itself and the watchdog would have to fail the case.
  Status status = run();
  EXPECT_FALSE(status.isOk());
  EXPECT_TRUE(status.message().contains("master gave up"));
  EXPECT_EQ(recordOf("r").count, 0u);
}

TEST_F(RunnerTest, MissingPartitionColumnFailsTheRun) {
  load(
      "<CountSource id='s' rows='100'/>"
      "<ParallelPass id='p' in='s' parallel='2' partition='nope'/><Record id='r' in='p'/>");
  // Loading accepts the unknown column, since load() itself asserts success. The error appears
  // only in the run, and its message must name the column.
  Status status = run();
  ASSERT_FALSE(status.isOk());
  EXPECT_TRUE(status.message().contains("'nope'")) << status.message().toStdString();
}

TEST_F(RunnerTest, DescriptionPassReadsOneRow) {
  options_.mustComputeFull = false;
  load(
      "<CountSource id='s' rows='1000000' sorted='1' text='1'/><Split id='x' in='s'/>"
      "<Record id='r' in='x'/>");
  ASSERT_TRUE(run().isOk());
  ASSERT_NE(box("s").outputs.at(0), nullptr);
  EXPECT_EQ(box("s").outputs[0]->names, (std::vector<QString>{"n", "key", "t"}));
  EXPECT_EQ(box("s").outputs[0]->metas[0].type, 'K');
  EXPECT_EQ(box("s").outputs[0]->sorts, (std::vector<SortInfos>{SortInfos(0, '0')}));
  // One row is enough to learn the description, so at most one of the million may leave the
  // source. The check on x below shows that the description also travels on through a box in
  // between.
  EXPECT_LE(box("s").rowsOut, 1u);
  EXPECT_NE(box("x").outputs.at(0), nullptr);
}

TEST_F(RunnerTest, LargeRowsGetABlockOfTheirOwn) {
  // Texts far longer than a block must pass intact.
  load("<CountSource id='s' rows='20' text='1'/><Pass id='p' in='s'/><Record id='r' in='p'/>");
  // A row of two numbers and a text is set against blocks of 16 bytes, and a single block per edge
  // leaves no slack in the hand-over. The block size must not limit the size of a row.
  options_.blockBytes = 16;
  options_.blocksPerEdge = 1;
  ASSERT_TRUE(run().isOk());
  Recorded r = recordOf("r");
  ASSERT_EQ(r.count, 20u);
  EXPECT_EQ(r.rows[19][2], "row 19");
}

}  // namespace
