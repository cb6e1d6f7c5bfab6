// Listening and accepting: the listening socket, connections spread over the event loops, and
// the pause at MAX_CONNECTIONS. Listen runs before the I/O threads start; the rest on the
// server's control strand.
#include <string>

#include "internal/http/server_internal.h"
#include "internal/http/session.h"

namespace api::http::serving {
namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

}  // namespace

Status Server::Open(const tcp::endpoint& endpoint, ErrorCode& ec) {
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ignored;
    acceptor_.close(ignored);
    return Fail(SystemText(ec));
  }
  return Ok();
}

Status Server::Listen(std::string_view address, uint16_t port) {
  ErrorCode ec;
  Status opened = Ok();
  if (const std::string& only = dispatcher_.settings().listen_address; !only.empty()) {
    opened = Open(tcp::endpoint(net::ip::make_address(only, ec), port), ec);
  } else {
    // Both IPv6 and IPv4 on one socket; machines without IPv6 get IPv4 only.
    opened = Open(tcp::endpoint(net::ip::address_v6::any(), port), ec);
    if (!opened && ec != net::error::address_in_use)
      opened = Open(tcp::endpoint(net::ip::address_v4::any(), port), ec);
  }
  if (!opened) return Fail("cannot listen on " + std::string(address) + ": " + opened.error().text);
  Accept();
  return Ok();
}

// Connections are spread over the loops in turn.
void Server::Accept() {
  net::io_context& target = loops_[next_loop_++ % loops_.size()]->io;
  acceptor_.async_accept(
      target, [this](const ErrorCode& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

// Running out of descriptors must not end serving: wait a moment and accept again.
void Server::OnAccept(const ErrorCode& ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](const ErrorCode& wait_error) {
      if (!wait_error && !stopping_) Accept();
    });
    return;
  }
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), *this)->Start();
  {
    std::lock_guard lock(sessions_mu_);
    if (sessions_.size() >= dispatcher_.settings().max_connections) {
      accept_paused_ = true;
      return;
    }
  }
  Accept();
}

void Server::ResumeAccepting() {
  {
    std::lock_guard lock(sessions_mu_);
    if (!accept_paused_ || stopping_ || sessions_.size() >= dispatcher_.settings().max_connections)
      return;
    accept_paused_ = false;
  }
  Accept();
}

}  // namespace api::http::serving
