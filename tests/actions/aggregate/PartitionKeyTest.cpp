/*
 * Checks how PartitionKey splits a column into runs of equal values, and when allowsParallelOnKey
 * lets an action run in parallel. The first part feeds table rows in order to startsPartition,
 * which compares each value with the one it kept, so only neighbouring rows matter. The second
 * part asks the rule through a minimal action.
 */
#include <gtest/gtest.h>

#include "actions/aggregate/PartitionKey.h"
#include "tests/actions/aggregate/SequenceChecks.h"
#include "tests/harness/ActionHarness.h"

using kestrilo::PartitionKey;

namespace {

// Runs of equal values over a column of texts: the partition numbers the key gives them.
std::vector<int> partitionsOf(const char* header, const QStringList& values,
                              PartitionKey::Equality equality) {
  harness::Table table(header, values);
  PartitionKey key;
  key.reset(table.meta().metas[0].type, equality);
  std::vector<int> numbers;
  // The first row must start a partition and so lifts this to 0. A, A, B, A then gives 0, 0, 1, 2;
  // a key that missed the first row would show as -1.
  int current = -1;
  for (int r = 0; r < table.rowCount(); ++r) {
    if (key.startsPartition(table.values(r).data())) ++current;
    numbers.push_back(current);
  }
  return numbers;
}

TEST(PartitionKeyTest, RunsOfEqualValuesAreOnePartition) {
  using Eq = PartitionKey::Equality;
  struct Case {
    const char* name;
    const char* header;
    QStringList values;
    // The choice matters for text columns: null and the empty text are two partitions under
    // kHashText and one under kText. The K case runs under kText and still keeps its null apart.
    Eq equality;
    std::vector<int> expected;
  } cases[] = {
      {"a value coming back starts a new partition",
       "k:U",
       {"A", "A", "B", "A"},
       Eq::kHashText,
       {0, 0, 1, 2}},
      {"null apart from the empty text",
       "k:U",
       {"\\N", "\\N", "\"\"", "\"\"", "\\N"},
       Eq::kHashText,
       {0, 0, 1, 1, 2}},
      {"as texts, null and the empty text alike",
       "k:U",
       {"\\N", "\"\"", "\\N", "a"},
       Eq::kText,
       {0, 0, 0, 1}},
      {"texts differing in length or last unit",
       "k:U",
       {"ab", "abc", "abd", "abd"},
       Eq::kHashText,
       {0, 1, 2, 2}},
      {"K values, the null apart",
       "k:K",
       {"1", "1", "\\N", "\\N", "4294967294"},
       Eq::kText,
       {0, 0, 1, 1, 2}},
      {"F: every NaN alike, -0 apart from 0, the null apart",
       "k:F",
       {"nan", "0x7FF8000000000001", "0", "-0", "\\N", "\\N", "nan"},
       Eq::kHashText,
       {0, 0, 1, 2, 3, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partitionsOf(c.header, c.values, c.equality), c.expected);
  }
}

TEST(PartitionKeyTest, ResetForgetsTheKeptValue) {
  harness::Table table("k:K", {"7"});
  PartitionKey key;
  key.reset('K');
  EXPECT_TRUE(key.startsPartition(table.values(0).data()));
  EXPECT_FALSE(key.startsPartition(table.values(0).data()));
  // Without the reset, a new run whose first value equals the last one kept would not start a
  // partition.
  key.reset('K');
  EXPECT_TRUE(key.startsPartition(table.values(0).data()));
}

// A stand-in with the rule's inputs: partition column asked, key, allowMultithread.
class RuleHolder : public ActionItem {
 public:
  RuleHolder() : ActionItem(XMLNode::emptyNode(), nullptr) {}
  const char* getTypeName() override { return "RuleHolder"; }
  void save(SaveStream&, QString) override {}
  bool initCompute() override { return false; }
  bool endCompute() override { return false; }
  void resetCompute() override {}
  // Cannot be cloned; it exists to be asked, not to be run.
  ActionItem* newInstance(XMLNode, GlobalParameters*, void*) override { return nullptr; }
  // "rule" is the name the error message quotes, and it differs from the type name RuleHolder.
  char canRunInParallel(QString partitionColumn, bool* canRun) override {
    *canRun = kestrilo::allowsParallelOnKey(this, partitionColumn, key, allow, "rule");
    return 0;
  }
  QString key;
  char allow = 0;
};

TEST(PartitionKeyTest, ParallelOnlyOnTheKeyOrWhenAllowed) {
  // The key must match exactly, so "P" does not match "p", and an empty key does not match an
  // empty request. With allow set, any of the requests here passes.
  struct Case {
    const char* key;
    char allow;
    const char* asked;
    bool canRun;
  } cases[] = {
      {"p", 0, "p", true}, {"p", 0, "q", false}, {"p", 0, "P", false}, {"p", 0, "", false},
      {"", 0, "", false},  {"", 0, "q", false},  {"", 1, "q", true},   {"p", 1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.allow ? " allowed" : "") + " asked " + c.asked);
    RuleHolder holder;
    holder.key = c.key;
    holder.allow = c.allow;
    // The message names the key that should have been chosen, not the column asked for.
    sequence_checks::expectParallelAnswer(
        holder, c.asked, c.canRun,
        QString("Error in 'rule': Please select the column '%1' as partition-column to be able "
                "to run 'rule' in parallel.")
            .arg(c.key));
  }
}

}  // namespace
