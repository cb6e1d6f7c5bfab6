/*
 * Publishes the process's own figures as metric families. AddProcessFamilies registers callbacks
 * that ask the system anew at each rendering, except for the start time, which is worked out once.
 * The families stay only as long as the caller keeps the returned registrations. A source that
 * cannot be read gives a fallback value instead of an exception.
 */
#include "internal/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace api::metrics {
namespace {

// The fields of /proc/self/stat after the command name, numbered as proc(5) numbers them.
struct Stat {
  // Times are in clock ticks and rss in pages; the callers convert them with kTicks and kPageSize.
  // All stay 0 when the file cannot be read.
  double utime_ticks = 0, stime_ticks = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
};

Stat ReadStat() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Stat stat;
  // The command name stands in parentheses and may itself hold spaces or a ')', so only the last
  // ')' surely ends it. In "42 (a) b) S 1" the fields go on at S.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return stat;
  std::istringstream fields(text.substr(close + 2));  // field 3 onwards
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    // Field 3 is the state letter, not a number.
    const double value = number == 3 ? 0 : std::strtod(field.c_str(), nullptr);
    if (number == 14) stat.utime_ticks = value;
    if (number == 15) stat.stime_ticks = value;
    if (number == 22) stat.start_ticks = value;
    if (number == 23) stat.vsize = value;
    if (number == 24) {
      stat.rss_pages = value;
      break;
    }
  }
  return stat;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of "btime "; what follows is the boot time in seconds since the
    // epoch.
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double OpenDescriptors() {
  std::error_code ec;
  double count = 0;
  // The error_code forms end the loop on a failure instead of throwing into the rendering; a
  // directory that cannot be opened gives 0.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

double MaxDescriptors() {
  rlimit limit{};
  // This is the soft limit, the one that applies now. No limit, or a failed call, is reported as
  // -1.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<double>(limit.rlim_cur);
}

const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
const double kPageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

}  // namespace

std::vector<Registration> AddProcessFamilies() {
  std::vector<Registration> added;
  added.push_back(AddValue("process_resident_memory_bytes", "Resident memory size in bytes.",
                           Type::kGauge, [] { return ReadStat().rss_pages * kPageSize; }));
  added.push_back(AddValue("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           Type::kGauge, [] { return ReadStat().vsize; }));
  added.push_back(AddValue("process_cpu_seconds_total", "User and system CPU time in seconds.",
                           Type::kCounter, [] {
                             const Stat stat = ReadStat();
                             // With 100 ticks a second, 250 user and 50 system ticks make 3
                             // seconds.
                             return (stat.utime_ticks + stat.stime_ticks) / kTicks;
                           }));
  added.push_back(AddValue("process_open_fds", "Open file descriptors.", Type::kGauge,
                           OpenDescriptors));
  added.push_back(AddValue("process_max_fds", "Most file descriptors the process may open.",
                           Type::kGauge, MaxDescriptors));
  // The start is counted in ticks since boot: booted at 1000, with 5000 ticks at 100 a second,
  // gives 1050.
  const double start = BootTime() + ReadStat().start_ticks / kTicks;
  added.push_back(AddValue("process_start_time_seconds",
                           "Start time of the process since the Unix epoch, in seconds.",
                           Type::kGauge, [start] { return start; }));
  return added;
}

}  // namespace api::metrics
