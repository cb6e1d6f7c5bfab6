#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "internal/database/pool.h"
#include "internal/router/router.h"

int main() {
  std::fputs("Rodando...\n", stdout);
  std::fflush(stdout);
  api::config::Load();
  // Made now rather than at the first request, so that its setting warnings show at start.
  (void)api::database::SharedPool();
  // Serving ends on SIGTERM or SIGINT once the requests in flight are answered, or, past the
  // grace period, through std::quick_exit while handlers still run. Either way the pooled
  // database sessions are ended politely.
  std::at_quick_exit(api::database::CloseSharedPool);
  api::router::Initialize();
  api::database::CloseSharedPool();
  return 0;
}
