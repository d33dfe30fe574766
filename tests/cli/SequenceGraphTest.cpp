// Graphs with SmoothenRows, TimeTravel and PropagateDown run end to end through the kestrilo
// executable, alone and as parallel instances on their key, against plain models of what each
// row must show; bad settings and columns stop the run with exit 1 and no output file.

#include <gtest/gtest.h>

#include <QFile>
#include <map>
#include <random>

#include "host/api/NumberText.h"
#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// Rows "day,store,qty,price": stores in runs (the file declares its sort on store), qty an
// integer or empty (null), price a multiple of 1/4 (sums of a few are exact in doubles).
struct Row {
  int day;
  QString store;
  // When false, qty still holds a drawn number that is not in the file, so a model has to ask this
  // first.
  bool hasQty;
  int qty;
  double price;
};

// Keeps the random table twice, as rows_ for the models and as sales.csv for the executable. Each
// model test computes the expected lines from rows_, runs one box through runGraph() and compares
// them with output().
class SequenceGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The fixed seed gives the same table on each run, so a failure can be repeated.
    std::mt19937 rng(2512);
    QString csv = "day,store,qty,price\n";
    // The size is checked between stores only, so the last store is complete and the table has 600
    // to 614 rows.
    for (int store = 0; rows_.size() < 600; ++store) {
      // From 1 to 15 rows, so a store can be shorter than the window of three rows or have no
      // neighbour row at all.
      const int length = 1 + static_cast<int>(rng() % 15);
      for (int i = 0; i < length; ++i) {
        // The zeros keep the names in text order, as the declared sort needs: s002 comes before
        // s010, while s10 would come before s2. day is the row's index, which makes each line
        // unique.
        Row row{static_cast<int>(rows_.size()), QString("s%1").arg(store, 3, 10, QChar('0')),
                rng() % 4 != 0, static_cast<int>(rng() % 50), (rng() % 400) / 4.0};
        // A null qty becomes an empty field. Prices go up to 99.75, which the default six digits
        // write exactly.
        csv += QString("%1,%2,%3,%4\n")
                   .arg(row.day)
                   .arg(row.store, row.hasQty ? QString::number(row.qty) : QString())
                   .arg(row.price);
        rows_.push_back(row);
      }
    }
    dir_.write("sales.csv", csv);
  }

  // The box must have id='box', since the sink reads from that name. Each call overwrites
  // graph.xml.
  ProcessResult runGraph(const QString& box) {
    dir_.write("graph.xml",
               QString("<Graph>\n"
                       "  <ReadCSV id='in' file='%1' columns='day:K,store:U,qty:K,price:F'"
                       " sort='store:A'/>\n"
                       "  %2\n"
                       "  <WriteCSV id='out' in='box' file='%3'/>\n"
                       "</Graph>\n")
                   .arg(dir_.path("sales.csv"), box, dir_.path("out.csv")));
    return runKestrilo({"run", dir_.path("graph.xml"), "--quiet"});
  }
  QStringList output() const {
    QStringList lines = dir_.read("out.csv").split('\n', Qt::SkipEmptyParts);
    // The first line is the header; a missing or empty file has none to remove.
    if (!lines.isEmpty()) lines.removeFirst();
    return lines;
  }
  // The rows of each store in their order (parallel instances interleave whole stores).
  static std::map<QString, QStringList> byStore(const QStringList& rows) {
    std::map<QString, QStringList> out;
    // Field 1, counted from 0, is the store. Splitting at each comma works because no value
    // contains one.
    for (const QString& row : rows) out[row.section(',', 1, 1)] << row;
    return out;
  }
  // Must format a row as SetUp() does, since the expected lines start with the input's columns
  // unchanged.
  static QString text(const Row& r) {
    return QString("%1,%2,%3,%4")
        .arg(r.day)
        .arg(r.store, r.hasQty ? QString::number(r.qty) : QString())
        .arg(r.price);
  }
  // Index ranges of the stores' runs.
  std::vector<std::pair<int, int>> runs() const {
    // Each range leaves its end out: three rows of s000 and two of s001 give (0,3) and (3,5).
    std::vector<std::pair<int, int>> out;
    for (int start = 0, n = static_cast<int>(rows_.size()); start < n;) {
      int end = start;
      while (end < n && rows_[end].store == rows_[start].store) ++end;
      out.emplace_back(start, end);
      start = end;
    }
    return out;
  }

  kestrilo_cli_test::ScratchDir dir_;
  std::vector<Row> rows_;
};

TEST_F(SequenceGraphTest, SmoothenRowsAloneAndInParallel) {
  // Average of qty and sum of price over 3 rows, skipping the first row of each store.
  QStringList expected;
  // Starting at start + 1 is the model of skip='1'; a store with one row gives no line.
  for (auto [start, end] : runs())
    for (int k = start + 1; k < end; ++k) {
      QString avg, sum;
      // Until three rows of the store are there, both results stay empty: in a store starting at
      // 10, row 11 has none and row 12 covers 10 to 12.
      if (k - start >= 2) {
        double qty = 0, price = 0;
        int counted = 0;
        for (int j = k - 2; j <= k; ++j) {
          // A null counts neither in the sum nor in the divisor: 4, null and 8 average to 12 / 2 =
          // 6.
          if (rows_[j].hasQty) qty += rows_[j].qty, ++counted;
          price += rows_[j].price;
        }
        // Three nulls give an empty field instead of a division by zero. An average can need more
        // digits than QString::number writes by default, hence the host's formatter.
        avg = counted ? kestrilo::shortestDoubleText(qty / counted) : QString();
        sum = kestrilo::shortestDoubleText(price);
      }
      expected << text(rows_[k]) + "," + avg + "," + sum;
    }
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    ProcessResult r = runGraph(QString("<SmoothenRows id='box' in='in' parallel='%1' "
                                       "partition='store' key='store' nRows='3' skip='1'>"
                                       "<average><i>qty</i></average><sum><i>price</i></sum>"
                                       "</SmoothenRows>")
                                   .arg(parallel));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(dir_.read("out.csv").section('\n', 0, 0),
              "day,store,qty,price,AVG(0-2)_qty,SUM(0-2)_price");
    EXPECT_TRUE(byStore(output()) == byStore(expected));
    // Only a single instance has to keep the order of the stores as well.
    if (parallel == 1) {
      EXPECT_EQ(output().join('\n').toStdString(), expected.join('\n').toStdString());
    }
  }
}

TEST_F(SequenceGraphTest, TimeTravelAloneAndInParallel) {
  // qty and price one row back and one row ahead; the last row of each store held back.
  QStringList expected;
  // Stopping before end - 1 is the model of skipFuture='1', and it keeps k + 1 inside the store. A
  // store with one row gives no line.
  for (auto [start, end] : runs())
    for (int k = start; k < end - 1; ++k) {
      auto qty = [&](int j) { return rows_[j].hasQty ? QString::number(rows_[j].qty) : QString(); };
      // The first row of a store has nothing behind it: the lone comma stands for two empty
      // fields, qty and price.
      const QString back = k > start ? qty(k - 1) + "," + QString::number(rows_[k - 1].price) : ",";
      // Ahead of the row, price comes before qty, the reverse of the order behind it, as the
      // header checked below has it.
      expected << text(rows_[k]) + "," + back + "," + QString::number(rows_[k + 1].price) + "," +
                      qty(k + 1);
    }
  for (int parallel : {1, 3}) {
    SCOPED_TRACE(parallel);
    ProcessResult r = runGraph(QString("<TimeTravel id='box' in='in' parallel='%1' "
                                       "partition='store' key='store' future='1' "
                                       "skipFuture='1'><i>qty</i><i>price</i></TimeTravel>")
                                   .arg(parallel));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(dir_.read("out.csv").section('\n', 0, 0),
              "day,store,qty,price,qty_T-1,price_T-1,price_T+1,qty_T+1");
    EXPECT_TRUE(byStore(output()) == byStore(expected));
  }
}

TEST_F(SequenceGraphTest, PropagateDownBothWays) {
  for (bool up : {false, true}) {
    SCOPED_TRACE(up);
    QStringList expected;
    for (auto [start, end] : runs())
      for (int k = start; k < end; ++k) {
        // The nearest qty that is not null, the row's own included, within the store. For null, 5,
        // null the fill down gives empty, 5, 5 and the fill up gives 5, 5, empty.
        QString filled;
        if (up) {
          for (int j = k; j < end && filled.isEmpty(); ++j)
            if (rows_[j].hasQty) filled = QString::number(rows_[j].qty);
        } else {
          for (int j = k; j >= start && filled.isEmpty(); --j)
            if (rows_[j].hasQty) filled = QString::number(rows_[j].qty);
        }
        expected << text(rows_[k]) + "," + filled;
      }
    ProcessResult r = runGraph(QString("<PropagateDown id='box' in='in' colPartition='store' "
                                       "mode='0' suffix='_filled' up='%1'><colsPropagate><i>qty"
                                       "</i></colsPropagate></PropagateDown>")
                                   .arg(up ? 1 : 0));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    // No parallel instances here, so the lines must match in order too.
    EXPECT_EQ(output().join('\n').toStdString(), expected.join('\n').toStdString());
  }
}

// Each case is a graph that loads and then fails in the box. key='day' is refused although day
// rises with each row, because the graph declares a sort on store only. With parallel instances
// the partition has to be the key, or the rows of one store could land in different instances.
TEST_F(SequenceGraphTest, BadSettingsAndColumnsStopTheRunWithoutOutput) {
  struct Case {
    const char* box;
    int exit;  // every one a failed run
    const char* message;
  } cases[] = {
      {"<SmoothenRows id='box' in='in' key='store' nRows='0'><average><i>qty</i></average>"
       "</SmoothenRows>",
       1, "ERROR in 'SmoothenRows': the setting nRows='0' is not allowed"},
      {"<SmoothenRows id='box' in='in' key='store'><sum><i>nope</i></sum></SmoothenRows>", 1,
       "ERROR: column 'nope' not found."},
      {"<TimeTravel id='box' in='in' key='store' future='1' skipFuture='3'><i>qty</i>"
       "</TimeTravel>",
       1, "ERROR in 'TimeTravel': the setting skipFuture='3' is not allowed"},
      {"<TimeTravel id='box' in='in' key='day'><i>qty</i></TimeTravel>", 1,
       "ERROR: the input table on pin 0 is not sorted on column 'day'."},
      {"<TimeTravel id='box' in='in' key='store' parallel='2' partition='day'><i>qty</i>"
       "</TimeTravel>",
       1, "Error in 'timetravel': Please select the column 'store' as partition-column"},
      {"<SmoothenRows id='box' in='in' key='store' parallel='2' partition='day'><sum><i>qty"
       "</i></sum></SmoothenRows>",
       1, "Error in 'smoothenRows': Please select the column 'store' as partition-column"},
      {"<PropagateDown id='box' in='in' mode='999'><colsPropagate><i>qty</i></colsPropagate>"
       "</PropagateDown>",
       1, "ERROR in 'PropagateDown': the setting mode='999' is not allowed"},
      {"<PropagateDown id='box' in='in'><colsPropagate><i>gone</i></colsPropagate>"
       "</PropagateDown>",
       1, "Column 'gone' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    ProcessResult r = runGraph(c.box);
    EXPECT_EQ(r.exit, c.exit) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    // The cases share the directory, so an out.csv written by one would also fail those after it.
    EXPECT_FALSE(dir_.exists("out.csv"));
  }
}

}  // namespace
