#include "internal/console/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "internal/console/mode.h"

namespace api {
namespace {

constexpr std::string_view kDebugTag = "[api-debug] ";
// Bytes that may wait for the console; about 2,500 access lines.
constexpr size_t kMaxQueuedBytes = 256 * 1024;
constexpr auto kExitFlushTime = std::chrono::seconds(1);
constexpr auto kGatherTime = std::chrono::milliseconds(1);

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

struct Message {
  int fd;
  std::string text;
};

// The line of messages and its writer thread. Made once and never destroyed: the thread may
// still be blocked in a write when the process ends.
class Writer {
 public:
  Writer() {
    std::thread([this] { Run(); }).detach();
  }

  void Put(int fd, std::string_view text) {
    {
      std::lock_guard lock(mu_);
      if (queued_bytes_ + text.size() > kMaxQueuedBytes) {
        ++dropped_;
        return;
      }
      queued_bytes_ += text.size();
      queue_.push_back(Message{fd, std::string(text)});
    }
    arrived_.notify_one();
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      arrived_.wait(lock, [this] { return !queue_.empty(); });
      // Lines that arrive close together leave in one write, and the threads that put them
      // there are spared a wake-up of this one per line.
      lock.unlock();
      std::this_thread::sleep_for(kGatherTime);
      lock.lock();
      std::deque<Message> batch;
      batch.swap(queue_);
      queued_bytes_ = 0;
      writing_ = true;
      lock.unlock();
      WriteBatch(batch);
      lock.lock();
      writing_ = false;
      if (dropped_ > 0 && queue_.empty()) ReportDropped(lock);
      written_.notify_all();
    }
  }

  // Messages for one stream are joined, so that a batch takes few writes.
  static void WriteBatch(const std::deque<Message>& batch) {
    std::string joined;
    int fd = -1;
    for (const Message& m : batch) {
      if (m.fd != fd && !joined.empty()) {
        WriteFd(fd, joined);
        joined.clear();
      }
      fd = m.fd;
      joined += m.text;
    }
    if (!joined.empty()) WriteFd(fd, joined);
  }

  // The writes just made went through: the console moves again.
  void ReportDropped(std::unique_lock<std::mutex>& lock) {
    const uint64_t dropped = dropped_;
    dropped_ = 0;
    lock.unlock();
    WriteFd(STDERR_FILENO, "[api] [WARNING] " + std::to_string(dropped) +
                               " console message(s) dropped: the console did not take them in "
                               "time\n");
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  std::condition_variable written_;
  std::deque<Message> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool writing_ = false;
};

std::mutex start_mu;
std::atomic<Writer*> writer{nullptr};

Writer* ActiveWriter() { return writer.load(std::memory_order_acquire); }

void Write(int fd, std::string_view text) {
  if (Writer* w = ActiveWriter()) return w->Put(fd, text);
  WriteFd(fd, text);
}

void FlushAtExit() { FlushConsole(kExitFlushTime); }

std::string Tagged(std::string_view message) {
  std::string out;
  while (!message.empty()) {
    const size_t end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    if (!line.empty()) out.append(kDebugTag).append(line);
    out += '\n';
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
  }
  return out;
}

}  // namespace

void WriteStdout(std::string_view text) { Write(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { Write(STDERR_FILENO, text); }

void StartConsoleWriter() {
  std::signal(SIGPIPE, SIG_IGN);
  std::lock_guard lock(start_mu);
  if (ActiveWriter() != nullptr) return;
  writer.store(new Writer(), std::memory_order_release);
  std::atexit(FlushAtExit);
  std::at_quick_exit(FlushAtExit);
}

bool FlushConsole(std::chrono::milliseconds timeout) {
  Writer* w = ActiveWriter();
  return w == nullptr || w->Flush(timeout);
}

void DebugPrint(std::string_view message) {
  if (IsDebugMode()) WriteStdout(Tagged(message));
}

void PrintError(std::string_view text) {
  const std::string_view tag = IsDebugMode() ? kDebugTag : "[api] ";
  WriteStderr(std::string(tag) + "[ERROR] " + std::string(text) + "\n");
}

}  // namespace api
