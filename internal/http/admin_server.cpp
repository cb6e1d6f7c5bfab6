#include "internal/http/admin_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "internal/http/lifecycle.h"

namespace api::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

constexpr auto kConnectionTime = std::chrono::seconds(10);
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

struct Reply {
  unsigned status;
  std::string_view type;
  std::string body;
};

Reply Answer(const AdminRoutes& routes, std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (method != "GET" && method != "HEAD") return {404, kPlainText, "not found\n"};
  if (path == "/healthz") return {200, kPlainText, "ok\n"};
  if (path == "/readyz") {
    if (ShutdownStarted()) return {503, kPlainText, "not ready: shutting down\n"};
    if (Status ready = routes.ready(); !ready) {
      return {503, kPlainText, "not ready: " + ready.error().text + "\n"};
    }
    return {200, kPlainText, "ready\n"};
  }
  if (path == "/metrics") return {200, kMetricsType, routes.metrics()};
  return {404, kPlainText, "not found\n"};
}

// One request and its answer, then the connection ends.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const AdminRoutes& routes)
      : stream_(std::move(socket)), routes_(routes) {}

  void Start() {
    stream_.expires_after(kConnectionTime);
    bhttp::async_read(stream_, buffer_, request_,
                      [self = shared_from_this()](const ErrorCode& ec, size_t) {
                        if (!ec) self->Respond();
                      });
  }

 private:
  void Respond() {
    const Reply reply = Answer(routes_, std::string_view(request_.method_string()),
                               std::string_view(request_.target()));
    response_.version(11);
    response_.result(reply.status);
    response_.set(bhttp::field::content_type, reply.type);
    response_.keep_alive(false);
    response_.body() = reply.body;
    response_.prepare_payload();
    if (request_.method() == bhttp::verb::head) response_.body().clear();
    bhttp::async_write(stream_, response_,
                       [self = shared_from_this()](const ErrorCode&, size_t) {
                         ErrorCode ignored;
                         self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                       });
  }

  beast::tcp_stream stream_;
  const AdminRoutes& routes_;
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
};

}  // namespace

struct AdminServer::State {
  AdminRoutes routes;
  std::string url;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (!ec) std::make_shared<Connection>(std::move(socket), routes)->Start();
      Accept();
    });
  }
};

AdminServer::AdminServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<AdminServer>> AdminServer::Start(const AdminSettings& settings,
                                                        AdminRoutes routes) {
  auto state = std::make_unique<State>();
  state->routes = std::move(routes);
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
  state->Accept();
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(state)));
}

AdminServer::~AdminServer() {
  net::post(state_->io, [state = state_.get()] {
    ErrorCode ignored;
    state->acceptor.close(ignored);
    state->io.stop();
  });
  state_->thread.join();
}

std::string AdminServer::Url() const { return state_->url; }

}  // namespace api::http
