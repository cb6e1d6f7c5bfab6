#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "cmd/api/command_line.h"
#include "cmd/api/options.h"
#include "config/config.h"
#include "internal/console/console.h"
#include "internal/console/mode.h"
#include "internal/controllers/login_throttle.h"
#include "internal/controllers/login_token.h"
#include "internal/database/database.h"
#include "internal/password/password.h"
#include "internal/router/router.h"

namespace {

// Answers --help and --version, and refuses other arguments with exit status 2; returns only
// when the service is to run.
void FollowCommandLine(int argc, char** argv) {
  namespace cl = api::command_line;
  const api::Result<cl::Command> command = cl::CommandOf(std::span(argv + 1, argc - 1));
  if (!command) {
    std::fprintf(stderr, "imobiliaria-api: %s; see imobiliaria-api --help\n",
                 command.error().text.c_str());
    std::exit(2);
  }
  if (*command == cl::Command::kHelp) {
    std::fputs(cl::Usage().c_str(), stdout);
    std::exit(0);
  }
  if (*command == cl::Command::kVersion) {
    std::puts("imobiliaria-api " API_VERSION);
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  FollowCommandLine(argc, argv);
  // .env is read before the banner, so that LOG_FORMAT there shapes every line.
  const api::config::StartUp start = api::config::Begin();
  api::SetMode(start.mode);
  std::signal(SIGPIPE, SIG_IGN);  // a console reader that went away must not end the service
  api::PrintLine("Rodando...");
  const api::config::Settings settings = api::config::Load(start);
  auto access = api::options::AccessOptions(settings);
  if (!access) {
    api::PrintError(access.error().text);
    api::FlushConsole(std::chrono::seconds(1));
    return 1;  // a service without the access control asked for must not start
  }
  api::database::OpenPool(api::options::PoolOptions(settings));
  api::password::SetLine(settings.max_pending_requests, settings.queue_timeout);
  api::controllers::SetLoginThrottle(api::options::LoginThrottleOptions(settings));
  api::controllers::SetListSettings(api::options::ListOptions(settings));
  if (*access) {
    api::controllers::SetLoginTokens(api::options::LoginTokenOptions(settings, **access));
  }
  // Serving ends on SIGTERM or SIGINT once the requests in flight are answered, or, past the
  // grace period, through std::quick_exit while handlers still run. Sessions end with their
  // loops, with a goodbye to the server; at a quick exit they are simply cut.
  std::at_quick_exit(api::database::ClosePool);
  const api::Status served =
      api::router::Initialize(api::options::EngineOptions(settings), std::move(*access));
  api::database::ClosePool();
  // A listen address that cannot be opened is a failure a service manager must see.
  return served ? 0 : 1;
}
