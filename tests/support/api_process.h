// Black-box test helpers: run the service (or another server binary) as a child process and
// talk HTTP/1.1 to it over plain TCP sockets, byte for byte.
//
//   testsupport::ApiProcess api({.env = {{"API_MODE", "release"}, {"DB_HOST", "127.0.0.1"}}});
//   ASSERT_TRUE(api.WaitReady()) << api.Stderr();
//   auto res = testsupport::Request(api.port(), "GET", "/cliente/listar");
//   ASSERT_TRUE(res) << res.error().text;
//   EXPECT_EQ(res->status, 200);
//   EXPECT_EQ(res->Header("content-type"), "application/json; charset=utf-8");
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"

namespace testsupport {

using namespace std::chrono_literals;

// ---- The process ----

struct ProcessOptions {
  std::string binary = ApiBinary();
  std::vector<std::string> args;  // after the binary's name
  // Written as ".env" into the working directory; std::nullopt writes no .env at all.
  std::optional<std::string> env_file = "";
  // The working directory; empty means a fresh temporary one, removed afterwards.
  std::string workdir;
  // The settings the process gets: nothing of the test's environment but kInheritedVariables.
  Env env;
  // Where the process is expected to listen. 0: when `env` does not mention PORT, a free
  // loopback port is picked and PORT is set to it; when `env` sets PORT to a number, that one;
  // otherwise 8080.
  int port = 0;
  // When set, the child's standard output (a pipe's write end, say) instead of the file that
  // Stdout() reads; the caller keeps and closes its own copy.
  int stdout_fd = -1;
  // Runs as ServerAccount() (a server that refuses root).
  bool as_server_account = false;
};

// Starts the process at construction; stops it (SIGTERM, then SIGKILL) at destruction, and the
// kernel kills it (SIGKILL) when the test process ends first, crashed or not. Standard output
// and standard error go to files that can be read at any time.
class ApiProcess {
 public:
  explicit ApiProcess(ProcessOptions options = {});
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  // True once the port accepts connections; false when the process ended first or time ran out.
  bool WaitReady(std::chrono::milliseconds timeout = 10s);
  // Waits for the process to end by itself: its exit code, or 128 + the signal that ended it;
  // std::nullopt when it is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; the exit status as WaitExit gives it.
  int Stop(std::chrono::milliseconds grace = 3s);
  bool Running();

  // Everything the process wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output holds `needle`.
  bool WaitStdout(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;
  // Waits until standard error holds `needle`.
  bool WaitStderr(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& workdir() const { return workdir_; }

 private:
  std::string scratch_;  // temporary directory for the captured output (and the workdir)
  std::string workdir_;
  int port_ = 0;
  int pid_ = -1;
  std::optional<int> exit_status_;
};

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// ---- The client ----

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  std::string reason;
  Headers header_lines;  // in the order received
  std::multimap<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;

  // The first value of a header (any letter case), empty when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const { return headers.contains(name); }
};

// One TCP connection to 127.0.0.1:port; keep-alive reuse is just more calls on it.
class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes exactly as given.
  bool Send(std::string_view bytes);
  // Reads one response (an interim 1xx counts as one). `head`: it answers a HEAD request, so
  // no body follows whatever the headers say. The body is read by Content-Length, by chunks,
  // or up to the end of the connection.
  api::Result<Response> Read(bool head = false, std::chrono::milliseconds timeout = 10s);
  // Sends a request with "Host: 127.0.0.1:port" (unless `headers` has Host) and
  // Content-Length (unless given; for a body, or an empty POST/PUT/PATCH), then reads the answer.
  api::Result<Response> Request(std::string_view method, std::string_view target,
                                const Headers& headers = {}, std::string_view body = "");
  // True when the server ends the connection within `timeout`; bytes it sends are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  // True when a byte (or the end) is ready to read right now, without consuming it.
  bool HasPendingInput();
  // Drops the connection with a TCP reset, as a client that vanished would.
  void Reset();

 private:
  api::Status Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int port_ = 0;
  std::string buffer_;
  bool eof_ = false;
};

// A TCP connection to 127.0.0.1:port (its descriptor, -1 when refused) with a small receive
// window, so that an answer it does not read stays with the server past the kernel's buffers.
int ConnectWithSmallWindow(int port);

// One request on a fresh connection.
api::Result<Response> Request(int port, std::string_view method, std::string_view target,
                              const Headers& headers = {}, std::string_view body = "");

}  // namespace testsupport
