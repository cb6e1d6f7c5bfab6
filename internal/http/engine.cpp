/*
 * Sets the service up and runs it. The constructor creates the Dispatcher and puts the logger and
 * the recovery into it, Use and Handle pass middleware and routes on to it, and Run starts the
 * admin listener, works out the address and stays in Serve until serving ends. Order matters: a
 * route gets only the middleware added before it, so Use has to come ahead of the routes that need
 * it.
 */
#include "internal/http/engine.h"

#include <charconv>

#include "internal/console/console.h"
#include "internal/http/access_line.h"
#include "internal/http/dispatcher.h"
#include "internal/http/middleware.h"
#include "internal/http/server.h"
#include "internal/http/url_path.h"

namespace api::http {
namespace {

constexpr std::string_view kChainWarning =
    "The engine starts with two members already in its chain: the request logger and the "
    "panic recovery.\n\n";

constexpr std::string_view kModeWarning =
    "Debug mode: start-up details and redirects are printed here. Use release mode in "
    "production:\n"
    " - in a shell:        export API_MODE=release\n"
    " - for a service:     set API_MODE=release in its environment\n"
    " - the mode is read when the process starts; a .env file cannot set it\n\n";

void PrintProxyTrust(const TrustedProxies& trusted) {
  if (trusted.TrustsAll()) {
    DebugWarning(
        "Every peer is trusted as a proxy (TRUSTED_PROXIES=*): any client can choose the "
        "address the access line shows. This is not safe.\n"
        "See TRUSTED_PROXIES under \"Configuration\" in the README to name the proxies in front "
        "of this service.");
    return;
  }
  DebugPrint("Forwarding headers are believed only from the trusted proxies: " +
             trusted.Describe() + " (TRUSTED_PROXIES)");
}

// ":" + PORT, or ":8080" when PORT is unset or empty.
std::string ListenAddress(const std::string& port) {
  if (port.empty()) {
    DebugPrint("Environment variable PORT is undefined. Using port :8080 by default");
    return ":8080";
  }
  DebugPrint("Environment variable PORT=\"" + port + "\"");
  // The text is not checked here; PortOf rejects a bad one before Serve is called.
  return ":" + port;
}

// How a listen address is written in front of ":port": IPv6 in brackets; empty for all interfaces.
std::string HostPart(const std::string& listen_address) {
  // The port is not yet appended, so a colon means IPv6: "::1" becomes "[::1]", and with the port
  // "[::1]:8080".
  if (listen_address.find(':') != std::string::npos) return "[" + listen_address + "]";
  return listen_address;
}

// Expects the leading colon that ListenAddress puts there and drops it unchecked. The number must
// use up all the text: "80a" stops early, "70000" is out of range and a lone ":" has no digits, so
// each fails, while "0" passes.
Result<uint16_t> PortOf(std::string_view address) {
  const std::string_view digits = address.substr(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      value > 65535) {
    return Fail("cannot listen on " + std::string(address) + ": \"" + std::string(digits) +
                "\" is not a port number (0 to 65535)");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Engine::Engine(Settings settings)
    : dispatcher_(std::make_unique<Dispatcher>(std::move(settings), ColorOutput())) {
  DebugWarning(kChainWarning);
  DebugWarning(kModeWarning);
  // The logger goes in before the recovery, and the recovery before everything added later,
  // because it catches only faults of the members behind it.
  dispatcher_->Use(RequestLogger);
  dispatcher_->Use(Recovery);
}

// Defined here because the header only declares Dispatcher, and unique_ptr needs the complete type
// to delete it.
Engine::~Engine() = default;

void Engine::Use(Handler middleware) { dispatcher_->Use(std::move(middleware)); }

void Engine::Handle(std::string_view method, std::string_view path, NamedHandler handler) {
  dispatcher_->AddRoute(method, path, std::move(handler.run), std::move(handler.name));
}

// The group keeps a reference to this engine, so it must not outlive it.
RouteGroup Engine::Group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }

namespace {

// The admin listener when ADMIN_PORT asks for one (nullptr otherwise), or why it cannot listen.
Result<std::unique_ptr<AdminServer>> StartAdmin(const AdminSettings& settings,
                                                const std::optional<AdminRoutes>& routes) {
  // Having no listener is a success that holds nullptr, so Run must test the Result and not the
  // pointer inside it.
  if (!settings.enabled || !routes) return nullptr;
  auto admin = AdminServer::Start(settings, *routes);
  if (admin) DebugPrint("Admin listener on " + (*admin)->Url() + ": /healthz, /readyz, /metrics");
  return admin;
}

}  // namespace

Status Engine::Run() {
  PrintProxyTrust(dispatcher_->settings().trusted_proxies);
  // Held in a local so that the listener lives as long as Serve runs and is destroyed when Run
  // returns.
  auto admin = StartAdmin(dispatcher_->settings().admin, admin_routes_);
  if (!admin) {
    PrintError(admin.error().text);
    return std::unexpected(admin.error());
  }
  const std::string port_part = ListenAddress(dispatcher_->settings().port);
  const std::string address = HostPart(dispatcher_->settings().listen_address) + port_part;
  DebugPrint("Listening and serving HTTP on " + address);
  // With a bad port Serve is not called; its error lands in `served` like any serving failure, so
  // both are printed at one place and returned.
  const Result<uint16_t> port = PortOf(port_part);
  Status served =
      port ? Serve(*dispatcher_, address, *port) : Status(std::unexpected(port.error()));
  if (!served) PrintError(served.error().text);
  return served;
}

void RouteGroup::Handle(std::string_view method, std::string_view path, NamedHandler handler) {
  engine_.Handle(method, JoinPaths(prefix_, path), std::move(handler));
}

}  // namespace api::http
