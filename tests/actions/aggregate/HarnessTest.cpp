// The action harness itself (the runner under it), run with small actions made for the purpose.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// The parts of ActionItem these actions do not care about; they may run in parallel on any
// column.
class ToyAction : public ActionItem {
 public:
  using ActionItem::ActionItem;
  void save(SaveStream&, QString) override {}
  // False lets the run go on, as the actions that inherit this show by running to their end.
  bool initCompute() override { return false; }
  bool endCompute() override { return false; }
  // The answer travels through canRun and not through the return value: Lone below refuses and
  // returns 0 as well.
  char canRunInParallel(QString, bool* canRun) override {
    *canRun = true;
    return 0;
  }
};

// Never ends and makes no row.
class Endless : public ToyAction {
 public:
  using ToyAction::ToyAction;
  const char* getTypeName() override { return "Endless"; }
  void resetCompute() override {
    // A step returns true when the action has ended and false to be called again, so only the
    // runner's step cap can stop this one.
    stepFunction = [](ActionItem*) { return false; };
  }
  ActionItem* newInstance(XMLNode n, GlobalParameters* gp, void*) override {
    return new Endless(n, gp);
  }
};

// Passes pin 0, then pin 1, through; warns once.
class PinEcho : public ToyAction {
 public:
  PinEcho(XMLNode n, GlobalParameters* gp) : ToyAction(n, gp) { inputPinCount = 2; }
  const char* getTypeName() override { return "PinEcho"; }
  void resetCompute() override {
    stepFunction = [](ActionItem* self) {
      // activityState belongs to the instance, so a run in three instances logs the warning three
      // times.
      if (self->activityState == 0) {
        self->activityState = 1;
        logWarning(self, "WARNING: echo\n");
      }
      OneRow* row = self->getNextRowFromInPin(0);
      // Every step asks pin 0 first, even after it has run out, so an ended pin has to keep
      // returning null for pin 1 to be drained.
      if (!row) row = self->getNextRowFromInPin(1);
      if (!row) return true;
      self->getOutputRowForOutputPin(0)->copyFrom(*row);
      self->setRowReadyForOutput(0);
      return false;
    };
  }
  ActionItem* newInstance(XMLNode n, GlobalParameters* gp, void*) override {
    return new PinEcho(n, gp);
  }
};

// Passes pin 0 through with a column "inst" naming its instance (0 the master), then pin 1
// (which only the master reads).
class InstanceTag : public ToyAction {
 public:
  InstanceTag(XMLNode n, GlobalParameters* gp) : ToyAction(n, gp) { inputPinCount = 2; }
  const char* getTypeName() override { return "InstanceTag"; }
  bool initCompute() override {
    // The counter is shared by all instances and never starts over, so clone numbers go on rising
    // from run to run. Tests may rely on tags being distinct, but not on their values. Being
    // atomic, it gives no number twice even when clones initialise at the same time.
    static std::atomic<std::uint32_t> next{1};
    // masterAction is null in the master itself, which therefore writes 0.
    kestrilo::writeK(tag_, parallelContext->masterAction ? next++ : 0);
    return false;
  }
  void resetCompute() override {
    stepFunction = [](ActionItem* self) {
      // The lambda captures nothing and finds its instance through self, so a clone's steps use
      // the clone's own tag_.
      auto* tag = static_cast<InstanceTag*>(self);
      OneRow* row = self->getNextRowFromInPin(0);
      if (!row) row = self->getNextRowFromInPin(1);
      if (!row) return true;
      OneRow* out = self->getOutputRowForOutputPin(0);
      out->copyFrom(*row);
      // Columns count from 0, so the old count is the index of the new one: a row of p and i has 2
      // columns, grows to 3, and gets "inst" at index 2.
      out->setNumberOfColumns(row->count() + 1);
      out->setColName(row->count(), "inst");
      out->setMetaType(row->count(), MetaInfo('K', -1));
      out->setCol(row->count(), tag->tag_);
      self->setRowReadyForOutput(0);
      return false;
    };
  }
  ActionItem* newInstance(XMLNode n, GlobalParameters* gp, void*) override {
    return new InstanceTag(n, gp);
  }

 private:
  // The bytes of one K value, written by writeK. As a member it outlives the step that passes it
  // to setCol.
  char tag_[4];
};

// Renames its only column after the first row.
class Shifty : public ToyAction {
 public:
  using ToyAction::ToyAction;
  const char* getTypeName() override { return "Shifty"; }
  void resetCompute() override {
    stepFunction = [](ActionItem* self) {
      OneRow* row = self->getNextRowFromInPin(0);
      if (!row) return true;
      OneRow* out = self->getOutputRowForOutputPin(0);
      out->copyFrom(*row);
      // The increment comes after the test: the first row sees 0 and keeps its name, the second
      // sees 1 and is renamed.
      if (self->activityState++ > 0) out->setColName(0, "renamed");
      self->setRowReadyForOutput(0);
      return false;
    };
  }
  ActionItem* newInstance(XMLNode n, GlobalParameters* gp, void*) override {
    return new Shifty(n, gp);
  }
};

// A master that forgets to release its clones.
class StuckMaster : public ToyAction {
 public:
  using ToyAction::ToyAction;
  const char* getTypeName() override { return "StuckMaster"; }
  void resetCompute() override {
    stepFunction = [](ActionItem* self) {
      // Clones block here on the master's metaReady. The master has no masterAction, skips the
      // wait and ends without a release, so the clones stay blocked until the harness steps in.
      if (ActionItem* master = self->parallelContext->masterAction)
        master->parallelContext->metaReady.acquire(1);
      return true;
    };
  }
  ActionItem* newInstance(XMLNode n, GlobalParameters* gp, void*) override {
    return new StuckMaster(n, gp);
  }
};

TEST(HarnessTest, TableTextReadsBackCanonically) {
  // The canonical form shows how a field was understood. K 4294967295 and F 0xFFFFFFFFFFFFFFFF are
  // the nulls and print as \N, while a quoted "\N" stays a text. An empty unquoted field is the
  // empty text, spaces are kept, and 1.50 shortens to 1.5.
  struct Case {
    const char* header;
    const char* row;
    const char* canonical;
  } cases[] = {
      {"a:U,b:U,c:U", "x,\"y,z\",\"say \"\"hi\"\"\"", "x,\"y,z\",\"say \"\"hi\"\"\""},
      {"a:U,b:U,c:U", "\\N,\"\\N\",", "\\N,\"\\N\",\"\""},
      {"a:U,b:U", "\"\",  padded ", "\"\",  padded "},
      {"k:K,f:F", "4294967295,1.50", "\\N,1.5"},
      {"k:K,f:F", "0,\\N", "0,\\N"},
      {"f:F,g:F,h:F", "nan,0x7FF0000000000001,-inf", "nan,0x7FF0000000000001,-inf"},
      {"f:F,g:F", "0xFFFFFFFFFFFFFFFF,-0", "\\N,-0"},
      {"t:U", "héllo ✓", "héllo ✓"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Table t(c.header, {c.row});
    ASSERT_EQ(t.rowCount(), 1);
    EXPECT_EQ(harness::canonicalRow(t.meta(), c.row), QString(c.canonical));
  }
}

TEST(HarnessTest, BadTablesFailTheTest) {
  // EXPECT_NONFATAL_FAILURE catches the failure Table reports and passes only if there is exactly
  // one, containing the given text.
  EXPECT_NONFATAL_FAILURE(Table("x:K", {"abc"}), "is not a K value");
  // 2^32, one more than 32 bits can hold.
  EXPECT_NONFATAL_FAILURE(Table("x:K", {"4294967296"}), "is not a K value");
  EXPECT_NONFATAL_FAILURE(Table("x:F", {"1,2"}), "has 2 fields for 1 columns");
  EXPECT_NONFATAL_FAILURE(Table("x:U", {"\"open"}), "unterminated quote");
  EXPECT_NONFATAL_FAILURE(Table("x:Q"), "bad column");
  EXPECT_NONFATAL_FAILURE(Table("x:K sort=y:0"), "bad sort entry");
  EXPECT_NONFATAL_FAILURE(Table("x:K sort=x:Q"), "bad sort entry");
}

TEST(HarnessTest, RowDiffShowsWhatDiffers) {
  ::testing::AssertionResult r = harness::sameRows(QStringList{"a", "b", "c"}, {"a", "x", "c"});
  // The first list is what was got and the second what was expected, so "- x" marks the missing
  // row and "+ b" the one in its place.
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("- x"), std::string::npos) << r.message();
  EXPECT_NE(std::string(r.message()).find("+ b"), std::string::npos) << r.message();
  EXPECT_TRUE(harness::sameRowMultiset({"b", "a", "a"}, {"a", "b", "a"}));
  // Order does not matter to the multiset, but the number of copies does: one "a" is not two.
  EXPECT_FALSE(harness::sameRowMultiset({"b", "a"}, {"a", "b", "a"}));
}

TEST(HarnessTest, StepCapStopsAnEndlessAction) {
  // The runner's step limit: exact, and the run stops.
  Box box = Box::make<Endless>("<Endless/>");
  harness::RunOptions options;
  options.stepCap = 50;
  Result r;
  // The run happens inside the macro, so r is declared outside to be examined afterwards.
  EXPECT_NONFATAL_FAILURE(r = box.run({}, options), "did not finish within 50 steps");
  EXPECT_EQ(r.steps, 50);
  EXPECT_TRUE(r.instances[0].capped);
  EXPECT_EQ(r.runState, kRunAborted);
}

TEST(HarnessTest, PinsLogAndFlagsOfALoneRun) {
  Box box = Box::make<PinEcho>("<PinEcho/>");
  Result r = box.run({Table("v:K sort=v:0", {"1", "2"}), Table("v:K sort=v:0", {"3"})});
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1", "2", "3"}));
  EXPECT_EQ(r.pin(0).header(), "v:K sort=v:0");
  EXPECT_EQ(r.pin(0).k(2, 0), 3u);
  // Three steps pass a row each, and a fourth finds both pins empty and ends.
  EXPECT_EQ(r.steps, 4);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].level, 2);
  EXPECT_EQ(r.hasWarning, 1);
  EXPECT_EQ(r.hasError, 0);
  // A warning sets hasWarning but does not stop the run.
  EXPECT_EQ(r.runState, kRunGoing);

  // Pin 1 unconnected reads as empty.
  Box alone = Box::make<PinEcho>("<PinEcho/>");
  Result onlyPin0 = alone.run({Table("v:K", {"9"})});
  EXPECT_TRUE(harness::sameRows(onlyPin0.pin(0), {"9"}));
}

TEST(HarnessTest, DescriptionChangeAfterTheFirstRowStopsTheRun) {
  Box box = Box::make<Shifty>("<Shifty/>");
  Result r = box.run({Table("v:K", {"1", "2"})});
  EXPECT_TRUE(r.logged(1,
                       "ERROR in 'Shifty': the description of output pin 0 changed after its "
                       "first row.\n"))
      << r.logTexts().join("|").toStdString();
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.hasError, 1);
  // Both rows were made ready (the sink behind got none: the run stopped).
  EXPECT_EQ(r.pin(0).rowCount(), 2);
}

TEST(HarnessTest, ParallelRunsKeepPartitionsTogetherAndPin1WithTheMaster) {
  Table pin0("p:U,i:K");
  // i % 17 deals the rows over partitions P0 to P16, and the rising i in the second column lets
  // the order be checked later.
  for (int i = 0; i < 300; ++i) pin0.addRow(QString("P%1,%2").arg(i % 17).arg(i));
  Table pin1("p:U,i:K", {"extra,1000", "extra,1001"});
  Box box = Box::make<InstanceTag>("<InstanceTag/>");
  Result r = box.runParallel({pin0, pin1}, 3, "p");
  ASSERT_EQ(r.instances.size(), 3u);
  EXPECT_EQ(r.pin(0).header(), "p:U,i:K,inst:K");
  EXPECT_EQ(r.rowsOfAllInstances(0).size(), 302);
  std::map<QString, int> owner;
  // Three distinct tags at the end also prove that each instance made at least one row.
  std::set<std::uint32_t> tags;
  for (int inst = 0; inst < 3; ++inst) {
    const harness::PinOutput& out = r.instances[inst].pins[0];
    // Starts over for each instance, since order is only promised within one.
    int last = -1;
    for (int row = 0; row < out.rowCount(); ++row) {
      const QString p = out.u(row, 0);
      tags.insert(out.k(row, 2));
      if (p == "extra") {
        EXPECT_EQ(inst, 0) << "pin 1 rows reach only the master";
        continue;
      }
      // emplace leaves an existing entry alone, so it->second is the first instance seen with this
      // partition, and a second instance holding the same value fails the next check.
      auto [it, fresh] = owner.emplace(p, inst);
      EXPECT_EQ(it->second, inst) << p.toStdString() << " reached two instances";
      const int i = static_cast<int>(out.k(row, 1));
      EXPECT_GT(i, last) << "rows keep their order within an instance";
      last = i;
    }
  }
  // Each instance tags its own rows: an instance's rows are its own.
  EXPECT_EQ(tags.size(), 3u);
  std::set<int> used;
  for (const auto& [p, inst] : owner) used.insert(inst);
  EXPECT_GT(used.size(), 1u) << "17 partitions all hashed to one instance";
  EXPECT_EQ(owner.at("P0"), 0) << "the first row goes to the master";
  long steps = 0;
  for (const harness::InstanceResult& inst : r.instances) steps += inst.steps;
  EXPECT_EQ(r.steps, steps);
  // 300 rows of pin 0 and 2 of pin 1, plus the ending step of each of the 3 instances, make 305.
  EXPECT_EQ(steps, 302 + 3);  // a row per step, and one step each that ends
}

// Every row of one partition value: the master gets them all (the first row always reaches
// it), the clones none.
TEST(HarnessTest, OnePartitionValueRunsOnTheMaster) {
  Table pin0("p:U,i:K");
  for (int i = 0; i < 50; ++i) pin0.addRow(QString("only,%1").arg(i));
  Box box = Box::make<InstanceTag>("<InstanceTag/>");
  Result r = box.runParallel({pin0}, 4, "p");
  EXPECT_EQ(r.pin(0).rowCount(), 50);
  // The three clones still run, but end without a row.
  for (int inst = 1; inst < 4; ++inst) EXPECT_EQ(r.instances[inst].pins[0].rowCount(), 0);
}

TEST(HarnessTest, ParallelLogsOfEveryInstanceAreCaptured) {
  Table pin0("p:U");
  for (int i = 0; i < 60; ++i) pin0.addRow(QString("P%1").arg(i % 7));
  Box box = Box::make<PinEcho>("<PinEcho/>");
  Result r = box.runParallel({pin0}, 3, "p");
  EXPECT_EQ(r.rowsOfAllInstances(0).size(), 60);
  // One warning per instance. The texts are identical, so the order in which the threads log them
  // does not matter.
  EXPECT_EQ(r.logTexts(2), (QStringList{"WARNING: echo\n", "WARNING: echo\n", "WARNING: echo\n"}));
  EXPECT_EQ(r.hasWarning, 1);
}

TEST(HarnessTest, TheRunnerAsksWhetherTheBoxMayRunInParallel) {
  // Inherits everything from PinEcho except its name and its answer about parallel runs, so the
  // refusal can only come from that answer.
  struct Lone : PinEcho {
    using PinEcho::PinEcho;
    const char* getTypeName() override { return "Lone"; }
    char canRunInParallel(QString, bool* canRun) override {
      *canRun = false;
      return 0;
    }
  };
  Box box(std::make_unique<Lone>(XMLNode(), nullptr));
  Result r = box.runParallel({Table("p:U", {"a", "b"})}, 2, "p");
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.hasError, 1);
  // The refusal comes before any row is made.
  EXPECT_EQ(r.pin(0).rowCount(), 0);
  EXPECT_EQ(r.logTexts(1), QStringList{"ERROR in 'Lone': cannot run in 2 instances on the "
                                       "partition column 'p'.\n"});
}

TEST(HarnessTest, RunStateIsWhatTheActionLeft) {
  // Logs an error and sets hasError; stops the run too when `abort`.
  struct Failing : ToyAction {
    Failing(bool abort) : ToyAction(XMLNode(), nullptr), abort_(abort) {}
    const char* getTypeName() override { return "Failing"; }
    void resetCompute() override {
      stepFunction = [](ActionItem* self) {
        // abortWithError logs, sets the error flag and stops the run, and its result serves as the
        // step's own. The other branch does the first two by hand and ends normally, which leaves
        // the run state at kRunGoing.
        if (static_cast<Failing*>(self)->abort_) return abortWithError(self, "ERROR: stop\n");
        MainUI::addLog(1, "ERROR: flag only\n");
        self->hasError = 1;
        return true;
      };
    }
    ActionItem* newInstance(XMLNode, GlobalParameters*, void*) override { return nullptr; }
    bool abort_;
  };
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    // The constructor takes a bool and no XML node, so the object is made here and handed to the
    // Box.
    Box box(std::make_unique<Failing>(abort));
    Result r = box.run({Table("v:K", {"1"})});
    EXPECT_EQ(r.hasError, 1);
    EXPECT_EQ(r.runState, abort ? kRunAborted : kRunGoing);
    // One entry means that the harness adds no error line of its own.
    EXPECT_EQ(r.logTexts(1).size(), 1);
  }
}

TEST(HarnessTest, TablesPastTheInputPinsAreNotRead) {
  Box box = Box::make<PinEcho>("<PinEcho/>");
  Result r = box.run({Table("v:K", {"1"}), Table("v:K", {"2"}), Table("v:K", {"3"})});
  // PinEcho has two input pins, so the "3" of the third table must not appear.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1", "2"}));
}

TEST(HarnessTest, ClonesLeftWaitingAreReleasedAndReported) {
  Box box = Box::make<StuckMaster>("<StuckMaster/>");
  harness::RunOptions options;
  // The master never releases its two clones, so the run waits this time out.
  options.cloneWait = std::chrono::milliseconds(200);
  // The variant for all threads also catches a failure reported from a thread other than the
  // test's own.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      box.runParallel({Table("v:K", {"1", "2"})}, 3, "", options),
      "clones still wait for the master");
}

TEST(HarnessTest, DescriptionOnlyPassIsVisibleToTheAction) {
  struct Probe : ToyAction {
    using ToyAction::ToyAction;
    // Starts as true, so the false expected after the first run can only have been written by the
    // step.
    bool sawFull = true;
    const char* getTypeName() override { return "Probe"; }
    void resetCompute() override {
      stepFunction = [](ActionItem* self) {
        static_cast<Probe*>(self)->sawFull = self->mustComputeFull();
        return true;
      };
    }
    ActionItem* newInstance(XMLNode n, GlobalParameters* gp, void*) override {
      return new Probe(n, gp);
    }
  };
  Box box = Box::make<Probe>("<Probe/>");
  harness::RunOptions options;
  options.mustComputeFull = false;
  box.run({}, options);
  EXPECT_FALSE(box.as<Probe>().sawFull);
  // The same Box runs again with default options, so the flag has to follow the options of each
  // run.
  box.run({});
  EXPECT_TRUE(box.as<Probe>().sawFull);
}

// Counts the rows of pin 1, then passes pin 0 on with the count; the count alone is made ready
// by the step that ends. In a description-only pass it asks for the whole of pin 1.
class CountPin1 : public ToyAction {
 public:
  CountPin1(XMLNode n, GlobalParameters* gp) : ToyAction(n, gp) { inputPinCount = 2; }
  const char* getTypeName() override { return "CountPin1"; }
  // Only pin 1 is asked for in full. Should a description-only pass cut that pin short, the count
  // would come out below 4.
  char fullTableRequiredToComputeMetas(int pin, bool* required) override {
    *required = pin == 1;
    return 0;
  }
  void resetCompute() override {
    stepFunction = [](ActionItem* self) {
      auto* me = static_cast<CountPin1*>(self);
      // The loop drains pin 1 within a single step, which is why the test expects one step in all.
      std::uint32_t count = 0;
      while (self->getNextRowFromInPin(1)) ++count;
      kestrilo::writeK(me->count_, count);
      OneRow* out = self->getOutputRowForOutputPin(0);
      out->setNumberOfColumns(1);
      out->setColName(0, "rows1");
      out->setMetaType(0, MetaInfo('K', -1));
      out->setCol(0, me->count_);
      // The row is made ready in the same step that returns true, so the runner must collect
      // output before it treats the action as finished.
      self->setRowReadyForOutput(0);
      return true;
    };
  }
  ActionItem* newInstance(XMLNode n, GlobalParameters* gp, void*) override {
    return new CountPin1(n, gp);
  }

 private:
  char count_[4];
};

TEST(HarnessTest, ARowOfTheEndingStepAndWholePinsOfADescription) {
  const Table pin1("v:K", {"1", "2", "3", "4"});
  for (bool full : {true, false}) {
    SCOPED_TRACE(full);
    Box box = Box::make<CountPin1>("<CountPin1/>");
    harness::RunOptions options;
    options.mustComputeFull = full;
    // The "9" on pin 0 is never read; the result is the count of pin 1 alone, in a full run and in
    // a description-only one.
    Result r = box.run({Table("v:K", {"9"}), pin1}, options);
    EXPECT_TRUE(harness::sameRows(r.pin(0), {"4"}));
    EXPECT_EQ(r.steps, 1);
  }
}

}  // namespace
