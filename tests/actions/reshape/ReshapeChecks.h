#pragma once
// Checks the reshaping actions' tests share: a run that stops with one error, a save that
// reads back unchanged, and the description-only pass.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <ostream>
#include <vector>

#include "tests/harness/ActionHarness.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace reshape_checks {

template <class Action>
harness::Result run(const QString& xml, const std::vector<harness::Table>& inputs,
                    harness::RunOptions options = {}) {
  harness::Box box = harness::Box::make<Action>(xml);
  EXPECT_TRUE(box.constructionLog().empty()) << xml.toStdString();
  return box.run(inputs, options);
}

// The run logged exactly `message` as its error, stopped, and wrote no row on pin 0.
inline void expectStopped(const harness::Result& r, const QString& message) {
  EXPECT_EQ(r.logTexts(1).join("|").toStdString(), message.toStdString());
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.hasError, 1);
  EXPECT_EQ(r.pin(0).rowCount(), 0);
}

inline void expectClean(const harness::Result& r) {
  EXPECT_EQ(r.runState, kRunGoing);
  EXPECT_EQ(r.hasError, 0);
  EXPECT_TRUE(r.logTexts(1).isEmpty()) << r.logTexts(1).join("").toStdString();
}

// `xml` saves as `saved`, which reads back into an element that saves the same.
template <class Action>
void expectSaves(const QString& xml, const QString& saved) {
  SCOPED_TRACE(xml.toStdString());
  harness::Box box = harness::Box::make<Action>(xml);
  EXPECT_TRUE(box.constructionLog().empty());
  EXPECT_EQ(box.saved().toStdString(), saved.toStdString());
  harness::Box again = harness::Box::make<Action>(box.saved());
  EXPECT_TRUE(again.constructionLog().empty());
  EXPECT_EQ(again.saved().toStdString(), saved.toStdString());
}

// The description-only pass describes pin 0 as the full run does, from the first row, and
// ends after at most one row per output pin.
template <class Action>
void expectDescribesLikeTheFullRun(const QString& xml, const std::vector<harness::Table>& inputs,
                                   int outputPins = 1) {
  SCOPED_TRACE(xml.toStdString());
  harness::Result full = run<Action>(xml, inputs);
  harness::RunOptions describe;
  describe.mustComputeFull = false;
  harness::Result d = run<Action>(xml, inputs, describe);
  for (int pin = 0; pin < outputPins; ++pin) {
    SCOPED_TRACE(pin);
    EXPECT_TRUE(d.pin(pin).described);
    EXPECT_EQ(d.pin(pin).header().toStdString(), full.pin(pin).header().toStdString());
    EXPECT_LE(d.pin(pin).rowCount(), 1);
  }
  EXPECT_EQ(d.runState, kRunGoing);
}

// Runs of `instances` instances, pin 0 split on `partition`, give the lone run's rows on each
// of the first `pins` output pins (in any order), and every instance that describes a pin
// describes it as the lone run does. Returns the lone run.
template <class Action>
harness::Result expectParallelLikeAlone(const QString& xml,
                                        const std::vector<harness::Table>& inputs,
                                        const QString& partition, int pins = 1,
                                        std::vector<int> instanceCounts = {2, 4}) {
  SCOPED_TRACE(xml.toStdString());
  harness::Result alone = run<Action>(xml, inputs);
  for (int instances : instanceCounts) {
    SCOPED_TRACE(instances);
    harness::Box box = harness::Box::make<Action>(xml);
    harness::Result r = box.runParallel(inputs, instances, partition);
    for (int pin = 0; pin < pins; ++pin) {
      EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(pin), alone.pin(pin).rows));
      for (const harness::InstanceResult& inst : r.instances) {
        if (inst.pins[pin].described) {
          EXPECT_EQ(inst.pins[pin].header().toStdString(), alone.pin(pin).header().toStdString());
        }
      }
    }
    expectClean(r);
  }
  return alone;
}

// A parallel run of two instances where every row of pin 0 holds one partition value: the
// runner gives them all to the master (the first row always reaches it), which reads the other
// pins too; the clone, without rows, ends cleanly. `rowsOf(id)` gives pin 0's rows for a
// partition value, `expected(id)` the rows the run must give.
template <class Action, class Rows, class Expected>
void expectOnePartitionValueRunsOnTheMaster(const QString& xml, const harness::Table& header,
                                            std::vector<harness::Table> others, Rows rowsOf,
                                            Expected expected, const QString& partition) {
  SCOPED_TRACE(xml.toStdString());
  const QString id = "7";
  harness::Table input = header;
  for (const QString& row : rowsOf(id)) input.addRow(row);
  others.insert(others.begin(), input);
  harness::Box box = harness::Box::make<Action>(xml);
  harness::Result r = box.runParallel(others, 2, partition);
  EXPECT_EQ(r.instances[1].pins[0].rowCount(), 0);
  EXPECT_TRUE(harness::sameRows(r.rowsOfAllInstances(0), expected(id)));
  expectClean(r);
}

// The element form of a string list: "<i>a</i><i>b</i>".
inline QString itemList(const QStringList& items) {
  QString out;
  for (const QString& item : items) out += "<i>" + item + "</i>";
  return out;
}

}  // namespace reshape_checks
