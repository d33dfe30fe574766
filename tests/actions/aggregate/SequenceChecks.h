#pragma once
// Checks shared by the tests of the sequence actions (SmoothenRows, TimeTravel,
// PropagateDown): their elements, the outcome of a run that must stop, the answer to a
// parallel run, and rows compared per partition.

#include <gtest/gtest.h>

#include <QStringList>
#include <map>
#include <utility>
#include <vector>

#include "host/api/MainUI.h"
#include "tests/harness/ActionHarness.h"

namespace sequence_checks {

// "<Tag attributes><child><i>a</i>...</child>...</Tag>"; a child with an empty name list is
// left out, an empty child tag puts the <i> entries in the element itself.
inline QString element(const QString& tag, const QString& attributes,
                       const std::vector<std::pair<QString, QString>>& lists) {
  QString xml = "<" + tag + " " + attributes + ">";
  for (const auto& [child, names] : lists) {
    if (names.isEmpty()) continue;
    QString entries;
    for (const QString& n : names.split(',')) entries += "<i>" + n + "</i>";
    xml += child.isEmpty() ? entries : "<" + child + ">" + entries + "</" + child + ">";
  }
  return xml + "</" + tag + ">";
}

// The run stopped at its first step with exactly this error and no row.
inline void expectStopped(const harness::Result& r, const QString& message) {
  EXPECT_EQ(r.logTexts(1), QStringList{message});
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.hasError, 1);
  EXPECT_EQ(r.pin(0).rowCount(), 0);
}

// The run went through with these rows and logged nothing.
inline void expectRows(const harness::Result& r, const QStringList& rows) {
  EXPECT_TRUE(harness::sameRows(r.pin(0), rows));
  EXPECT_EQ(r.runState, kRunGoing);
  EXPECT_TRUE(r.log.empty()) << r.logTexts().join("").toStdString();
}

// canRunInParallel's answer, and its refusal (level 1, hasError set) when it says no.
inline void expectParallelAnswer(ActionItem& action, const QString& asked, bool canRun,
                                 const QString& refusal) {
  bool answer = !canRun;
  LogSink::instance().clear();
  EXPECT_EQ(action.canRunInParallel(asked, &answer), 0);
  EXPECT_EQ(answer, canRun);
  EXPECT_EQ(action.hasError, canRun ? 0 : 1);
  const std::vector<LogEntry> log = LogSink::instance().entries();
  ASSERT_EQ(log.size(), canRun ? 0u : 1u);
  if (!canRun) {
    EXPECT_EQ(log[0].level, 1);
    EXPECT_EQ(log[0].text, refusal);
  }
}

// The rows grouped by partition (the text of column `column`), each partition's rows in their
// order: what every split of whole partitions over instances must give.
inline QStringList byPartition(const QStringList& rows, int column) {
  std::map<QString, QStringList> groups;
  for (const QString& row : rows) groups[row.section(',', column, column)] << row;
  QStringList out;
  for (const auto& [key, group] : groups) out << group;
  return out;
}

// Runs of `xml` as 1, 2 and 8 instances partitioned on `partition` give, partition by
// partition (column `keyColumn`), the rows and the description of the lone run.
template <class Action>
void expectParallelRunsLikeAlone(const QString& xml, const std::vector<harness::Table>& inputs,
                                 const QString& partition, int keyColumn, int atLeastRows) {
  harness::Box lone = harness::Box::make<Action>(xml);
  const harness::Result alone = lone.run(inputs);
  ASSERT_GT(alone.pin(0).rowCount(), atLeastRows);
  for (int instances : {1, 2, 8}) {
    SCOPED_TRACE(xml.toStdString() + " x" + std::to_string(instances));
    harness::Box box = harness::Box::make<Action>(xml);
    const harness::Result r = box.runParallel(inputs, instances, partition);
    EXPECT_TRUE(harness::sameRows(byPartition(r.rowsOfAllInstances(0), keyColumn),
                                  byPartition(alone.pin(0).rows, keyColumn)));
    EXPECT_EQ(r.runState, kRunGoing);
    for (const harness::InstanceResult& inst : r.instances)
      if (inst.pins[0].described) {
        EXPECT_EQ(inst.pins[0].header(), alone.pin(0).header());
      }
  }
}

// A parallel run on `partition` stops in every instance, without a row.
template <class Action>
void expectParallelRunStops(const QString& xml, const std::vector<harness::Table>& inputs,
                            const QString& partition) {
  harness::Box box = harness::Box::make<Action>(xml);
  const harness::Result r = box.runParallel(inputs, 4, partition);
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.rowsOfAllInstances(0).size(), 0);
}

}  // namespace sequence_checks
