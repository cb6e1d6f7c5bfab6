#include "internal/http/recovery_report.h"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <fstream>
#include <map>
#include <vector>

#include "internal/http/access_line.h"

namespace api::http {
namespace {

constexpr size_t kMaxFrames = 64;

std::string LogPrefixTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The source files seen while listing one stack, read once each.
class SourceCache {
 public:
  std::string Line(const std::string& file, size_t line) {
    auto [it, inserted] = files_.try_emplace(file);
    if (inserted) Load(file, it->second);
    if (line == 0 || line > it->second.size()) return "???";
    return std::string(Trim(it->second[line - 1]));
  }

 private:
  static void Load(const std::string& file, std::vector<std::string>& lines) {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  }
  std::map<std::string, std::vector<std::string>> files_;
};

}  // namespace

std::string StackListing() {
  SourceCache sources;
  std::string out;
  // Skips this function's own frame.
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace(1, kMaxFrames)) {
    const std::string file = frame.source_file();
    const size_t line = frame.source_line();
    const std::string function = frame.name();
    out += fmt::format("{}:{} ({})\n", file.empty() ? "???" : file, line, frame.address());
    const std::string source = file.empty() ? "???" : sources.Line(file, line);
    out += fmt::format("\t{}: {}\n", function.empty() ? "???" : function, source);
  }
  return out;
}

std::string RecoveryReport(std::time_t now, std::string_view request_head, std::string_view fault,
                           std::string_view stack) {
  std::string out = "\n\n\x1b[31m" + LogPrefixTime(now) + " [Recovery] " + FormatLogTime(now) +
                    " panic recovered:\n";
  if (!request_head.empty()) out.append(request_head).append("\n");
  out.append(fault).append("\n").append(stack).append("\x1b[0m\n");
  return out;
}

}  // namespace api::http
