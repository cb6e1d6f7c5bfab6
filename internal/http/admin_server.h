// The admin listener: health, readiness and metrics for operators, on an address and port of
// their own (ADMIN_ADDRESS, ADMIN_PORT), apart from the service's routes.
//
//   GET /healthz   200 "ok": the process serves.
//   GET /readyz    200 "ready", or 503 "not ready: <why>" from the moment a shutdown starts or
//                  while the readiness check fails.
//   GET /metrics   200, the Prometheus text format.
//
// Anything else is answered 404. Each connection carries one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace api::http {

struct AdminSettings {
  bool enabled = false;               // off unless a port is given
  std::string address = "127.0.0.1";
  uint16_t port = 0;                  // 0 picks a free one
};

struct AdminRoutes {
  std::function<Status()> ready;         // the readiness check; bounded in time by the caller
  std::function<std::string()> metrics;  // the /metrics body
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
