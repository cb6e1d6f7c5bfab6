// The HTTP engine as the service sets it up: a middleware chain that starts with the request
// logger and the panic recovery, a route table, and an HTTP/1.1 server that runs them. Configure
// it (Use, routes) before Run; it is read-only while serving. Engine is the set-up side (the
// environment, start-up messages, the admin listener, the listen address); what serving needs of
// it, the routes and how a request is answered, is its Dispatcher (dispatcher.h), which the
// server (server.h) is given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/http/admin_server.h"
#include "internal/http/chain.h"
#include "internal/http/settings.h"

namespace api::http {

// A route's handler together with the qualified name the debug route lines show.
struct NamedHandler {
  Handler run;
  std::string name;
};

// API_HANDLER(api::controllers::Login): the function with its name as written.
#define API_HANDLER(function) \
  ::api::http::NamedHandler { &function, #function }

class Dispatcher;
class RouteGroup;

class Engine {
 public:
  // Debug mode prints the start-up warnings.
  explicit Engine(Settings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends a middleware; routes registered afterwards run it, and so does the not-found chain.
  void Use(Handler middleware);

  // Registers method + path with a copy of the current chain and the handler at its end. A path
  // registered twice for one method ends the process: it is a programming error.
  void Handle(std::string_view method, std::string_view path, NamedHandler handler);
  void GET(std::string_view path, NamedHandler handler) { Handle("GET", path, std::move(handler)); }
  void POST(std::string_view path, NamedHandler handler) {
    Handle("POST", path, std::move(handler));
  }

  RouteGroup Group(std::string_view prefix);

  // What the admin listener answers; it listens while Run serves, when its settings enable it.
  void Admin(AdminRoutes routes) { admin_routes_ = std::move(routes); }

  // Serves on the settings' listen address and port (8080 when none is given). Returns when
  // listening or serving fails, with the failure (also printed, in every mode), or with success
  // after an orderly shutdown on SIGTERM or SIGINT.
  Status Run();

 private:
  std::unique_ptr<Dispatcher> dispatcher_;
  std::optional<AdminRoutes> admin_routes_;
};

// Routes under a common path prefix; it adds no middleware.
class RouteGroup {
 public:
  RouteGroup(Engine& engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}

  void Handle(std::string_view method, std::string_view path, NamedHandler handler);
  void GET(std::string_view path, NamedHandler handler) { Handle("GET", path, std::move(handler)); }
  void POST(std::string_view path, NamedHandler handler) {
    Handle("POST", path, std::move(handler));
  }

 private:
  Engine& engine_;
  std::string prefix_;
};

}  // namespace api::http
