// Flatten then Unflatten: the long table comes back, a missing category as a row of nulls.

#include <gtest/gtest.h>

#include <random>

#include "actions/reshape/Flatten.h"
#include "actions/reshape/Unflatten.h"
#include "tests/actions/reshape/ReshapeChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// The output of a run as a table a next box can read.
Table asTable(const harness::PinOutput& pin) {
  Table t(pin.header());
  for (const QString& row : pin.rows) t.addRow(row);
  return t;
}

TEST(FlattenUnflattenTest, TheLongTableComesBack) {
  std::mt19937 rng(77);
  const QStringList categories{"north", "south", "east", "west"};
  for (int round = 0; round < 20; ++round) {
    const bool complete = round % 2 == 0;
    Table input("id:K,cat:U,amount:F,note:U sort=id:0");
    QStringList expected;  // amount,note,cat,id
    int keys = 0;
    for (int id = 0; id < 50; ++id) {
      QStringList ofKey;
      bool any = false;
      for (const QString& cat : categories) {
        const bool present = complete || rng() % 3 != 0;
        const QString amount = QString::number((rng() % 1000) / 4.0);
        const QString note = QString("n%1").arg(rng() % 100);
        if (present) input.addRow(QString("%1,%2,%3,%4").arg(id).arg(cat, amount, note));
        any = any || present;
        ofKey << (present ? amount + "," + note : QString("\\N,\\N")) + "," + cat + "," +
                     QString::number(id);
      }
      // A key without rows is not in the long table, so not in the wide one either.
      if (any) {
        expected << ofKey;
        ++keys;
      }
    }
    SCOPED_TRACE(complete ? "every category" : "missing categories");
    Box flatten = Box::make<Flatten>(
        "<Flatten key='id' category='cat'><ToTranspose><i>amount</i><i>note</i></ToTranspose>"
        "</Flatten>");
    Result wide = flatten.run({input, Table("cat:U", categories)});
    ASSERT_EQ(wide.pin(0).rowCount(), keys);

    QString sets;
    for (const QString& cat : categories)
      sets += QString("<set name='%1'><i>amount_%1</i><i>note_%1</i></set>").arg(cat);
    Box unflatten = Box::make<Unflatten>(
        "<Unflatten newNames='amount,note' setColumnName='cat'><common><i>id</i></common><sets>" +
        sets + "</sets></Unflatten>");
    Result back = unflatten.run({asTable(wide.pin(0))});
    EXPECT_EQ(back.pin(0).header(), "amount:F,note:U,cat:U,id:K");
    EXPECT_TRUE(harness::sameRows(back.pin(0), expected));
  }
}

}  // namespace
