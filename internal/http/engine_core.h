// What the server needs of the engine: the settings, how a request is answered (route, redirect
// or not-found chain), how an unwritten answer is completed, and the access line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/http/chain.h"
#include "internal/http/redirect.h"
#include "internal/http/refusal.h"
#include "internal/http/request_context.h"
#include "internal/http/route_table.h"
#include "internal/http/settings.h"

namespace api::http {

struct Route {
  std::string method;
  std::string path;
  std::string handler_name;
  Chain chain;  // the middleware at registration time, then the handler
};

// How one request is answered.
struct Plan {
  std::optional<Redirect> redirect;  // when set, no chain runs
  const Chain* chain = nullptr;
  bool routed = false;    // a route's chain rather than the not-found chain
  bool blocking = false;  // the route's handler is a plain function that may block
  PathParams params;
  int preset_status = 200;
};

class EngineCore {
 public:
  explicit EngineCore(Settings settings, bool color_output);

  const Settings& settings() const { return settings_; }

  void Use(Handler middleware);
  void AddRoute(std::string_view method, std::string_view path, Handler handler, std::string name);

  Plan PlanFor(const Request& request) const;

  // Runs the chain, never letting a fault out, and completes an answer nothing wrote: the
  // not-found text for an unrouted 404, otherwise the status with an empty body. RunChain runs
  // it on this thread to its end (no member may wait on the event loop); RunChainAsync may wait.
  void RunChain(RequestContext& context, bool routed) const;
  Task<void> RunChainAsync(RequestContext& context, bool routed) const;

  // Whether some route's handler is a plain function that may block.
  bool AnyBlockingRoute() const;

  // Writes the access line when the request logger took note of the request.
  void LogAccess(RequestContext& context) const;

  // The engine's own refusal of a request before its route: `status` with {"message": text},
  // passed through the middleware (never as a preflight), so a request from another origin gets
  // the cross-origin headers every answer gets.
  Answer RefusalAnswer(const RefusedHead& head, int status, std::string_view text) const;

 private:
  // The path of the route that `request` matches ("/imovel/buscar/:id"); empty when none does.
  std::string_view RoutePattern(const Request& request) const;
  void Complete(RequestContext& context, bool routed) const;

  Settings settings_;
  bool color_output_;
  Chain middleware_;
  std::vector<Route> routes_;
  RouteTable table_;
};

// The answer that carries a trailing-slash redirect.
Answer RedirectAnswer(const Redirect& redirect);

}  // namespace api::http
