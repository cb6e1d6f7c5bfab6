// The engine's rules for answering requests, as the server uses them: the settings, which chain
// answers a request (a route's, or the not-found chain) or which redirect, how a chain is run and
// an unwritten answer completed, and the access line. Engine (engine.h) builds one from the
// environment and the registered routes and hands it to the server; nothing here knows sockets
// or Boost. Read-only once serving has begun, so every thread may use it without a lock.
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

// Which chain answers a request; it decides how an answer the chain left unwritten is completed.
enum class ChainKind {
  kRoute,     // a route's chain, or one the engine built for an answer of its own
  kNotFound,  // the middleware alone, for a request no route matches
};

// Where one request goes: a redirect, or a chain to run.
struct Destination {
  std::optional<Redirect> redirect{};  // when set, no chain runs
  const Chain* chain = nullptr;
  ChainKind kind = ChainKind::kNotFound;
  PathParams params{};
  int preset_status = 200;
  std::string_view route{};  // the matched route's pattern; empty when none
};

class Dispatcher {
 public:
  explicit Dispatcher(Settings settings, bool color_output);

  const Settings& settings() const { return settings_; }

  void Use(Handler middleware);
  void AddRoute(std::string_view method, std::string_view path, Handler handler, std::string name);

  Destination DestinationOf(const Request& request) const;
  // The middleware, then the busy answer (503): for a request the engine has no room for.
  Destination BusyDestination(const Request& request) const;

  // Runs the chain, never letting a fault out, and completes an answer nothing wrote: the
  // not-found text for a kNotFound chain's 404, otherwise the status with an empty body.
  // RunChain runs it on this thread to its end (no member may wait on the event loop);
  // RunChainAsync may wait.
  void RunChain(RequestContext& context, ChainKind kind) const;
  Task<void> RunChainAsync(RequestContext& context, ChainKind kind) const;

  // Writes the access line when the request logger took note of the request.
  void LogAccess(RequestContext& context) const;

  // The engine's own refusal of a request before its route: `status` with {"message": text},
  // passed through the middleware (never as a preflight), so a request from another origin gets
  // the cross-origin headers every answer gets.
  Answer RefusalAnswer(const RefusedHead& head, int status, std::string_view text) const;

 private:
  // The path of the route that `request` matches ("/imovel/buscar/:id"); empty when none does.
  std::string_view RoutePattern(const Request& request) const;
  void Complete(RequestContext& context, ChainKind kind) const;

  Settings settings_;
  bool color_output_;
  Chain middleware_;
  Chain busy_chain_;  // middleware_, then the busy answer
  std::vector<Route> routes_;
  RouteTable table_;
};

// The answer that carries a trailing-slash redirect, and the request's id when it has one.
Answer RedirectAnswer(const Redirect& redirect, std::string_view request_id);

}  // namespace api::http
