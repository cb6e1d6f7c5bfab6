#include "internal/http/recovery_report.h"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/common/text.h"
#include "internal/common/timestamp.h"
#include "internal/http/access_line.h"

namespace api::http {
namespace {

constexpr size_t kMaxFrames = 64;

// The source files seen while listing one stack, read once each.
class SourceCache {
 public:
  std::string Line(const std::string& file, size_t line) {
    auto [it, inserted] = files_.try_emplace(file);
    if (inserted) Load(file, it->second);
    if (line == 0 || line > it->second.size()) return "???";
    return std::string(Trim(it->second[line - 1], " \t\r"));
  }

 private:
  static void Load(const std::string& file, std::vector<std::string>& lines) {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  }
  std::map<std::string, std::vector<std::string>> files_;
};

}  // namespace

namespace {

// Reading a binary's debug information for a listing takes tens of MB, kept by the thread that
// read it. Listings are therefore made on one thread of their own, a few per second at most.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    static Symbolizer* instance = new Symbolizer();  // never destroyed: its thread may be busy
    return *instance;
  }

  // The listing of `frames`, or a note saying why there is none.
  std::string List(boost::stacktrace::stacktrace frames) {
    std::future<std::string> listing;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (now - window_start_ >= kWindow) {
        window_start_ = now;
        in_window_ = 0;
      }
      if (in_window_ >= kPerWindow || jobs_.size() >= kMaxWaiting) {
        return "(no stack listing: too many faults at once)\n";
      }
      ++in_window_;
      jobs_.push_back(Job{std::move(frames), {}});
      listing = jobs_.back().result.get_future();
    }
    arrived_.notify_one();
    return listing.get();
  }

 private:
  struct Job {
    boost::stacktrace::stacktrace frames;
    std::promise<std::string> result;
  };

  static constexpr auto kWindow = std::chrono::seconds(1);
  static constexpr size_t kPerWindow = 5;
  static constexpr size_t kMaxWaiting = 4;

  Symbolizer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      arrived_.wait(lock, [this] { return !jobs_.empty(); });
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job.result.set_value(Describe(job.frames));
      } catch (...) {
        job.result.set_value("(no stack listing: it could not be made)\n");
      }
      lock.lock();
    }
  }

  static std::string Describe(const boost::stacktrace::stacktrace& frames) {
    SourceCache sources;
    std::string out;
    for (const boost::stacktrace::frame& frame : frames) {
      const std::string file = frame.source_file();
      const size_t line = frame.source_line();
      const std::string function = frame.name();
      out += fmt::format("{}:{} ({})\n", file.empty() ? "???" : file, line, frame.address());
      const std::string source = file.empty() ? "???" : sources.Line(file, line);
      out += fmt::format("\t{}: {}\n", function.empty() ? "???" : function, source);
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Job> jobs_;
  std::chrono::steady_clock::time_point window_start_{};
  size_t in_window_ = 0;
};

}  // namespace

// Only the return addresses are taken here; they are named on the listing thread.
std::string StackListing() {
  // Skips this function's own frame.
  return Symbolizer::Instance().List(boost::stacktrace::stacktrace(1, kMaxFrames));
}

std::string RecoveryReport(std::time_t now, std::string_view request_head, std::string_view fault,
                           std::string_view stack) {
  std::string out = "\n\n\x1b[31m" + LocalTimeStamp(now, " ") + " [Recovery] " + FormatLogTime(now) +
                    " panic recovered:\n";
  if (!request_head.empty()) out.append(request_head).append("\n");
  out.append(fault).append("\n").append(stack).append("\x1b[0m\n");
  return out;
}

}  // namespace api::http
