// The admin listener: health, readiness and metrics for operators, on an address and port of
// their own (ADMIN_ADDRESS, ADMIN_PORT), apart from the service's routes.
//
//   GET /healthz   200 "ok": the process serves.
//   GET /readyz    200 "ready", or 503 "not ready: <why>" from the moment a shutdown starts or
//                  while the readiness check fails.
//   GET /metrics   200, the Prometheus text format.
//   GET /docs      200, the API reference as one HTML page; 404 when the routes carry none.
//
// Anything else is answered 404. Each connection carries one request; connections are served
// side by side on the listener's thread, so /healthz answers at once whatever /readyz waits on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace api::http {

struct AdminSettings {
  bool enabled = false;  // off unless a port is given
  std::string address;   // an IPv4 or IPv6 address
  uint16_t port = 0;     // 0 picks a free one
};

struct AdminRoutes {
  // Starts the readiness check; it calls `done` once, from any thread, with its outcome.
  std::function<void(std::function<void(Status)> done)> ready;
  // How long /readyz waits for the outcome, and why it is not ready when none came in time.
  std::chrono::milliseconds ready_within{2000};
  std::string ready_late;
  std::function<std::string()> metrics;  // the /metrics body
  std::string_view docs;                  // the /docs page (HTML), kept alive by the caller
};

class AdminServer {
 public:
  // Listens and serves on a thread of its own until destroyed.
  static Result<std::unique_ptr<AdminServer>> Start(const AdminSettings& settings,
                                                    AdminRoutes routes);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // "http://127.0.0.1:9090"
  std::string Url() const;

 private:
  struct State;
  explicit AdminServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace api::http
