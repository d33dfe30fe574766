// The action harness itself, run with small actions made for the purpose.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "framework/ActionFailure.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// The parts of ActionItem these actions do not care about.
class ToyAction : public ActionItem {
 public:
  using ActionItem::ActionItem;
  void save(SaveStream&, QString) override {}
  bool initCompute() override { return false; }
  bool endCompute() override { return false; }
};

// Never ends and makes no row.
class Endless : public ToyAction {
 public:
  using ToyAction::ToyAction;
  const char* getTypeName() override { return "Endless"; }
  void resetCompute() override {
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
      if (self->activityState == 0) {
        self->activityState = 1;
        logWarning(self, "WARNING: echo\n");
      }
      OneRow* row = self->getNextRowFromInPin(0);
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
  EXPECT_NONFATAL_FAILURE(Table("x:K", {"abc"}), "is not a K value");
  EXPECT_NONFATAL_FAILURE(Table("x:K", {"4294967296"}), "is not a K value");
  EXPECT_NONFATAL_FAILURE(Table("x:F", {"1,2"}), "has 2 fields for 1 columns");
  EXPECT_NONFATAL_FAILURE(Table("x:U", {"\"open"}), "unterminated quote");
  EXPECT_NONFATAL_FAILURE(Table("x:Q"), "bad column");
  EXPECT_NONFATAL_FAILURE(Table("x:K sort=y:0"), "bad sort entry");
  EXPECT_NONFATAL_FAILURE(Table("x:K sort=x:Q"), "bad sort entry");
}

TEST(HarnessTest, RowDiffShowsWhatDiffers) {
  ::testing::AssertionResult r = harness::sameRows(QStringList{"a", "b", "c"}, {"a", "x", "c"});
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("- x"), std::string::npos) << r.message();
  EXPECT_NE(std::string(r.message()).find("+ b"), std::string::npos) << r.message();
  EXPECT_TRUE(harness::sameRowMultiset({"b", "a", "a"}, {"a", "b", "a"}));
  EXPECT_FALSE(harness::sameRowMultiset({"b", "a"}, {"a", "b", "a"}));
}

TEST(HarnessTest, StepCapStopsAnEndlessAction) {
  Box box = Box::make<Endless>("<Endless/>");
  harness::RunOptions options;
  options.stepCap = 50;
  Result r;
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
  EXPECT_EQ(r.steps, 4);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].level, 2);
  EXPECT_EQ(r.hasWarning, 1);
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.runState, kRunGoing);

  // Pin 1 unconnected reads as empty.
  Box alone = Box::make<PinEcho>("<PinEcho/>");
  Result onlyPin0 = alone.run({Table("v:K", {"9"})});
  EXPECT_TRUE(harness::sameRows(onlyPin0.pin(0), {"9"}));
}

TEST(HarnessTest, DescriptionChangeAfterTheFirstRowFails) {
  Box box = Box::make<Shifty>("<Shifty/>");
  EXPECT_NONFATAL_FAILURE(box.run({Table("v:K", {"1", "2"})}), "changed the description");
}

TEST(HarnessTest, ParallelSplitKeepsPartitionsTogetherAndPin1WithTheMaster) {
  Table pin0("p:U,i:K");
  for (int i = 0; i < 300; ++i) pin0.addRow(QString("P%1,%2").arg(i % 17).arg(i));
  Table pin1("p:U,i:K", {"extra,1000", "extra,1001"});
  Box box = Box::make<PinEcho>("<PinEcho/>");
  Result r = box.runParallel({pin0, pin1}, 3, "p");
  ASSERT_EQ(r.instances.size(), 3u);
  std::map<QString, int> owner;
  for (int inst = 0; inst < 3; ++inst) {
    int last = -1;
    for (const QString& row : r.instances[inst].pins[0].rows) {
      QString p = row.section(',', 0, 0);
      if (p == "extra") {
        EXPECT_EQ(inst, 0) << "pin 1 rows reach only the master";
        continue;
      }
      auto [it, fresh] = owner.emplace(p, inst);
      EXPECT_EQ(it->second, inst) << p.toStdString() << " reached two instances";
      int i = row.section(',', 1, 1).toInt();
      EXPECT_GT(i, last) << "rows keep their order within an instance";
      last = i;
    }
  }
  EXPECT_EQ(r.rowsOfAllInstances(0).size(), 302);
  std::set<int> used;
  for (const auto& [p, inst] : owner) used.insert(inst);
  EXPECT_GT(used.size(), 1u) << "17 partitions all hashed to one instance";
  EXPECT_EQ(r.log.size(), 3u);  // one warning per instance, all captured
}

TEST(HarnessTest, ClonesLeftWaitingAreReleasedAndReported) {
  Box box = Box::make<StuckMaster>("<StuckMaster/>");
  harness::RunOptions options;
  options.cloneWait = std::chrono::milliseconds(200);
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      box.runParallel({Table("v:K", {"1", "2"})}, 3, "", options),
      "clones still wait for the master");
}

TEST(HarnessTest, DescriptionOnlyPassIsVisibleToTheAction) {
  struct Probe : ToyAction {
    using ToyAction::ToyAction;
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
  box.run({});
  EXPECT_TRUE(box.as<Probe>().sawFull);
}

}  // namespace
