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

}  // namespace reshape_checks

namespace reshape_checks {

// The element form of a string list: "<i>a</i><i>b</i>".
inline QString itemList(const QStringList& items) {
  QString out;
  for (const QString& item : items) out += "<i>" + item + "</i>";
  return out;
}

// A 'K' value (as text) whose rows the harness gives to instance `instance` of `instances`
// when it splits pin 0 on a column holding it.
QString keyForInstance(int instance, int instances);

}  // namespace reshape_checks
