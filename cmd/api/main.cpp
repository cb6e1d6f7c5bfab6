#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "internal/database/pool.h"
#include "internal/router/router.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a console reader that went away must not end the service
  std::fputs("Rodando...\n", stdout);
  std::fflush(stdout);
  api::config::Load();
  // Made now rather than at the first request, so that its setting warnings show at start.
  (void)api::database::SharedPool();
  // Serving ends on SIGTERM or SIGINT once the requests in flight are answered, or, past the
  // grace period, through std::quick_exit while handlers still run. Either way the idle pooled
  // database sessions are ended with a goodbye to the server; those that handlers still hold at
  // a quick exit are simply cut when the process ends.
  std::at_quick_exit(api::database::CloseSharedPool);
  api::router::Initialize();
  api::database::CloseSharedPool();
  return 0;
}
