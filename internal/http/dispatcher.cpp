/*
 * Decides how a request is answered and carries it out. DestinationOf picks a route's chain, a
 * redirect or the bare middleware; RunChain and RunChainAsync run a chain over a RequestContext
 * and complete an answer left unwritten; LogAccess then reports the outcome. Use and AddRoute fill
 * the shared chains and tables beforehand. A Destination points into those containers, so neither
 * may be called while one is in use: growing routes_ would leave its pointers and views dangling.
 */
#include "internal/http/dispatcher.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "internal/console/console.h"
#include "internal/http/access_line.h"
#include "internal/http/busy.h"
#include "internal/http/client_address.h"
#include "internal/http/failure_line.h"
#include "internal/http/request_id.h"
#include "internal/metrics/metrics.h"

namespace api::http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Supplies both forms of the record, the finished text line and the bare message for JSON logs, so
// it need not ask which mode is on.
void OutsideRecovery(const std::string& message) {
  LogStderr({Level::kError, "[api] " + message + "\n", message});
}

}  // namespace

Dispatcher::Dispatcher(Settings settings, bool color_output)
    : settings_(std::move(settings)), color_output_(color_output) {
  // The busy chain has to end in an answer even when Use is never called.
  busy_chain_.push_back([](Context& c) { RespondBusy(c); });
}

void Dispatcher::Use(Handler middleware) {
  middleware_.push_back(std::move(middleware));
  // Rebuilt rather than appended to, because the busy answer must stay last: after Use(A) and
  // Use(B) the chain is A, B, busy answer.
  busy_chain_ = middleware_;
  busy_chain_.push_back([](Context& c) { RespondBusy(c); });
}

void Dispatcher::AddRoute(std::string_view method, std::string_view path, Handler handler,
                          std::string name) {
  // The table stores the index this route is about to get in routes_, so the push_back at the end
  // must follow each successful Add; reordering or removing routes would send requests to the
  // wrong chain.
  if (auto added = table_.Add(method, path, routes_.size()); !added) {
    const std::string message = "cannot register a route: " + added.error().text;
    LogStderr({Level::kFatal, "[api] " + message + "\n", message});
    // abort runs no destructors or exit handlers, so pending console output must be flushed before
    // it.
    FlushConsole(std::chrono::seconds(1));
    std::abort();
  }
  // The chain takes a copy of the middleware, so a later Use does not reach this route. With the
  // logger and the recovery alone in front, the debug line counts 3 handlers.
  Route route{std::string(method), std::string(path), std::move(name), middleware_};
  route.chain.push_back(std::move(handler));
  DebugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)", route.method, route.path,
                         route.handler_name, route.chain.size()));
  routes_.push_back(std::move(route));
}

Destination Dispatcher::DestinationOf(const Request& request) const {
  if (auto match = table_.Find(request.method, request.path)) {
    const Chain& chain = routes_[match->route].chain;
    return Destination{.chain = &chain,
                       .kind = ChainKind::kRoute,
                       .params = std::move(match->params),
                       .preset_status = 200,
                       .route = routes_[match->route].path};
  }
  // Tried only after the exact lookup has failed, so a registered path wins over a redirect.
  // CONNECT requests and the root path skip this and go to the not-found chain.
  if (request.method != "CONNECT" && request.path != "/" &&
      table_.TrailingSlashAlternative(request.method, request.path)) {
    const RedirectRequest redirect{request.method, request.path,
                                   request.Header("X-Forwarded-Prefix"), request.parts.has_query,
                                   request.parts.raw_query};
    // The redirect brings its own status, which RedirectAnswer copies; no chain runs that could
    // use a preset one.
    return Destination{.redirect = TrailingSlashRedirect(redirect), .preset_status = 0};
  }
  // The middleware still runs for an unmatched request. Complete recognises the preset 404 if
  // nobody wrote an answer or changed the status.
  return Destination{.chain = &middleware_, .kind = ChainKind::kNotFound, .preset_status = 404};
}

// The route is looked up only for its pattern; its handler does not run. kRoute keeps Complete
// from ever using the not-found text here.
Destination Dispatcher::BusyDestination(const Request& request) const {
  return Destination{.chain = &busy_chain_,
                     .kind = ChainKind::kRoute,
                     .preset_status = 503,
                     .route = RoutePattern(request)};
}

std::string_view Dispatcher::RoutePattern(const Request& request) const {
  const auto match = table_.Find(request.method, request.path);
  return match ? std::string_view(routes_[match->route].path) : std::string_view();
}

void Dispatcher::RunChain(RequestContext& context, ChainKind kind) const {
  RunChainAsync(context, kind).RunHere();
}

Task<void> Dispatcher::RunChainAsync(RequestContext& context, ChainKind kind) const {
  try {
    co_await context.RunAsync();
  } catch (const std::exception& e) {
    // Only a member in front of the panic recovery gets here.
    OutsideRecovery(std::string("fault outside the panic recovery: ") + e.what());
    context.RespondEmpty(500);
  } catch (...) {
    // A thrown value that is not a std::exception has no text to add.
    OutsideRecovery("fault outside the panic recovery");
    context.RespondEmpty(500);
  }
  Complete(context, kind);
}

// The not-found text needs both the kNotFound chain and an untouched 404: if a middleware sets 401
// and writes nothing, the answer is 401 with an empty body.
void Dispatcher::Complete(RequestContext& context, ChainKind kind) const {
  if (context.Written()) return;
  if (kind == ChainKind::kNotFound && context.StatusCode() == 404) {
    context.Respond(404, "text/plain", std::string(kNotFoundBody));
  } else {
    context.RespondEmpty(context.StatusCode());
  }
}

// Depends on the request logger having filled the access note: without it the request gets no
// metric, no access line and no failure line.
void Dispatcher::LogAccess(RequestContext& context) const {
  const AccessNote& note = context.access();
  if (!note.recorded) return;
  const Request& request = context.request();
  // The metric is keyed by the pattern, not the path, so requests for different ids under
  // "/imovel/buscar/:id" count as one route. The table is searched again only when the context
  // holds no route.
  const std::string_view route = context.route() ? *context.route() : RoutePattern(request);
  metrics::ObserveRequest(route, request.method, context.StatusCode(), note.latency);
  const std::string client = ClientAddress(request.peer, request.Header("X-Forwarded-For"),
                                           request.Header("X-Real-IP"), settings_.trusted_proxies);
  const AccessEntry entry{
      .end_time = note.end_time,
      .status = context.StatusCode(),
      .latency = note.latency,
      .client_address = client,
      .method = request.method,
      .path = request.path,
      .raw_query = request.parts.raw_query,
      .errors = &context.errors(),
      .colored = color_output_,
      .request_id = request.id,
      .request_id_in_text = settings_.access_log_request_id,
      .bytes_sent = note.bytes_sent,
      .subject = context.subject(),
  };
  LogAccessLine(entry);
  LogFailure(request, context.answer(), context.fault(), context.errors());
}

// Builds a small request from the parts known of the refused head and runs the middleware over it
// with the refusal as the last member. Request and chain are locals, which works because RunChain
// finishes before the answer is returned by value.
Answer Dispatcher::RefusalAnswer(const RefusedHead& head, int status, std::string_view text) const {
  Request request;
  // A refused OPTIONS request gets the refusal, not a preflight's 204.
  request.method = head.method.empty() || head.method == "OPTIONS" ? "GET" : head.method;
  request.target = head.target;
  if (!head.origin.empty()) request.headers.emplace_back("Origin", head.origin);
  if (!head.host.empty()) request.headers.emplace_back("Host", head.host);
  request.id = RequestIdFor(head.request_id);
  // A copy, since middleware_ is shared by all threads and must not gain this refusal.
  Chain chain = middleware_;
  chain.push_back([status, body = RefusalBody(text)](Context& c) {
    c.Respond(status, "application/json; charset=utf-8", body);
  });
  RequestContext context(request, chain, {}, status);
  // With kRoute, a 404 refusal that a middleware cuts short is completed with an empty body, not
  // the not-found text.
  RunChain(context, ChainKind::kRoute);
  return context.answer();
}

// Fills the answer by hand because no chain runs for a redirect, so no middleware could add the
// request id.
Answer RedirectAnswer(const Redirect& redirect, std::string_view request_id) {
  Answer answer;
  answer.status = redirect.status;
  answer.SetHeader("Location", redirect.location);
  if (!request_id.empty()) answer.SetHeader(kRequestIdHeader, request_id);
  if (!redirect.body.empty()) answer.SetHeader("Content-Type", "text/html; charset=utf-8");
  answer.body = redirect.body;
  answer.written = true;
  return answer;
}

}  // namespace api::http
