#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "internal/database/pool.h"
#include "internal/router/router.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts("api " API_VERSION);
    return 0;
  }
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
  const api::Status served = api::router::Initialize();
  api::database::CloseSharedPool();
  // A listen address that cannot be opened is a failure a service manager must see.
  return served ? 0 : 1;
}
