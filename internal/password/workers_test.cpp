// The hashing threads' bounded line.
#include "internal/password/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace api::password {
namespace {

// Work that records its start and then holds its thread until Open().
class Gate {
 public:
  Workers::Work Work(int id) {
    return [this, id](bool) {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_.size() >= n; });
  }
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

TEST(Workers, RunOnFixedThreadsWithABoundedLine) {
  Gate gate;
  {
    Workers workers(2, 3, std::chrono::milliseconds(0), 0);
    ASSERT_TRUE(workers.Submit(gate.Work(1)));
    ASSERT_TRUE(workers.Submit(gate.Work(2)));
    gate.WaitStarted(2);
    for (int id : {3, 4, 5}) ASSERT_TRUE(workers.Submit(gate.Work(id))) << id;
    EXPECT_FALSE(workers.Submit(gate.Work(6))) << "the line is full";
    EXPECT_EQ(gate.Started().size(), 2u) << "no more than two run at once";
    gate.Open();
  }  // the destructor runs what was accepted, then joins
  std::vector<int> started = gate.Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Workers, WaitingWorkRunsOldestFirst) {
  Gate gate;
  {
    Workers workers(1, 3, std::chrono::milliseconds(0), 0);
    ASSERT_TRUE(workers.Submit(gate.Work(1)));
    gate.WaitStarted(1);
    for (int id : {2, 3, 4}) ASSERT_TRUE(workers.Submit(gate.Work(id))) << id;
    gate.Open();
  }
  EXPECT_EQ(gate.Started(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Workers, WithoutALineOnlyIdleThreadsTakeWork) {
  Gate gate;
  Workers workers(2, 0, std::chrono::milliseconds(0), 0);
  EXPECT_TRUE(workers.Submit(gate.Work(1)));
  EXPECT_TRUE(workers.Submit(gate.Work(2)));
  EXPECT_FALSE(workers.Submit(gate.Work(3)));
  gate.Open();
}

// Work that waited past the bound is handed its turn with in_time false, so that it gives up at
// once; work that did not still runs.
TEST(Workers, WorkThatWaitedTooLongIsToldSo) {
  Gate gate;
  std::mutex mu;
  std::vector<bool> in_time;
  {
    Workers workers(1, 2, std::chrono::milliseconds(50), 0);
    ASSERT_TRUE(workers.Submit(gate.Work(1)));
    gate.WaitStarted(1);
    ASSERT_TRUE(workers.Submit([&](bool t) {
      std::lock_guard lock(mu);
      in_time.push_back(t);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    gate.Open();
  }
  EXPECT_EQ(in_time, std::vector<bool>{false});
}

}  // namespace
}  // namespace api::password
