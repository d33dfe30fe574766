// Graphs with InMemoryJoin and FilterOnKey run end to end through the kestrilo executable,
// with and without parallel instances, against a plain model of the lookups.

#include <gtest/gtest.h>

#include <QFile>
#include <map>
#include <random>
#include <set>

#include "tests/actions/join/LookupModel.h"
#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// SetUp draws two random tables, writes them as CSV and keeps the same data in memory for the
// models. A test then supplies the boxes under test, runGraph puts the two readers before them,
// and the rows written are compared with a model's rows. The models produce rows in master order,
// which a single instance of the join must match exactly; otherwise the comparison is of the set
// of rows and of their order within a region.
class InMemoryJoinGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    makeTables();
  }
  QString path(const QString& name) const { return dir_.path(name); }
  void write(const QString& name, const QString& text) const { dir_.write(name, text); }
  // The data rows of a CSV file written by the graph.
  QStringList rowsOf(const QString& name) const {
    return kestrilo_cli_test::csvDataRows(path(name));
  }
  // Boxes passed in refer to the two readers by the ids 'master' and 'slave'. The three texts are
  // inserted by one arg call, so a percent sign inside one of them is not taken for a placeholder.
  ProcessResult runGraph(const QString& boxes) {
    write("graph.xml",
          QString("<Graph>\n"
                  "  <ReadCSV id='master' file='%1' columns='region:K,key:K,item:U'/>\n"
                  "  <ReadCSV id='slave' file='%2' columns='key:K,label:U'/>\n"
                  "%3</Graph>\n")
              .arg(path("master.csv"), path("slave.csv"), boxes));
    return runKestrilo({"run", path("graph.xml"), "--quiet"});
  }

  // Master "region,key,item" unsorted, slave "key,label" with repeated keys; some keys only
  // on one side.
  void makeTables() {
    // The seed is fixed, so a failure can be repeated with the same tables.
    std::mt19937 rng(17);
    QString slave = "key,label\n";
    std::vector<lookup_model::Key> appended;
    for (int i = 0; i < 80; ++i) {
      // Keys lie in 0 to 39 or 256 to 295. Keys such as 7 and 263 agree in their lowest byte, so a
      // lookup that mixed them up would give wrong rows.
      const std::uint32_t key = rng() % 40 + (rng() % 4 == 0 ? 256 : 0);
      appended.push_back(lookup_model::kKey(key));
      // Labels and appended keys grow in step: the row numbers in the chains are used as indexes
      // into labels_.
      labels_.push_back(QString("s%1").arg(i));
      slave += QString("%1,%2\n").arg(key).arg(labels_.back());
      present_.insert(key);
    }
    chains_ = lookup_model::chainOrder(appended);
    QString master = "region,key,item\n";
    for (int i = 0; i < 400; ++i) {
      // Master keys reach 59 and 315, beyond the slave's ranges, so rows with keys such as 45 or
      // 300 can find no partner.
      const QString row =
          QString("%1,%2,m%3").arg(rng() % 7).arg(rng() % 60 + (rng() % 4 == 0 ? 256 : 0)).arg(i);
      master += row + "\n";
      masterRows_ << row;
    }
    write("master.csv", master);
    write("slave.csv", slave);
  }

  // Gives one row for each slave row of the master row's key, in chain order. If key 7 has the
  // chain 5, 2, the master row "3,7,m12" becomes "3,7,m12,s5" and then "3,7,m12,s2".
  QStringList innerJoinModel() const {
    QStringList rows;
    for (const QString& row : masterRows_) {
      auto it = chains_.find(lookup_model::kKey(row.section(',', 1, 1).toUInt()));
      if (it == chains_.end()) continue;
      for (int s : it->second) rows << row + "," + labels_[s];
    }
    return rows;
  }
  // A set's count is 0 or 1, so comparing it with the wanted value selects either side. The two
  // calls together return each master row exactly once.
  QStringList filterModel(bool found) const {
    QStringList rows;
    for (const QString& row : masterRows_)
      if (present_.count(row.section(',', 1, 1).toUInt()) == (found ? 1u : 0u)) rows << row;
    return rows;
  }

  kestrilo_cli_test::ScratchDir dir_;
  QStringList masterRows_;
  std::vector<QString> labels_;
  std::set<std::uint32_t> present_;
  std::map<lookup_model::Key, std::vector<int>> chains_;
};

// Takes the list by value, so sorting leaves the caller's order intact for the later order check.
QString sorted(QStringList rows) {
  rows.sort();
  return rows.join('\n');
}

TEST_F(InMemoryJoinGraphTest, InnerJoinAloneAndInParallelMatchesTheModel) {
  const QStringList expected = innerJoinModel();
  ASSERT_FALSE(expected.isEmpty());
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    ProcessResult r = runGraph(
        QString("  <InMemoryJoin id='join' in='master,slave' parallel='%1' partition='region'"
                " jm='1' mainKey='key' slaveKey='key'/>\n"
                "  <WriteCSV id='out' in='join' file='%2'/>\n")
            .arg(parallel)
            .arg(path("joined.csv")));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    const QStringList rows = rowsOf("joined.csv");
    // With one instance the whole order is fixed. With four, rows of different regions may
    // interleave, so only the checks below apply.
    if (parallel == 1) {
      EXPECT_EQ(rows.join('\n').toStdString(), expected.join('\n').toStdString());
    }
    EXPECT_EQ(sorted(rows).toStdString(), sorted(expected).toStdString());
    EXPECT_TRUE(lookup_model::byFirstField(rows) == lookup_model::byFirstField(expected))
        << "order within a region";
  }
}

TEST_F(InMemoryJoinGraphTest, FilterAloneAndInParallelMatchesTheModel) {
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    // The filter's pin 0 delivers master rows whose key occurs in the slave table, and pin 2 those
    // whose key does not.
    ProcessResult r = runGraph(
        QString("  <FilterOnKey id='filter' in='master,slave' parallel='%1' partition='region'"
                " slaveKey='key' checkUniquePKInSlaves='0'><i>key</i></FilterOnKey>\n"
                "  <WriteCSV id='found' in='filter:0' file='%2'/>\n"
                "  <WriteCSV id='missing' in='filter:2' file='%3'/>\n")
            .arg(parallel)
            .arg(path("found.csv"), path("missing.csv")));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    for (bool found : {true, false}) {
      const QStringList rows = rowsOf(found ? "found.csv" : "missing.csv");
      const QStringList expected = filterModel(found);
      EXPECT_EQ(sorted(rows).toStdString(), sorted(expected).toStdString());
      EXPECT_TRUE(lookup_model::byFirstField(rows) == lookup_model::byFirstField(expected));
    }
  }
}

TEST_F(InMemoryJoinGraphTest, MissingKeyStopsAParallelRunWithoutHanging) {
  ProcessResult r =
      runGraph(QString("  <InMemoryJoin id='join' in='master,slave' parallel='4' partition='region'"
                       " mainKey='nope' slaveKey='key'/>\n"
                       "  <WriteCSV id='out' in='join' file='%1'/>\n")
                   .arg(path("joined.csv")));
  // A hang would give exit -1 and pass this check, but runKestrilo has by then recorded a test
  // failure of its own.
  EXPECT_NE(r.exit, 0);
  EXPECT_TRUE(r.err.contains("Cannot find column 'nope' on pin 0.")) << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(path("joined.csv")));
}

}  // namespace
