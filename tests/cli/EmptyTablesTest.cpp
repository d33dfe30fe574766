// Tables without rows keep their columns downstream: a sink writes the header line, a row
// file keeps its columns, Sort declares its columns and its sort, and `describe` shows them.

#include <gtest/gtest.h>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

// Supplies three small inputs: a file with only a header, one with a single row, and a code list.
// The product 'a' of one.csv does not occur in codes.csv, whose only code is 'zzz', so a filter on
// that key finds nothing.
class EmptyTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    dir_.write("empty.csv", "order,product,qty\n");
    dir_.write("one.csv", "order,product,qty\n1,a,2\n");
    dir_.write("codes.csv", "code\nzzz\n");
  }
  ScratchDir dir_;
};

TEST_F(EmptyTablesTest, SinksOfEmptyTablesWriteTheirColumns) {
  // Each case reaches an empty table by another way: declared columns, columns taken from the
  // header line, a Sort, and a filter that rejects the only row. `boxes` must contain a box with
  // id 'last', as both sinks below read from it.
  const struct {
    const char* what;
    const char* boxes;  // the table reaches box 'last'
    const char* header;
  } cases[] = {
      {"a header-only file, declared",
       "<ReadCSV id='last' file='empty.csv' columns='order:K,product:U,qty:K'/>",
       "order,product,qty"},
      {"a header-only file, inferred", "<ReadCSV id='last' file='empty.csv'/>",
       "order,product,qty"},
      {"through Sort",
       "<ReadCSV id='r' file='empty.csv' columns='order:K,product:U,qty:K'/>"
       "<Sort id='last' in='r' by='product:A'/>",
       "order,product,qty"},
      {"FilterOnKey's pin of rows with no match",
       "<ReadCSV id='o' file='one.csv'/><ReadCSV id='c' file='codes.csv'/>"
       "<FilterOnKey id='last' in='o,c' slaveKey='code'><i>product</i></FilterOnKey>",
       "order,product,qty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString graph =
        dir_.write("g.xml", QString("<Graph>%1<WriteCSV id='w' in='last' file='out.csv'/>"
                                    "<WriteRows id='wr' in='last' file='out.rows'/></Graph>")
                                .arg(c.boxes));
    auto r = runKestrilo({"run", graph, "--quiet"});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    // Equality with the header and one newline also proves that no data row was written.
    EXPECT_EQ(dir_.read("out.csv"), QString(c.header) + "\n");
    // The row file keeps the columns too: read back, it writes the same header.
    const QString back = dir_.write("back.xml",
                                    "<Graph><ReadRows id='r' file='out.rows'/>"
                                    "<WriteCSV id='w' in='r' file='back.csv'/></Graph>");
    // Here the row file is the only source of the column names, since the ReadRows box declares
    // none.
    r = runKestrilo({"run", back, "--quiet"});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(dir_.read("back.csv"), QString(c.header) + "\n");
  }
}

// Both inputs of the Join come from the sorted box, so describing the graph also has to get an
// empty table through a box that takes two inputs. The expected line holds the column types and
// the sort in the order given in 'by'.
TEST_F(EmptyTablesTest, SortOfAnEmptyInputDeclaresItsColumnsAndItsSort) {
  const QString graph =
      dir_.write("g.xml",
                 "<Graph><ReadCSV id='r' file='empty.csv' columns='order:K,product:U,qty:K'/>"
                 "<Sort id='s' in='r' by='product:A,order:0'/>"
                 "<Join id='j' in='s,s' keyA='product'><SlaveKeys><i>product</i></SlaveKeys></Join>"
                 "<WriteCSV id='w' in='s' file='out.csv'/></Graph>");
  const auto r = runKestrilo({"describe", graph});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  EXPECT_TRUE(
      r.out.contains("s (Sort)\n  pin 0: order:K, product:U, qty:K  sorted product:A, order:0"))
      << r.out.toStdString();
  // A sort on a column the empty input lacks is still an error.
  const QString bad =
      dir_.write("bad.xml",
                 "<Graph><ReadCSV id='r' file='empty.csv'/><Sort id='s' in='r' by='nope:A'/>"
                 "<WriteCSV id='w' in='s' file='out.csv'/></Graph>");
  const auto b = runKestrilo({"run", bad, "--quiet"});
  // Exit 1, not the 2 that CliTest expects for faults in the graph document: this file declares no
  // columns, so the names come from the header line of the input.
  EXPECT_EQ(b.exit, 1);
  EXPECT_TRUE(b.err.contains("the column 'nope' of 'by' is not on the input"))
      << b.err.toStdString();
  // The failed run must not leave even a header-only file behind.
  EXPECT_FALSE(dir_.exists("out.csv"));
}

}  // namespace
