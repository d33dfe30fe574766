/*
 * Runs the handshake between a master and its clones on real threads, with instances wired by
 * hand. A clone blocks in awaitMaster until the master calls publish or withhold, and the Start it
 * gets back tells it to copy the master, go on by itself or stop. Clones and master then call
 * finish, where the master waits for its clones. After a published run both counters in the
 * master's context must be back at zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/ParallelInstances.h"
#include "host/api/ActionFailure.h"

namespace {

class Member : public ActionItem {
 public:
  Member() : ActionItem(XMLNode::emptyNode(), nullptr) {}
  const char* getTypeName() override { return "Member"; }
  void save(SaveStream&, QString) override {}
  bool initCompute() override { return false; }
  bool endCompute() override { return false; }
  void resetCompute() override {}
  ActionItem* newInstance(XMLNode, GlobalParameters*, void*) override { return new Member; }
  ParallelInstances parallel;
  int shared = 0;  // written by the master before publish, read by clones after
};

// A master and `clones` clones wired as the engine wires them.
struct Group {
  RunContext run;
  Member master;
  ParallelContext masterContext;
  std::vector<std::unique_ptr<Member>> clones;
  std::vector<std::unique_ptr<ParallelContext>> contexts;
  // The parameter hides the member vector of the same name, hence this->clones below.
  explicit Group(int clones) {
    masterContext.cloneCount = clones;
    master.attach(nullptr, &run, &masterContext);
    for (int i = 0; i < clones; ++i) {
      this->clones.push_back(std::make_unique<Member>());
      contexts.push_back(std::make_unique<ParallelContext>());
      contexts.back()->masterAction = &master;
      this->clones.back()->attach(nullptr, &run, contexts.back().get());
    }
    master.parallel.beginRun();
    for (auto& c : this->clones) c->parallel.beginRun();
  }
};

TEST(ParallelInstancesTest, ClonesSeeWhatTheMasterPublished) {
  Group g(3);
  std::atomic<int> copied{0};
  std::vector<std::thread> threads;
  for (auto& clone : g.clones) {
    threads.emplace_back([&, c = clone.get()] {
      EXPECT_TRUE(ParallelInstances::isClone(*c));
      Member* m = ParallelInstances::masterOf<Member>(*c);
      ASSERT_EQ(m, &g.master);
      EXPECT_EQ(c->parallel.awaitMaster(*c, m->parallel), ParallelInstances::Start::kCopyMaster);
      // A clone let through early would read 0 here and go uncounted, so the later total would
      // fall short of 3.
      if (m->shared == 42) ++copied;
      c->parallel.finish(*c);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(copied.load(), 0);  // nobody passes before the master is ready
  g.master.shared = 42;
  g.master.parallel.publish(g.master);
  g.master.parallel.publish(g.master);  // a second call releases nothing more
  g.master.parallel.finish(g.master);   // returns once every clone has finished
  EXPECT_EQ(copied.load(), 3);
  for (std::thread& t : threads) t.join();
  // Had the second publish released the clones again, that surplus would remain here and let
  // clones of a later run through before their master was ready.
  EXPECT_EQ(g.masterContext.metaReady.available(), 0);  // the next run starts clean
  EXPECT_EQ(g.masterContext.clonesDone.available(), 0);
}

TEST(ParallelInstancesTest, WithheldMasterReleasesClones) {
  struct Case {
    bool masterFailed;
    ParallelInstances::Start expected;
  } cases[] = {{true, ParallelInstances::Start::kStop}, {false, ParallelInstances::Start::kOnOwn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.masterFailed);
    // Built anew for each case, so the failure recorded in the first cannot affect the second,
    // which expects kOnOwn.
    Group g(2);
    std::vector<std::thread> threads;
    std::vector<ParallelInstances::Start> got(2);
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        Member* clone = g.clones[i].get();
        got[i] = clone->parallel.awaitMaster(*clone, g.master.parallel);
        clone->parallel.finish(*clone);
      });
    // The failure has to be recorded before withhold wakes the clones, or one could return from
    // awaitMaster without seeing it.
    if (c.masterFailed) abortWithError(&g.master, "ERROR: test\n");
    g.master.parallel.withhold(g.master);
    g.master.parallel.finish(g.master);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(got[0], c.expected);
    EXPECT_EQ(got[1], c.expected);
  }
}

TEST(ParallelInstancesTest, LoneInstanceNeedsNoPartner) {
  RunContext run;
  // masterAction and cloneCount keep their defaults here: the instance has no master and announces
  // no clones.
  ParallelContext context;
  Member lone;
  lone.attach(nullptr, &run, &context);
  lone.parallel.beginRun();
  EXPECT_FALSE(ParallelInstances::isClone(lone));
  EXPECT_EQ(ParallelInstances::masterOf<Member>(lone), nullptr);
  lone.parallel.publish(lone);
  lone.parallel.finish(lone);
  // With no clones to wait for, finish must return at once, also when called again.
  lone.parallel.finish(lone);
  EXPECT_EQ(context.metaReady.available(), 0);
}

}  // namespace
