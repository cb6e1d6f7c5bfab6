#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/common/assert.h"
#include "internal/loop/asio_loop.h"
#include "internal/loop/io.h"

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

// ---- Timer ----

struct Timer::Impl {
  explicit Impl(Loop& l) : loop(l), timer(l.io) {}
  Loop& loop;
  boost::asio::steady_timer timer;
};

Timer::Timer(Loop& loop) : impl_(std::make_unique<Impl>(loop)) {}
Timer::~Timer() = default;

void Timer::ExpireAt(Clock::time_point at) { impl_->timer.expires_at(at); }

// The callback holds nothing of the timer: it may run after the timer went.
void Timer::Wait(std::function<void(bool)> done) {
  API_ASSERT(Current() == &impl_->loop);
  impl_->timer.async_wait(
      [done = std::move(done)](const boost::system::error_code& ec) { done(!ec); });
}

void Timer::Cancel() { impl_->timer.cancel(); }

// ---- FdWatch ----

struct FdWatch::Impl {
  Impl(Loop& l, int fd, Fd own) : loop(l), socket(l.io, fd), ownership(own) {}
  ~Impl() { Close(); }
  void Close() {
    if (!socket.is_open()) return;
    if (ownership == Fd::kBorrowed) {
      socket.release();  // ends the waits pending, and leaves the descriptor open
    } else {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
  void Wait(boost::asio::posix::stream_descriptor::wait_type type,
            std::function<void(bool)> ready) {
    API_ASSERT(Current() == &loop && socket.is_open());
    socket.async_wait(
        type, [ready = std::move(ready)](const boost::system::error_code& ec) { ready(!ec); });
  }

  Loop& loop;
  boost::asio::posix::stream_descriptor socket;
  const Fd ownership;
};

FdWatch::FdWatch(Loop& loop, int fd, Fd ownership)
    : impl_(std::make_unique<Impl>(loop, fd, ownership)) {}
FdWatch::~FdWatch() = default;

int FdWatch::fd() const { return impl_->socket.is_open() ? impl_->socket.native_handle() : -1; }

void FdWatch::WaitReadable(std::function<void(bool)> ready) {
  impl_->Wait(boost::asio::posix::stream_descriptor::wait_read, std::move(ready));
}

void FdWatch::WaitWritable(std::function<void(bool)> ready) {
  impl_->Wait(boost::asio::posix::stream_descriptor::wait_write, std::move(ready));
}

void FdWatch::Cancel() {
  boost::system::error_code ignored;
  impl_->socket.cancel(ignored);
}

void FdWatch::Close() { impl_->Close(); }

}  // namespace api::loop
