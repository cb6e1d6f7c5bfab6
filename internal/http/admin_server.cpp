#include "internal/http/admin_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/http/lifecycle.h"

namespace api::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

constexpr auto kConnectionTime = std::chrono::seconds(10);
// Open connections; one more is closed at once. Each holds little but its socket.
constexpr size_t kMostConnections = 4096;
// /docs answers being written at once; one more is answered 503. The page is never copied, so
// what they hold is the kernel's send buffers.
constexpr size_t kMostPages = 64;
// A page goes out through a send buffer this small, so that a client that does not read holds
// little of it in the kernel and the loop never copies much of it in one go.
constexpr int kPageSendBuffer = 64 * 1024;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct Reply {
  unsigned status;
  std::string_view type;
  std::string body;
  std::string_view page{};  // sent in place of `body`: text that outlives the listener's loop
};

// Counts what the admin loop (one thread) holds open.
struct Load {
  size_t connections = 0;
  size_t pages = 0;
};

// Holds one of a count for as long as it lives.
class Slot {
 public:
  explicit Slot(size_t& count) : count_(&count) { ++*count_; }
  Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (count_ != nullptr) --*count_;
  }

 private:
  size_t* count_;
};

auto Into(ErrorCode& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Starts the readiness check and waits for its outcome, at most routes.ready_within; the admin
// loop goes on serving meanwhile.
net::awaitable<Status> AwaitReady(const AdminRoutes& routes) {
  const auto executor = co_await net::this_coro::executor;
  auto outcome = std::make_shared<std::optional<Status>>();
  auto timer = std::make_shared<net::steady_timer>(executor, routes.ready_within);
  routes.ready([executor, outcome, weak = std::weak_ptr(timer)](Status status) {
    net::post(executor, [outcome, weak, status = std::move(status)]() mutable {
      if (const auto waiting = weak.lock()) {
        outcome->emplace(std::move(status));
        waiting->cancel();
      }
    });
  });
  ErrorCode ec;
  co_await timer->async_wait(Into(ec));
  if (*outcome) co_return std::move(**outcome);
  co_return Fail(routes.ready_late);
}

net::awaitable<Reply> ReplyTo(const AdminRoutes& routes, Load& load, std::string_view method,
                              std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (method != "GET" && method != "HEAD") co_return Reply{404, kPlainText, "not found\n"};
  if (path == "/healthz") co_return Reply{200, kPlainText, "ok\n"};
  if (path == "/readyz") {
    if (ShutdownStarted()) co_return Reply{503, kPlainText, "not ready: shutting down\n"};
    if (Status ready = co_await AwaitReady(routes); !ready) {
      co_return Reply{503, kPlainText, "not ready: " + ready.error().text + "\n"};
    }
    co_return Reply{200, kPlainText, "ready\n"};
  }
  if (path == "/metrics") co_return Reply{200, kMetricsType, routes.metrics()};
  if (path == "/docs") {
    if (routes.docs.empty()) {
      co_return Reply{404, kPlainText, "not found: this build has no API reference page\n"};
    }
    if (load.pages >= kMostPages) {
      co_return Reply{503, kPlainText, "busy: too many /docs answers being sent; try again\n"};
    }
    co_return Reply{200, kHtml, {}, routes.docs};
  }
  co_return Reply{404, kPlainText, "not found\n"};
}

// One connection: one request and its answer, then it ends.
net::awaitable<void> Serve(tcp::socket socket, const AdminRoutes& routes, Load& load) {
  const Slot connection(load.connections);
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kConnectionTime);
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  ErrorCode ec;
  co_await bhttp::async_read(stream, buffer, request, Into(ec));
  if (ec) co_return;
  const Reply reply = co_await ReplyTo(routes, load, std::string_view(request.method_string()),
                                       std::string_view(request.target()));
  const std::optional<Slot> page =
      reply.page.empty() ? std::nullopt : std::optional<Slot>(std::in_place, load.pages);
  if (page) stream.socket().set_option(net::socket_base::send_buffer_size(kPageSendBuffer), ec);
  const std::string_view body = reply.page.empty() ? std::string_view(reply.body) : reply.page;
  bhttp::response<bhttp::span_body<const char>> response;
  response.version(11);
  response.result(reply.status);
  response.set(bhttp::field::content_type, reply.type);
  response.keep_alive(false);
  response.body() = boost::span<const char>(body.data(), body.size());
  response.prepare_payload();
  if (request.method() == bhttp::verb::head) response.body() = {};
  co_await bhttp::async_write(stream, response, Into(ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Each connection is served on its own, so a slow readiness check holds up no other probe.
// Past kMostConnections a new connection is closed at once, so that connections that send
// nothing cannot pile up.
net::awaitable<void> AcceptAll(tcp::acceptor& acceptor, const AdminRoutes& routes, Load& load) {
  while (acceptor.is_open()) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor.async_accept(Into(ec));
    if (ec) continue;
    if (load.connections >= kMostConnections) {
      socket.close(ec);
      continue;
    }
    net::co_spawn(acceptor.get_executor(), Serve(std::move(socket), routes, load), net::detached);
  }
}

// Whether the admin loop still takes work. A readiness outcome comes from the check's own thread,
// possibly after this listener has stopped and its loop is gone: it is handed over only while the
// gate is open, and closing waits for a handover in progress.
class Gate {
 public:
  template <class F>
  void IfOpen(F&& f) {
    std::lock_guard lock(mu_);
    if (open_) f();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  bool open_ = true;  // guarded by mu_
};

}  // namespace

struct AdminServer::State {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  AdminRoutes routes;
  Load load;  // used on the loop's thread only
  std::string url;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

AdminServer::AdminServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<AdminServer>> AdminServer::Start(const AdminSettings& settings,
                                                        AdminRoutes routes) {
  auto state = std::make_unique<State>();
  state->routes = std::move(routes);
  if (state->routes.ready) {
    state->routes.ready = [check = std::move(state->routes.ready),
                           gate = state->gate](std::function<void(Status)> done) {
      check([gate, done = std::move(done)](Status status) mutable {
        gate->IfOpen([&] { done(std::move(status)); });
      });
    };
  }
  ErrorCode ec;
  const tcp::endpoint endpoint(net::ip::make_address(settings.address, ec), settings.port);
  if (!ec) state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
    return Fail("cannot listen on " + settings.address + ":" + std::to_string(settings.port) +
                " (ADMIN_PORT): " + text);
  }
  const tcp::endpoint local = state->acceptor.local_endpoint(ec);
  const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                    : local.address().to_string();
  state->url = "http://" + host + ":" + std::to_string(local.port());
  net::co_spawn(state->io, AcceptAll(state->acceptor, state->routes, state->load), net::detached);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(state)));
}

AdminServer::~AdminServer() {
  state_->gate->Close();
  net::post(state_->io, [state = state_.get()] {
    ErrorCode ignored;
    state->acceptor.close(ignored);
    state->io.stop();
  });
  state_->thread.join();
}

std::string AdminServer::Url() const { return state_->url; }

}  // namespace api::http
