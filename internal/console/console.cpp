/*
 * Formats log messages as text or JSON lines and carries them to the console without making the
 * logging threads wait for it. The Print and Debug functions build an entry, Log picks its form,
 * and Write queues it for the writer thread, or writes it directly while none has been started.
 * That thread takes the whole queue at a time and writes it without holding the lock. The queue is
 * bounded, and messages past the bound are counted and reported later. Fatal lines skip the queue,
 * because abort() runs no exit handlers that would flush it.
 */
#include "internal/console/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "internal/common/fatal.h"
#include "internal/console/mode.h"
#include "internal/json/writer.h"

namespace api {
namespace {

constexpr std::string_view kDebugTag = "[api-debug] ";
// Bytes that may wait for the console; about 2,500 access lines.
constexpr size_t kMaxQueuedBytes = 256 * 1024;
// The longest a stalled console can hold up the exit.
constexpr auto kExitFlushTime = std::chrono::seconds(1);
constexpr auto kGatherTime = std::chrono::milliseconds(10);

// Goes on after short writes and interrupting signals; on another error the rest of the text is
// given up.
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
    // The members below are initialized before this body runs, so the thread may use them at once.
    std::thread([this] { Run(); }).detach();
  }

  void Put(int fd, std::string_view text) {
    {
      std::lock_guard lock(mu_);
      // A full queue drops the new message and never blocks the caller. The batch being written no
      // longer counts toward the bound, so memory held can reach about twice that.
      if (queued_bytes_ + text.size() > kMaxQueuedBytes) {
        ++dropped_;
        return;
      }
      queued_bytes_ += text.size();
      queue_.push_back(Message{fd, std::string(text)});
    }
    // Notified after the lock is released, so the woken thread does not run straight into it.
    arrived_.notify_one();
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // An empty queue is not enough, since the last batch may still be on its way out. False means
    // the time ran out first.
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
      // The swap and `writing_` change under one hold of the lock, so Flush cannot see an empty
      // queue while the batch is still unwritten. Put can fill the emptied queue during the write.
      batch.swap(queue_);
      queued_bytes_ = 0;
      writing_ = true;
      lock.unlock();
      WriteBatch(batch);
      lock.lock();
      writing_ = false;
      // While more messages wait, the count is kept for a later round. The lock is released during
      // the report, but the wait above checks the queue before sleeping, so a message put
      // meanwhile is not missed.
      if (dropped_ > 0 && queue_.empty()) ReportDropped(lock);
      written_.notify_all();
    }
  }

  // Messages for one stream are joined, so that a batch takes few writes.
  static void WriteBatch(const std::deque<Message>& batch) {
    std::string joined;
    int fd = -1;
    for (const Message& m : batch) {
      // Only neighbours are joined, which keeps the order between streams: out, out, err, out
      // takes three writes.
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
    // Reset before unlocking, so messages dropped during the report count toward the next one.
    dropped_ = 0;
    lock.unlock();
    const std::string message = std::to_string(dropped) +
                                " console message(s) dropped: the console did not take them in "
                                "time";
    WriteFd(STDERR_FILENO,
            JsonLogs() ? JsonLine({Level::kWarning, {}, message}, std::chrono::system_clock::now())
                       : "[api] [WARNING] " + message + "\n");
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
// The release store and acquire load make a thread that sees the pointer also see the finished
// Writer.
std::atomic<Writer*> writer{nullptr};

Writer* ActiveWriter() { return writer.load(std::memory_order_acquire); }

void Write(int fd, std::string_view text) {
  if (Writer* w = ActiveWriter()) return w->Put(fd, text);
  WriteFd(fd, text);
}

void FlushAtExit() { FlushConsole(kExitFlushTime); }

std::atomic<LogFormat> log_format{LogFormat::kText};

// Tags each non-empty line and ends it with a line feed; blank lines stay bare. "a\n\nb" becomes
// "[api-debug] a\n\n[api-debug] b\n".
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

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

// "2006-01-02T15:04:05.000Z"
void AppendTime(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor rounds down for instants before 1970 too, so the time of day below is not negative.
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss time(ms - day);
  char buf[32];
  const int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  out.append(buf, static_cast<size_t>(n));
}

void AppendField(json::Writer& w, const LogField& field) {
  // The comma can come first because the message always precedes the fields.
  w.Raw(",");
  w.String(field.name);
  w.Raw(":");
  if (const auto* text = std::get_if<std::string_view>(&field.value)) {
    w.String(*text);
  } else if (const auto* whole = std::get_if<int64_t>(&field.value)) {
    w.Signed(*whole);
  } else if (const auto* number = std::get_if<double>(&field.value)) {
    // JSON has no form for NaN or infinity, so a number the writer does not take becomes null.
    if (!w.Double(*number)) w.Null();
  } else {
    w.Raw("[");
    bool first = true;
    for (const std::string& item : std::get<std::span<const std::string>>(field.value)) {
      // exchange returns true for the first item only, which puts commas just between items.
      if (!std::exchange(first, false)) w.Raw(",");
      w.String(item);
    }
    w.Raw("]");
  }
}

// The message with the line feeds at either end left out.
std::string_view Trimmed(std::string_view message) {
  while (!message.empty() && message.front() == '\n') message.remove_prefix(1);
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

// At once, past the line: the process is about to end.
void WriteFatalJson(std::string_view message) {
  WriteFd(STDERR_FILENO, JsonLine({Level::kFatal, {}, message}, std::chrono::system_clock::now()));
}

// Text mode uses `entry.text` alone, which must bring its own line feed; the level, message and
// fields show only in JSON.
void Log(int fd, const LogEntry& entry) {
  if (JsonLogs()) return Write(fd, JsonLine(entry, std::chrono::system_clock::now()));
  Write(fd, entry.text);
}

void Debug(Level level, std::string_view text, std::string_view message) {
  if (!IsDebugMode()) return;
  // JSON gets the bare message, as the level field already says what a "[WARNING] " prefix in
  // `text` would.
  if (JsonLogs()) return LogStdout({level, {}, Trimmed(message)});
  Write(STDOUT_FILENO, Tagged(text));
}

}  // namespace

void SetLogFormat(LogFormat format) {
  log_format.store(format, std::memory_order_relaxed);
  // The fatal writer follows the format, so that the last line of a JSON log is JSON too.
  SetFatalWriter(format == LogFormat::kJson ? WriteFatalJson : nullptr);
}
LogFormat CurrentLogFormat() { return log_format.load(std::memory_order_relaxed); }

std::string JsonLine(const LogEntry& entry, std::chrono::system_clock::time_point now) {
  std::string out = R"({"time":")";
  AppendTime(out, now);
  out += R"(","level":")";
  out += LevelName(entry.level);
  out += R"(","message":)";
  // The writer appends to `out` itself, so its output and the literal pieces must be added in this
  // order.
  json::Writer w(out);
  w.String(entry.message);
  for (const LogField& field : entry.fields) AppendField(w, field);
  out += "}\n";
  return out;
}

void LogStdout(const LogEntry& entry) { Log(STDOUT_FILENO, entry); }
void LogStderr(const LogEntry& entry) { Log(STDERR_FILENO, entry); }

void StartConsoleWriter() {
  // With the signal ignored, writing to a closed pipe fails with an error that WriteFd handles,
  // where it would otherwise kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::lock_guard lock(start_mu);
  // A later call stops here, so there is one writer thread and the exit handlers are registered
  // once.
  if (ActiveWriter() != nullptr) return;
  writer.store(new Writer(), std::memory_order_release);
  std::atexit(FlushAtExit);
  std::at_quick_exit(FlushAtExit);
}

bool FlushConsole(std::chrono::milliseconds timeout) {
  Writer* w = ActiveWriter();
  // Without a writer thread nothing is queued, which counts as flushed.
  return w == nullptr || w->Flush(timeout);
}

// The string built here lives until the call returns, and Put copies what it queues.
void PrintLine(std::string_view line) { LogStdout({Level::kInfo, std::string(line) + "\n", line}); }

void DebugPrint(std::string_view message) { Debug(Level::kDebug, message, message); }

void DebugWarning(std::string_view message) {
  Debug(Level::kWarning, "[WARNING] " + std::string(message), message);
}

void PrintWarning(std::string_view message) {
  LogStderr({Level::kWarning, "[api] [WARNING] " + std::string(message) + "\n", message});
}

void PrintFault(std::string_view message) {
  LogStderr({Level::kError, "[api] [ERROR] " + std::string(message) + "\n", message});
}

void PrintError(std::string_view text) {
  // In debug mode the line starts "[api-debug] [ERROR] ", otherwise "[api] [ERROR] ". It is logged
  // in both modes, unlike DebugWarning.
  const std::string_view tag = IsDebugMode() ? kDebugTag : "[api] ";
  LogStderr({Level::kError, std::string(tag) + "[ERROR] " + std::string(text) + "\n", text});
}

}  // namespace api
