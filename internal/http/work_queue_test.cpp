// The handler threads' bounded line, and the settings that size it and bound a shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/http/work_queue.h"

namespace api::http {
namespace {

using namespace std::chrono_literals;

// Work that records its start and then holds its thread until Open().
class Gate {
 public:
  // The work holds a pointer to the gate, so the gate must outlive the queue: each test declares
  // it first, and it is destroyed last.
  std::function<void()> Work(int id) {
    return [this, id] {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      changed_.notify_all();
      // Waiting lets go of mu_, so another thread can record its start and WaitStarted can look
      // while this one is held.
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_.size() >= n; });
  }
  // The gate stays open, so work that starts later passes straight through. Without this call the
  // queue's destructor would wait forever for held threads.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_;
  bool open_ = false;
};

TEST(WorkQueue, RunsOnFixedThreadsWithABoundedLine) {
  Gate gate;
  {
    WorkQueue queue(2, 3);
    ASSERT_TRUE(queue.Submit(gate.Work(1)));
    ASSERT_TRUE(queue.Submit(gate.Work(2)));
    // Both threads must have taken their work by now, or the count of two started below could come
    // out lower.
    gate.WaitStarted(2);
    for (int id : {3, 4, 5}) ASSERT_TRUE(queue.Submit(gate.Work(id))) << id;
    EXPECT_FALSE(queue.Submit(gate.Work(6))) << "the line is full";
    EXPECT_EQ(queue.BusyCount(), 5u);
    EXPECT_EQ(gate.Started().size(), 2u) << "no more than two run at once";
    gate.Open();
  }  // the destructor runs what was accepted, then joins
  std::vector<int> started = gate.Started();
  // Two threads record their starts in no fixed order, so only the set of ids is compared.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(WorkQueue, WaitingWorkRunsOldestFirst) {
  Gate gate;
  {
    WorkQueue queue(1, 3);
    ASSERT_TRUE(queue.Submit(gate.Work(1)));
    gate.WaitStarted(1);
    for (int id : {2, 3, 4}) ASSERT_TRUE(queue.Submit(gate.Work(id))) << id;
    gate.Open();
  }
  EXPECT_EQ(gate.Started(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(WorkQueue, WithdrawnWorkNeverRunsAndFreesItsPlace) {
  Gate gate;
  bool withdrawn_ran = false;
  {
    WorkQueue queue(1, 1);
    const auto running = queue.Submit(gate.Work(1));
    ASSERT_TRUE(running);
    // Without this wait the first item might still be in the line, and Withdraw(*running) below
    // could take it back.
    gate.WaitStarted(1);
    const auto waiting = queue.Submit([&] { withdrawn_ran = true; });
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(queue.Submit(gate.Work(2)));
    EXPECT_TRUE(queue.Withdraw(*waiting));
    EXPECT_FALSE(queue.Withdraw(*waiting)) << "only once";
    EXPECT_FALSE(queue.Withdraw(*running)) << "already taken by a thread";
    EXPECT_TRUE(queue.Submit(gate.Work(3))) << "the withdrawn place is free again";
    gate.Open();
  }
  // Read after the queue's destructor has joined its thread, so nothing can still change it.
  EXPECT_FALSE(withdrawn_ran);
  EXPECT_EQ(gate.Started(), (std::vector<int>{1, 3}));
}

TEST(WorkQueue, WithoutALineOnlyIdleThreadsTakeWork) {
  Gate gate;
  WorkQueue queue(2, 0);
  EXPECT_TRUE(queue.Submit(gate.Work(1)));
  EXPECT_TRUE(queue.Submit(gate.Work(2)));
  // Refused however far the threads have come: with r of the two items running, 2 - r wait and 2 -
  // r threads count as idle, so the line is at its limit and no WaitStarted is needed.
  EXPECT_FALSE(queue.Submit(gate.Work(3)));
  gate.Open();
}

}  // namespace
}  // namespace api::http
