/*
 * Runs a server binary as a child process and speaks HTTP/1.1 to it over loopback sockets. The
 * ApiProcess constructor settles port, environment and arguments, then forks; Running() reaps the
 * child and stores its exit status, which WaitReady, WaitExit and Stop build on. In HttpClient,
 * Request formats the bytes, Send writes them and Read parses one response out of buffer_, which
 * Fill tops up from the socket. Bytes past that response stay in buffer_ for the next Read. Timed
 * waits work against a steady-clock deadline fixed at the start.
 */
#include "tests/support/api_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/common/text.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// mkdtemp replaces the XXXXXX in place and creates the directory for this user alone; an empty
// string reports failure.
std::string MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "api-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// A file that does not exist reads as an empty string, so output can be asked for before the child
// has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<int> ParsePort(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must span the whole text: "80x" stops early and "65536" is out of range, so both
  // give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 65535)
    return std::nullopt;
  return value;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137, while a plain exit(3)
// gives 3.
int ExitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// ---- ApiProcess ----

ApiProcess::ApiProcess(ProcessOptions options) {
  scratch_ = MakeTempDir();
  workdir_ = options.workdir.empty() ? scratch_ + "/work" : options.workdir;
  fs::create_directories(workdir_);
  // The default env_file is an empty string, so a .env already in a caller's workdir is emptied
  // unless nullopt is given.
  if (options.env_file) std::ofstream(workdir_ + "/.env", std::ios::binary) << *options.env_file;

  const auto port_setting = std::find_if(options.env.begin(), options.env.end(),
                                         [](const auto& change) { return change.first == "PORT"; });
  // A port given in the options is only recorded, not put into PORT; the binary has to learn it
  // another way, as HAProxy does from its configuration.
  port_ = options.port;
  if (port_ == 0 && port_setting == options.env.end()) {
    port_ = FreePort();
    // Appending may invalidate port_setting, which is not used again on this path.
    options.env.emplace_back("PORT", std::to_string(port_));
  } else if (port_ == 0) {
    // PORT=9000 gives 9000; PORT=abc, or PORT present with no value, gives 8080.
    port_ = port_setting->second ? ParsePort(*port_setting->second).value_or(8080) : 8080;
  }

  // Everything the child needs is prepared before fork: after it only exec-safe calls.
  const std::vector<std::string> env = ChildEnvironment(options.env);
  // The pointers refer to the strings in `env`, which must stay alive and unchanged until execve.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv = {options.binary.data()};
  for (std::string& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out_path = scratch_ + "/stdout", err_path = scratch_ + "/stderr";
  const Account account = options.as_server_account ? ServerAccount() : Account{};
  // Read before the fork, because in the child getpid would return the child's own number.
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = options.stdout_fd >= 0
                        ? options.stdout_fd
                        : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a failed setup and 127 a failed exec, so the exit status tells them apart. _exit
    // skips the exit handlers and stdio buffers copied from the test process.
    if (in < 0 || out < 0 || err < 0 || ::chdir(workdir_.c_str()) != 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // The files are opened and the directory entered before this call, while the child still has
    // the test's own rights; the scratch directory is closed to other accounts.
    BecomeAndDieWithParent(account, SIGKILL, parent);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ApiProcess::~ApiProcess() {
  // The child has to be gone before its output files and working directory are removed.
  if (pid_ > 0) Stop();
  std::error_code ignored;
  // remove_all gets an error_code so that a failed cleanup does not throw out of the destructor. A
  // workdir supplied by the caller is left in place.
  if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
}

bool ApiProcess::Running() {
  // Once the child is reaped its pid may be reused by the kernel, so the stored status answers
  // from then on. A failed fork (pid -1) also reads as not running.
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = ExitStatusOf(status);
    return false;
  }
  return true;
}

bool ApiProcess::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Checked before each probe, so a child that dies at start ends the wait at once instead of
    // using up the timeout.
    if (!Running()) return false;
    if (PortAccepts(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<int> ApiProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    // The deadline is looked at only after Running(), so even a zero timeout notices a child that
    // has already ended.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exit_status_;
}

int ApiProcess::Stop(std::chrono::milliseconds grace) {
  if (Running()) {
    ::kill(pid_, SIGTERM);
    // A child that ignores SIGTERM is killed after `grace`, and the second WaitExit reaps it,
    // giving 137. One that had already ended gets no signal and its stored status is returned; -1
    // means there is none.
    if (!WaitExit(grace)) {
      ::kill(pid_, SIGKILL);
      WaitExit(10s);
    }
  }
  return exit_status_.value_or(-1);
}

// Stays empty when stdout_fd was set, since the child then writes to that descriptor instead.
std::string ApiProcess::Stdout() const { return ReadFile(scratch_ + "/stdout"); }
std::string ApiProcess::Stderr() const { return ReadFile(scratch_ + "/stderr"); }

namespace {

bool WaitFor(const std::function<std::string()>& output, std::string_view needle,
             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each round rereads the output from its start, so text written before the call counts too.
  while (output().find(needle) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

bool ApiProcess::WaitStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitFor([this] { return Stdout(); }, needle, timeout);
}

bool ApiProcess::WaitStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitFor([this] { return Stderr(); }, needle, timeout);
}

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is closed without listening, so the port can be bound again right away.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- Response ----

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // "Content-Type" and "content-type" are each not less than the other, so the header map treats
  // them as one key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

std::string Response::Header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// ---- HttpClient ----

HttpClient::HttpClient(int port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // -1 marks the client as unconnected: Send and Fill then fail without touching a socket.
    fd_ = -1;
    return;
  }
  // Without TCP_NODELAY a small second Send could be held back until the first is acknowledged.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpClient::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a connection closed by the peer into an error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

// Reads what arrives before the deadline into buffer_; fails on timeout, error or end of input.
api::Status HttpClient::Fill(Clock::time_point deadline) {
  if (fd_ < 0) return api::Fail("not connected");
  if (eof_) return api::Fail("the connection was closed");
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // Less than a millisecond left rounds down to 0 and counts as a timeout.
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
    return api::Fail("timed out waiting for the server");
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    // Set on read errors such as a reset as well as on a regular end, so later calls fail at once.
    eof_ = true;
    return api::Fail(n == 0 ? "the connection was closed"
                            : std::string("read failed: ") + std::strerror(errno));
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return api::Ok();
}

api::Result<Response> HttpClient::Read(bool head, std::chrono::milliseconds timeout) {
  // One deadline covers head and body together, so a slow trickle of bytes does not extend it.
  const auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (auto st = Fill(deadline); !st) return std::unexpected(st.error());
  }
  // end + 2 keeps the last header's own line break, so each line, once split at the newline, still
  // ends in a carriage return. The offsets below count on that.
  std::istringstream head_lines(buffer_.substr(0, end + 2));
  buffer_.erase(0, end + 4);

  Response res;
  std::string line;
  std::getline(head_lines, line);
  // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11. In "HTTP/1.1 200
  // OK" plus its carriage return, 16 in all, the reason starts at 13 and is 16 - 14 = 2 long.
  if (!line.starts_with("HTTP/1.") || line.size() < 12)
    return api::Fail("bad status line: " + line);
  res.status = std::atoi(line.substr(9, 3).c_str());
  res.reason = line.size() > 14 ? line.substr(13, line.size() - 14) : "";
  while (std::getline(head_lines, line) && line != "\r") {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return api::Fail("bad header line: " + line);
    std::string name = line.substr(0, colon);
    // Minus 2 leaves out the colon and the carriage return: "Host: x" with its return has length 8
    // and the colon at 4, so 2 characters, " x", go to Trim.
    std::string value(api::Trim(std::string_view(line).substr(colon + 1, line.size() - colon - 2)));
    res.header_lines.emplace_back(name, value);
    res.headers.emplace(std::move(name), std::move(value));
  }

  // These statuses carry no body in HTTP. After an interim 1xx the caller calls Read again for the
  // final response.
  if (head || res.status < 200 || res.status == 204 || res.status == 304) return res;
  if (res.Has("Content-Length")) {
    const size_t length = std::strtoull(res.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (auto st = Fill(deadline); !st) return std::unexpected(st.error());
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return res;
  }
  if (res.Header("Transfer-Encoding").find("chunked") != std::string::npos) {
    while (true) {
      size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (auto st = Fill(deadline); !st) return std::unexpected(st.error());
      }
      // The size is hexadecimal, and parsing stops at the first character that is not a digit,
      // such as the line break or a semicolon.
      const size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
      // The data and its closing line break must be complete. For a size line "5" followed by
      // "hello", line_end is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed. Fill only appends, so
      // line_end stays valid.
      while (buffer_.size() < line_end + 2 + size + 2) {
        if (auto st = Fill(deadline); !st) return std::unexpected(st.error());
      }
      res.body += buffer_.substr(line_end + 2, size);
      buffer_.erase(0, line_end + 2 + size + 2);
      if (size == 0) return res;
    }
  }
  // With neither header the end of the connection marks the end of the body, so reading goes on
  // until Fill fails.
  while (Fill(deadline)) {
  }
  res.body = std::move(buffer_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  buffer_.clear();
  return res;
}

api::Result<Response> HttpClient::Request(std::string_view method, std::string_view target,
                                          const Headers& headers, std::string_view body) {
  const auto given = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
      // Two names are equal when neither sorts before the other, so "host" given by the caller
      // also suppresses the default Host.
      return !CaseInsensitiveLess{}(h.first, name) && !CaseInsensitiveLess{}(name, h.first);
    });
  };
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!given("Host")) bytes += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  const bool sends_length =
      !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_length && !given("Content-Length"))
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n";
  bytes += body;
  if (!Send(bytes)) return api::Fail("cannot send the request");
  // An answer to HEAD may announce a Content-Length with no body behind it; without this flag Read
  // would wait for bytes that do not come.
  return Read(method == "HEAD");
}

bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  buffer_.clear();
  while (!eof_) {
    // A failed Fill with eof_ set means the connection ended, which is the success looked for;
    // without eof_ it was a timeout or an unconnected client.
    if (!Fill(deadline) && !eof_) return false;
    buffer_.clear();
  }
  return true;
}

bool HttpClient::HasPendingInput() {
  if (!buffer_.empty() || eof_) return true;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes poll return at once, and poll ignores a negative descriptor, so an
  // unconnected client reports nothing pending.
  return ::poll(&p, 1, 0) > 0;
}

void HttpClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close discard unsent data and send a reset instead of the
  // normal close.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  // Keeps the destructor from closing the same descriptor number again.
  fd_ = -1;
}

int ConnectWithSmallWindow(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the window is first advertised during the handshake.
  const int window = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

api::Result<Response> Request(int port, std::string_view method, std::string_view target,
                              const Headers& headers, std::string_view body) {
  HttpClient client(port);
  if (!client.connected()) return api::Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
  return client.Request(method, target, headers, body);
}

}  // namespace testsupport
