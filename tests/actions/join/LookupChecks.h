#pragma once
// Checks the tests of the two lookup actions (FilterOnKey, InMemoryJoin) run alike: a bad
// input that stops the run, a golden case's lone run, the parallel answer, the save round trip.
// Each takes the action's class; the assertions report through gtest in the calling test.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <vector>

#include "tests/harness/ActionHarness.h"

namespace lookup_checks {

// Settings or tables that must stop the run with one error.
struct StopCase {
  const char* name;
  const char* xml;
  const char* masterHeader;  // a single key column named "k"
  const char* slaveHeader;
  QStringList slave;
  int level;  // of the error's log line
  QString message;
};

// Runs `c` alone and as 4 instances over 40 master rows (keys 0 to 2): the run is aborted
// with the message logged once, and none of the `outputPins` gets a row.
template <class Action>
void expectStopsTheRun(const StopCase& c, int outputPins) {
  for (int instances : {1, 4}) {
    SCOPED_TRACE(QString("%1, %2 instances").arg(c.name).arg(instances).toStdString());
    harness::Table master(c.masterHeader);
    for (int i = 0; i < 40; ++i) master.addRow(QString::number(i % 3));
    harness::Box box = harness::Box::make<Action>(c.xml);
    harness::Result r =
        box.runParallel({master, harness::Table(c.slaveHeader, c.slave)}, instances, "k");
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.hasError, 1);
    EXPECT_TRUE(r.logged(c.level, c.message)) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.logTexts(c.level).count(c.message), 1) << r.logTexts().join("|").toStdString();
    for (int pin = 0; pin < outputPins; ++pin) EXPECT_EQ(r.rowsOfAllInstances(pin).size(), 0);
  }
}

// A lone run of a golden case: no error, the run goes on, and "No rows on pin 1?" is warned
// exactly when pin 1 is empty and pin 0 is not.
template <class Action>
harness::Result runGoldenCase(const char* xml, const char* masterHeader, const QStringList& master,
                              const char* slaveHeader, const QStringList& slave) {
  harness::Box box = harness::Box::make<Action>(xml);
  harness::Result r =
      box.run({harness::Table(masterHeader, master), harness::Table(slaveHeader, slave)});
  EXPECT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
  EXPECT_EQ(r.runState, kRunGoing);
  EXPECT_EQ(r.logged(2, "No rows on pin 1?"), slave.isEmpty() && !master.isEmpty());
  return r;
}

template <class Action>
void expectCanRunInParallel(const QString& xml, bool expected) {
  SCOPED_TRACE(xml.toStdString());
  harness::Box box = harness::Box::make<Action>(xml);
  bool canRun = !expected;
  EXPECT_EQ(box.action().canRunInParallel("p", &canRun), 0);
  EXPECT_EQ(canRun, expected);
}

// `xml` builds without a log line and saves as `saved`, which builds and saves the same again.
template <class Action>
void expectSavesAs(const char* xml, const char* saved) {
  SCOPED_TRACE(xml);
  harness::Box box = harness::Box::make<Action>(xml);
  EXPECT_TRUE(box.constructionLog().empty());
  EXPECT_EQ(box.saved(), QString(saved));
  harness::Box again = harness::Box::make<Action>(box.saved());
  EXPECT_EQ(again.saved(), box.saved());
}

// `inputs` run alone, then as 1, 2 and 8 instances with pin 0 split on `partitionColumn`: every
// parallel run ends well with the lone run's rows (in any order) and, in each instance that
// made rows, its description. Returns the lone run.
template <class Action>
harness::Result expectParallelRunsGiveTheLoneRows(const QString& xml,
                                                  const std::vector<harness::Table>& inputs,
                                                  const QString& partitionColumn) {
  harness::Box lone = harness::Box::make<Action>(xml);
  harness::Result alone = lone.run(inputs);
  for (int instances : {1, 2, 8}) {
    SCOPED_TRACE(QString("%1 instances").arg(instances).toStdString());
    harness::Box box = harness::Box::make<Action>(xml);
    harness::Result r = box.runParallel(inputs, instances, partitionColumn);
    EXPECT_EQ(r.instances.size(), static_cast<std::size_t>(instances));
    EXPECT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.runState, kRunGoing);
    EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(0), alone.pin(0).rows));
    for (const harness::InstanceResult& inst : r.instances)
      if (inst.pins[0].described) {
        EXPECT_EQ(inst.pins[0].header(), alone.pin(0).header());
      }
  }
  return alone;
}

// "p:K,k:K" rows (i % partitions, i) for i below `rows`.
inline harness::Table partitionedMaster(int rows, int partitions) {
  harness::Table master("p:K,k:K");
  for (int i = 0; i < rows; ++i) master.addRow(QString("%1,%2").arg(i % partitions).arg(i));
  return master;
}

}  // namespace lookup_checks
