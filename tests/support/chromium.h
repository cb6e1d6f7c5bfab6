// Headless Chromium for the browser tests: a page loaded offline (every request beyond this
// machine goes to a closed port, through a proxy that is not there, and every name lookup but
// 127.0.0.1 fails), its DOM dumped once its scripts ran or the virtual time ran out.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

struct ChromiumRun {
  std::filesystem::path home;     // HOME and the profile folder (home/chromium)
  std::string url;                // the page
  std::filesystem::path net_log;  // where the net log goes
  std::filesystem::path dom;      // where the DOM goes (standard output)
  std::filesystem::path errors;   // standard error
  int virtual_ms = 10000;         // the page's virtual time
  bool capture_everything = false;  // the net log holds headers too
};

// The shell command that runs `run`, bounded to 120 s.
std::string ChromiumCommand(const ChromiumRun& run);

}  // namespace testsupport
