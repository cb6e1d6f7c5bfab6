// Ending the service: SIGTERM or SIGINT stops accepting and ends the connections as they become
// idle; the grace period or a second signal cuts that short. Runs on the server's control strand,
// but for StopWhenNoSessions and StopLoops, which any thread may call.
#include <memory>
#include <vector>

#include "internal/console/console.h"
#include "internal/http/lifecycle.h"
#include "internal/http/server_internal.h"
#include "internal/http/session.h"

namespace api::http::serving {

void Server::AwaitSignal() {
  signals_.async_wait([this](const ErrorCode& ec, int) {
    if (ec) return;
    if (stopping_) return CutShort();  // a second signal does not wait for the grace period
    BeginShutdown();
  });
}

// No new connections; idle ones end now, busy ones after their answer. Serving stops when the
// last one has ended, or when the grace period is over.
void Server::BeginShutdown() {
  stopping_ = true;
  NoteShutdownStarted();
  ErrorCode ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  DebugPrint("shutting down");
  AwaitSignal();
  grace_.expires_after(dispatcher_.settings().shutdown_grace);
  grace_.async_wait([this](const ErrorCode& ec) {
    if (!ec) CutShort();
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [key, weak] : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->EndWhenIdle();
  StopWhenNoSessions();
}

void Server::CutShort() {
  cut_short_ = true;
  StopLoops();
}

void Server::StopWhenNoSessions() {
  std::lock_guard lock(sessions_mu_);
  if (sessions_.empty()) StopLoops();
}

void Server::StopLoops() {
  for (auto& loop : loops_) loop->io.stop();
}

}  // namespace api::http::serving
