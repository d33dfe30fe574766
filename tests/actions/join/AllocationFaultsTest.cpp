// Every user of the large-block allocator (storage/BigBlockAllocator.h: the key index, the
// record store, the hash map) under failed allocations: the system's mappings succeed N times,
// then fail, for every N up to what a whole run needs. Each run either gives the rows of an
// unconstrained run or stops with a logged error; none crashes, hangs or gives other rows.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "actions/join/FilterOnKey.h"
#include "actions/join/InMemoryJoin.h"
#include "actions/join/IntervalJoin.h"
#include "actions/join/MultiJoin.h"
#include "storage/BigBlockAllocator.h"
#include "tests/harness/ActionHarness.h"

namespace {

using harness::Box;
using harness::Result;
using harness::Table;

// Mappings left before they fail; the count of those made.
std::atomic<int> gMappingsLeft{0};
std::atomic<int> gMappingsMade{0};

void* mapUntilExhausted(std::size_t bytes) {
  if (gMappingsLeft.fetch_sub(1) <= 0) return nullptr;
  ++gMappingsMade;
  return kestrilo::defaultBigBlockSystem().mapPages(bytes);
}
void noSleep(int) {}

// Installs the failing system for a scope.
class FailingMappings {
 public:
  explicit FailingMappings(int successes) {
    gMappingsLeft = successes;
    gMappingsMade = 0;
    previous_ = kestrilo::setBigBlockSystem(kestrilo::BigBlockSystem{&mapUntilExhausted, &noSleep});
  }
  ~FailingMappings() { kestrilo::setBigBlockSystem(previous_); }
  FailingMappings(const FailingMappings&) = delete;
  FailingMappings& operator=(const FailingMappings&) = delete;

 private:
  kestrilo::BigBlockSystem previous_;
};

struct StorageUser {
  const char* name;
  std::function<Box()> make;
  std::vector<Table> inputs;
};

// Slave tables of a few thousand rows: with the smallest blocks the actions allow, a run
// needs several mappings, each a place where one can fail.
std::vector<Table> keyedTables(const char* slaveHeader, int slaveRows) {
  Table main("k:K,x:U");
  for (int i = 0; i < 300; ++i) main.addRow(QString("%1,m%2").arg(i * 7 % 1500).arg(i));
  Table slave(slaveHeader);
  for (int i = 0; i < slaveRows; ++i) slave.addRow(QString("%1,value number %2").arg(i).arg(i));
  return {main, slave};
}

std::vector<Table> intervalTables() {
  Table main("x:F");
  for (int i = 0; i < 300; ++i) main.addRow(QString::number(i * 3.5));
  Table slave("lo:F,hi:F,tag:U");
  for (int i = 0; i < 3000; ++i) slave.addRow(QString("%1,%2,t%3").arg(i).arg(i + 2).arg(i));
  return {main, slave};
}

TEST(AllocationFaultsTest, EveryFailedAllocationStopsTheRunCleanly) {
  const StorageUser users[] = {
      {"InMemoryJoin",
       [] {
         return Box::make<InMemoryJoin>(
             "<InMemoryJoin mainKey='k' slaveKey='k' jm='0' dataBlockSize='1'/>");
       },
       keyedTables("k:K,v:U", 1500)},
      {"FilterOnKey",
       [] { return Box::make<FilterOnKey>("<FilterOnKey slaveKey='k'><i>k</i></FilterOnKey>"); },
       keyedTables("k:K,v:U", 1500)},
      {"MultiJoin",
       [] {
         return Box::make<MultiJoin>(
             "<MultiJoin dataBlockSize='1'><Join mainKey='k' slaveKey='k'/></MultiJoin>");
       },
       keyedTables("k:K,v:U", 1500)},
      {"IntervalJoin",
       [] {
         return Box::make<IntervalJoin>(
             "<IntervalJoin mainLowKey='x' slaveLowKey='lo' slaveHighKey='hi'/>");
       },
       intervalTables()},
  };
  for (const StorageUser& user : users) {
    SCOPED_TRACE(user.name);
    Result whole;
    int needed = 0;
    {
      FailingMappings unlimited(1 << 30);
      Box box = user.make();
      whole = box.run(user.inputs);
      needed = gMappingsMade;
    }
    ASSERT_EQ(whole.hasError, 0) << whole.logTexts(1).join("\n").toStdString();
    ASSERT_GT(needed, 0);
    for (int successes = 0; successes <= needed; ++successes) {
      SCOPED_TRACE(successes);
      FailingMappings limited(successes);
      Box box = user.make();
      Result r = box.run(user.inputs);
      if (successes == needed) {
        EXPECT_EQ(r.hasError, 0);
        EXPECT_TRUE(harness::sameRows(r.pin(0), whole.pin(0).rows));
        continue;
      }
      EXPECT_EQ(r.runState, kRunAborted);
      EXPECT_EQ(r.hasError, 1);
      EXPECT_EQ(r.logTexts(1).size(), 1) << r.logTexts(1).join("\n").toStdString();
    }
  }
}

}  // namespace
