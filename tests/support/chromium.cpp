/*
 * Formats one shell line that runs headless Chromium with its profile, net log, DOM dump and error
 * output at the paths of the run.
 */
#include "tests/support/chromium.h"

#include <fmt/format.h>

#include "tests/support/api_process.h"

namespace testsupport {

std::string ChromiumCommand(const ChromiumRun& run) {
  // Arguments fill the placeholders by position, so both must keep the same order. The optional
  // flag brings its own leading space.
  return fmt::format(
      "HOME='{}' timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run"
      " --no-default-browser-check --disable-extensions --disable-sync"
      " --disable-background-networking --disable-component-update --user-data-dir='{}'"
      " --proxy-server=127.0.0.1:{} '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'"
      " --log-net-log='{}'{} --virtual-time-budget={} --dump-dom '{}' >'{}' 2>'{}'",
      run.home.string(), (run.home / "chromium").string(), FreePort(), run.net_log.string(),
      run.capture_everything ? " --net-log-capture-mode=Everything" : "", run.virtual_ms,
      run.url, run.dom.string(), run.errors.string());
}

}  // namespace testsupport
