/*
 * Exercises the process-wide log sink: what MainUI::addLog stores, what a listener hears, and how
 * an entry gets its box name. The name comes from the calling thread's current LogScope, or from
 * setCurrentBox, and an ErrorRecord given to a scope catches the first level 1 text logged there.
 * The sink is a singleton shared by the tests, so they clear it before they start and detach the
 * listener before others log. One test runs eight threads at once, and the last one fills the sink
 * past its cap.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <atomic>
#include <set>
#include <thread>

#include "host/api/MainUI.h"

namespace {

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { LogSink::instance().clear(); }
  void TearDown() override {
    // Listeners here capture test locals by reference, so one left attached would write to dead
    // variables at the next test's first log call.
    LogSink::instance().setListener(nullptr);
    LogSink::instance().clear();
  }
};

TEST_F(LogSinkTest, RecordsLevelBoxAndText) {
  MainUI::addLog(4, "engine says hi\n");
  {
    LogScope scope("box7");
    MainUI::addLog(1, "ERROR: column 'x' not found.\n");
    {
      LogScope inner("box8");
      MainUI::addLog(2, "warning");
    }
    // Closing the inner scope brings back box7, not an empty name: scopes restore what they found.
    MainUI::addLog(2, "back");
  }
  MainUI::addLog(4, "done");
  auto e = LogSink::instance().entries();
  ASSERT_EQ(e.size(), 5u);
  struct {
    int level;
    const char* box;
    const char* text;
  } expected[] = {{4, "", "engine says hi\n"},
                  {1, "box7", "ERROR: column 'x' not found.\n"},
                  {2, "box8", "warning"},
                  {2, "box7", "back"},
                  {4, "", "done"}};
  for (std::size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].level, expected[i].level);
    EXPECT_EQ(e[i].box, expected[i].box);
    EXPECT_EQ(e[i].text, expected[i].text);
  }
  EXPECT_TRUE(LogSink::currentBox().isEmpty());
  EXPECT_EQ(MainUI::get(), nullptr);
}

TEST_F(LogSinkTest, ListenerSeesEveryEntry) {
  std::vector<LogEntry> heard;
  LogSink::instance().setListener([&](const LogEntry& e) { heard.push_back(e); });
  // Set without a LogScope, the name has no automatic end. It is reset by hand below, since the
  // fixture does not do it and "two" would otherwise carry b1.
  LogSink::setCurrentBox("b1");
  MainUI::addLog(2, "one");
  LogSink::setCurrentBox(QString());
  MainUI::addLog(1, "two");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].box, "b1");
  EXPECT_EQ(heard[0].text, "one");
  EXPECT_EQ(heard[1].level, 1);
  LogSink::instance().setListener(nullptr);
  MainUI::addLog(4, "three");
  EXPECT_EQ(heard.size(), 2u);
  LogSink::instance().clear();
  EXPECT_TRUE(LogSink::instance().entries().empty());
}

TEST_F(LogSinkTest, ManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  // Atomic because the eight threads log at the same time, and the test does not count on the sink
  // calling the listener one at a time.
  std::atomic<int> heard{0};
  LogSink::instance().setListener([&](const LogEntry&) { ++heard; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      LogScope scope(QString("box%1").arg(t));
      for (int n = 0; n < kEach; ++n) MainUI::addLog(2, QString("%1:%2").arg(t).arg(n));
    });
  for (auto& th : threads) th.join();
  auto e = LogSink::instance().entries();
  // 8 * 2000 = 16000 entries have to fit under kMaxKeptEntries, or this size check fails.
  ASSERT_EQ(e.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(heard.load(), kThreads * kEach);
  // Each entry carries the box of the thread that logged it, and each thread's entries
  // keep their order.
  std::vector<int> next(kThreads, 0);
  for (const LogEntry& entry : e) {
    QStringList parts = entry.text.split(':');
    int t = parts[0].toInt();
    ASSERT_EQ(entry.box, QString("box%1").arg(t));
    // The threads' entries may interleave freely, so order is checked per thread: the nth entry of
    // thread t must read "t:n".
    ASSERT_EQ(parts[1].toInt(), next[t]++);
  }
}

TEST_F(LogSinkTest, ErrorRecordsKeepTheFirstErrorOfTheirScopeAndTellTheirParent) {
  ErrorRecord run;
  ErrorRecord boxA(&run);
  ErrorRecord boxB(&run);
  {
    LogScope scope("a", &boxA);
    MainUI::addLog(2, "a warning is no error");
    MainUI::addLog(1, "first of a");
    {
      // A scope without a record keeps the outer one.
      LogScope inner("a.detail");
      MainUI::addLog(1, "second of a");
    }
  }
  MainUI::addLog(1, "outside every record");
  {
    LogScope scope("b", &boxB);
    MainUI::addLog(1, "first of b");
  }
  EXPECT_EQ(boxA.first(), "first of a");
  EXPECT_EQ(boxB.first(), "first of b");
  // A child passes its error on to its parent, and the parent too keeps the first one: "first of
  // b" arrives later and does not replace "first of a".
  EXPECT_EQ(run.first(), "first of a");
  ErrorRecord none;
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(none.first().isNull());
}

}  // namespace

// Runs without the fixture, so it does its own clearing and detaches the listener before `heard`
// goes out of scope.
TEST(LogSinkCap, EntriesPastTheCapReachTheListenerButAreOnlyCounted) {
  LogSink& sink = LogSink::instance();
  sink.clear();
  std::size_t heard = 0;
  sink.setListener([&heard](const LogEntry&) { ++heard; });
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < LogSink::kMaxKeptEntries + extra; ++i) MainUI::addLog(2, "w");
  sink.setListener(nullptr);
  EXPECT_EQ(heard, LogSink::kMaxKeptEntries + extra);
  EXPECT_EQ(sink.entries().size(), LogSink::kMaxKeptEntries);
  EXPECT_EQ(sink.dropped(), extra);
  sink.clear();
  EXPECT_EQ(sink.dropped(), 0u);
}
