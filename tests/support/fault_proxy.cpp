#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

constexpr size_t kChunk = 16 * 1024;
// A side is not read while this much of what it sent still waits for the other side.
constexpr size_t kMaxPending = 256 * 1024;
constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssEncRequest = 80877104;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

uint32_t BigEndian32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes what the socket takes of `pending`; false when the peer is gone.
bool Flush(int fd, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) return Transient(errno);
    pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Follows a session's start-up far enough to find where the server's first ReadyForQuery ends,
// across arbitrary read boundaries. Before its start-up packet a client may ask for encryption;
// the server answers each such request with one byte outside the message framing, and after any
// answer but 'N' the rest is encrypted, so the tracker gives up.
class StartupTracker {
 public:
  static constexpr size_t kNotFound = std::string_view::npos;

  // The client's untyped start-up packets: encryption requests, then the start-up packet itself.
  void FromClient(std::string_view bytes);
  // The offset in `bytes` just past the end of the first ReadyForQuery, when it ends there.
  size_t FromServer(std::string_view bytes);

 private:
  bool ServerByte(char b);  // true when `b` ends the first ReadyForQuery

  std::string client_head_;  // length and code of the client's current packet, as far as read
  bool client_started_ = false;
  int answers_due_ = 0;  // one-byte answers the server owes
  std::string header_;   // type and length of the server's current message, as far as read
  size_t body_left_ = 0;
  bool in_ready_ = false;
  bool done_ = false;  // found, or gave up
};

void StartupTracker::FromClient(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && !client_started_; ++i) {
    client_head_.push_back(bytes[i]);
    if (client_head_.size() < 8) continue;
    const uint32_t length = BigEndian32(client_head_.data());
    const uint32_t code = BigEndian32(client_head_.data() + 4);
    client_head_.clear();
    if (length == 8 && (code == kSslRequest || code == kGssEncRequest)) {
      ++answers_due_;
      continue;
    }
    client_started_ = true;
    // A cancel request gets no answer, and other protocol versions are not followed.
    if (code >> 16 != 3) done_ = true;
  }
}

size_t StartupTracker::FromServer(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && !done_; ++i) {
    if (ServerByte(bytes[i])) return i + 1;
  }
  return kNotFound;
}

bool StartupTracker::ServerByte(char b) {
  if (answers_due_ > 0) {
    --answers_due_;
    done_ = b != 'N';
    return false;
  }
  if (body_left_ > 0) {
    done_ = --body_left_ == 0 && in_ready_;
    return done_;
  }
  header_.push_back(b);
  if (header_.size() < 5) return false;
  const uint32_t length = BigEndian32(header_.data() + 1);
  in_ready_ = header_[0] == 'Z' && length == 5;
  header_.clear();
  if (length < 4) {
    done_ = true;  // not a stream this tracker can follow
    return false;
  }
  body_left_ = length - 4;
  return false;
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::vector<Address> Resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    std::cerr << "fault proxy: cannot resolve " << host << ": " << gai_strerror(rc) << "\n";
    return {};
  }
  std::vector<Address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    Address address;
    std::memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
    address.len = a->ai_addrlen;
    out.push_back(address);
  }
  freeaddrinfo(list);
  return out;
}

// A non-blocking listener on 127.0.0.1 at a free port, which goes to `port`.
Fd Listen(int& port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* raw = reinterpret_cast<sockaddr*>(&addr);
  if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd.get(), raw, sizeof addr) != 0 || listen(fd.get(), SOMAXCONN) != 0 ||
      getsockname(fd.get(), raw, &len) != 0) {
    std::cerr << "fault proxy: cannot listen: " << std::strerror(errno) << "\n";
    return Fd();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

struct Conn {
  Fd client;
  Fd server;
  FaultProxy::Mode mode = FaultProxy::Mode::kForward;
  StartupTracker tracker;
  std::string to_server;
  std::string to_client;
  size_t next_address = 0;
  bool connecting = false;
  bool client_eof = false;
  bool server_eof = false;
  bool server_shut = false;  // our writing side towards the server, after the client's EOF
  bool client_shut = false;  // and towards the client, after the server's EOF
  bool swallowing = false;
  bool forgotten = false;
  bool dead = false;
};

short ClientEvents(const Conn& c) {
  if (c.forgotten) return POLLIN;
  int events = c.to_client.empty() ? 0 : POLLOUT;
  if (c.swallowing || (!c.client_eof && c.to_server.size() < kMaxPending)) events |= POLLIN;
  return static_cast<short>(events);
}

short ServerEvents(const Conn& c) {
  if (!c.server) return 0;
  if (c.connecting) return POLLOUT;
  int events = c.to_server.empty() ? 0 : POLLOUT;
  if (c.swallowing || (!c.server_eof && c.to_client.size() < kMaxPending)) events |= POLLIN;
  return static_cast<short>(events);
}

// Passes an end of stream on once everything before it has been delivered; a connection whose
// two directions have both ended is done.
void Settle(Conn& c) {
  if (c.dead || c.forgotten || c.swallowing) return;
  if (c.client_eof && c.to_server.empty() && !c.connecting && !c.server_shut) {
    shutdown(c.server.get(), SHUT_WR);
    c.server_shut = true;
  }
  if (c.server_eof && c.to_client.empty() && !c.client_shut) {
    shutdown(c.client.get(), SHUT_WR);
    c.client_shut = true;
  }
  c.dead = c.server_shut && c.client_shut;
}

// The server went away while the client still needed it. A swallowing connection keeps its
// silence towards the client.
void ServerGone(Conn& c) {
  if (!c.swallowing) {
    c.dead = true;
    return;
  }
  c.server.Reset();
  c.to_server.clear();
}

void Forget(Conn& c) {
  c.forgotten = true;
  c.server.Reset();
  c.to_server.clear();
  c.to_client.clear();
}

void ResetClient(Conn& c) {
  const linger reset{1, 0};
  setsockopt(c.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.client.Reset();
  c.dead = true;
}

void ReadClient(Conn& c) {
  char buf[kChunk];
  const ssize_t n = recv(c.client.get(), buf, sizeof buf, 0);
  if (n < 0 && Transient(errno)) return;
  if (n < 0 || (n == 0 && (c.swallowing || !c.server))) {
    c.dead = true;
    return;
  }
  if (n == 0) {
    c.client_eof = true;
    return;
  }
  if (c.swallowing) return;
  const std::string_view bytes(buf, static_cast<size_t>(n));
  if (c.mode == FaultProxy::Mode::kSwallowAfterStartup) c.tracker.FromClient(bytes);
  c.to_server.append(bytes);
}

void ReadServer(Conn& c) {
  char buf[kChunk];
  const ssize_t n = recv(c.server.get(), buf, sizeof buf, 0);
  if (n < 0 && Transient(errno)) return;
  if (n < 0 || (n == 0 && c.swallowing)) return ServerGone(c);
  if (n == 0) {
    c.server_eof = true;
    return;
  }
  if (c.swallowing) return;
  std::string_view bytes(buf, static_cast<size_t>(n));
  if (c.mode == FaultProxy::Mode::kSwallowAfterStartup) {
    const size_t end = c.tracker.FromServer(bytes);
    if (end != StartupTracker::kNotFound) {
      bytes = bytes.substr(0, end);
      c.swallowing = true;
    }
  }
  c.to_client.append(bytes);
}

void OnClient(Conn& c, short revents) {
  if (c.forgotten) return ResetClient(c);
  if ((revents & POLLOUT) && !Flush(c.client.get(), c.to_client)) {
    c.dead = true;
    return;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) ReadClient(c);
}

}  // namespace

class FaultProxy::Impl {
 public:
  Impl(const std::string& host, int port);
  ~Impl();

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Hands a change to the proxy's thread and waits until it has been applied.
  void Request(std::optional<Mode> mode, bool forget);

 private:
  struct Watch {
    Conn* conn;
    bool client;
  };

  void Run();
  bool PollOnce();
  void Wake();
  void ApplyRequests();
  void AcceptPending();
  void Connect(Conn& c);
  void OnServer(Conn& c, short revents);

  std::vector<Address> target_;
  Fd listener_;
  Fd wake_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  Mode mode_ = Mode::kForward;                // the proxy's thread only
  std::vector<std::unique_ptr<Conn>> conns_;  // the proxy's thread only

  std::mutex mu_;
  std::condition_variable applied_cv_;
  std::optional<Mode> next_mode_;  // guarded by mu_
  bool forget_ = false;            // guarded by mu_
  uint64_t requested_ = 0;         // guarded by mu_
  uint64_t applied_ = 0;           // guarded by mu_
  bool exited_ = false;            // guarded by mu_

  std::thread thread_;
};

FaultProxy::Impl::Impl(const std::string& host, int port)
    : target_(Resolve(host, port)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  listener_ = Listen(port_);
  if (!listener_ || !wake_) {
    port_ = 0;
    exited_ = true;
    return;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    std::cerr << "fault proxy: cannot start its thread: " << e.what() << "\n";
    listener_.Reset();
    port_ = 0;
    exited_ = true;
  }
}

FaultProxy::Impl::~Impl() {
  stopping_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
}

void FaultProxy::Impl::Request(std::optional<Mode> mode, bool forget) {
  std::unique_lock lock(mu_);
  if (mode) next_mode_ = mode;
  forget_ = forget_ || forget;
  const uint64_t ticket = ++requested_;
  Wake();
  applied_cv_.wait(lock, [&] { return applied_ >= ticket || exited_; });
}

void FaultProxy::Impl::Wake() {
  if (wake_) eventfd_write(wake_.get(), 1);
}

void FaultProxy::Impl::Run() {
  while (!stopping_.load() && PollOnce()) {
    std::erase_if(conns_, [](const auto& c) { return c->dead; });
  }
  std::lock_guard lock(mu_);
  exited_ = true;
  applied_cv_.notify_all();
}

bool FaultProxy::Impl::PollOnce() {
  std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  std::vector<Watch> watches;
  const auto watch = [&](Conn& c, int fd, short events, bool client) {
    if (fd < 0 || events == 0) return;  // a socket nobody waits on must not report hang-ups
    fds.push_back({fd, events, 0});
    watches.push_back({&c, client});
  };
  for (const auto& c : conns_) {
    watch(*c, c->client.get(), ClientEvents(*c), true);
    watch(*c, c->server.get(), ServerEvents(*c), false);
  }
  if (poll(fds.data(), fds.size(), -1) < 0) {
    if (errno == EINTR) return true;
    std::cerr << "fault proxy: poll: " << std::strerror(errno) << "\n";
    return false;
  }
  for (size_t i = 2; i < fds.size(); ++i) {
    const Watch& w = watches[i - 2];
    if (fds[i].revents == 0 || w.conn->dead) continue;
    w.client ? OnClient(*w.conn, fds[i].revents) : OnServer(*w.conn, fds[i].revents);
  }
  for (const auto& c : conns_) Settle(*c);
  if (fds[1].revents != 0) ApplyRequests();
  if (fds[0].revents != 0) AcceptPending();
  return true;
}

void FaultProxy::Impl::ApplyRequests() {
  eventfd_t ignored = 0;
  eventfd_read(wake_.get(), &ignored);
  AcceptPending();  // connections already made keep the mode they were made under
  std::lock_guard lock(mu_);
  if (next_mode_) mode_ = *std::exchange(next_mode_, std::nullopt);
  if (std::exchange(forget_, false)) {
    for (const auto& c : conns_) Forget(*c);
  }
  applied_ = requested_;
  applied_cv_.notify_all();
}

void FaultProxy::Impl::AcceptPending() {
  for (;;) {
    Fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd && (errno == ECONNABORTED || errno == EINTR)) continue;
    if (!fd) return;
    NoDelay(fd.get());
    auto c = std::make_unique<Conn>();
    c->client = std::move(fd);
    c->mode = mode_;
    accepted_.fetch_add(1);
    Connect(*c);
    conns_.push_back(std::move(c));
  }
}

// Starts connecting to the target's next address; a connection with none left is done.
void FaultProxy::Impl::Connect(Conn& c) {
  c.server.Reset();
  while (c.next_address < target_.size()) {
    const Address& a = target_[c.next_address++];
    Fd fd(socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 ||
        errno == EINPROGRESS) {
      c.server = std::move(fd);
      c.connecting = true;
      return;
    }
  }
  c.dead = true;
}

void FaultProxy::Impl::OnServer(Conn& c, short revents) {
  if (c.connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c.server.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Connect(c);
    c.connecting = false;
    NoDelay(c.server.get());
    return;
  }
  if ((revents & POLLOUT) && !Flush(c.server.get(), c.to_server)) return ServerGone(c);
  if (revents & (POLLIN | POLLHUP | POLLERR)) ReadServer(c);
}

FaultProxy::FaultProxy(std::string target_host, int target_port)
    : impl_(std::make_unique<Impl>(target_host, target_port)) {}

FaultProxy::~FaultProxy() = default;

int FaultProxy::Port() const { return impl_->port(); }

void FaultProxy::SetMode(Mode m) { impl_->Request(m, false); }

void FaultProxy::ForgetAll() { impl_->Request(std::nullopt, true); }

int FaultProxy::Accepted() const { return impl_->accepted(); }

}  // namespace testsupport
