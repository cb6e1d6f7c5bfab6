#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "internal/common/assert.h"
#include "internal/loop/asio_loop.h"

namespace api::loop {
namespace {

thread_local Loop* current = nullptr;

}  // namespace

Loop* Current() { return current; }

Loop::~Loop() {
  Scope scope(this);  // the slots' objects may check that they go on their loop
  ClearSlots();
}

void Loop::ClearSlots() {
  while (!slots_.empty()) {
    auto taken = std::move(slots_);
    slots_.clear();
    taken.clear();
  }
}

std::shared_ptr<void>& Slot(Loop& loop, const void* key) {
  API_ASSERT(Current() == &loop);
  return loop.slots_[key];
}

Scope::Scope(Loop* loop) : previous_(current) { current = loop; }
Scope::~Scope() { current = previous_; }

void Post(Loop& loop, std::function<void()> work) { boost::asio::post(loop.io, std::move(work)); }

void RunToEnd(Task<void> task) {
  std::vector<Task<void>> one;
  one.push_back(std::move(task));
  RunAllToEnd(std::move(one));
}

void RunAllToEnd(std::vector<Task<void>> tasks) {
  Loop loop;
  Scope scope(&loop);
  size_t running = tasks.size();
  std::exception_ptr fault;
  for (Task<void>& task : tasks) {
    Spawn(std::move(task), [&](std::exception_ptr f) {
      if (f && !fault) fault = f;
      --running;
    });
  }
  {
    // Other threads may hand the tasks what they wait for (a password's hash).
    auto keep_running = boost::asio::make_work_guard(loop.io);
    while (running > 0) loop.io.run_one();
  }
  // What the tasks kept in the loop's slots goes now, and what they left behind (cancelled waits)
  // ends before the loop does.
  loop.ClearSlots();
  loop.io.restart();
  loop.io.run();
  if (fault) std::rethrow_exception(fault);
}

Thread::Thread()
    : loop_(std::make_unique<Loop>()),
      guard_(std::make_shared<WorkGuard>(boost::asio::make_work_guard(loop_->io))) {
  thread_ = std::thread([this] {
    Scope scope(loop_.get());
    loop_->io.run();
  });
}

// The slots are emptied on the loop's own thread, and the loop runs on until the waits their
// objects cancelled have ended.
Thread::~Thread() {
  Post(*loop_, [this] { loop_->ClearSlots(); });
  guard_.reset();
  thread_.join();
  loop_.reset();
}

void Thread::Start(Task<void> task, std::function<void(std::exception_ptr)> on_fault) {
  Post(*loop_, [task = std::make_shared<Task<void>>(std::move(task)), on_fault]() mutable {
    Spawn(std::move(*task), on_fault);
  });
}

}  // namespace api::loop
