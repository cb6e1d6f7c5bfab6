// A TCP proxy for tests that stands between database sessions and a PostgreSQL server and turns
// the network bad on demand: silence once a session is up, or every connection forgotten at once.
//
// Thread safety: every member may be called from any thread; SetMode and ForgetAll return once
// the proxy's own thread has applied them, so a connection made afterwards sees the change.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class FaultProxy {
 public:
  enum class Mode {
    // Pass bytes both ways.
    kForward,
    // Pass bytes both ways until the server's first ReadyForQuery has been passed on to the
    // client; from then on drop whatever the client sends and pass nothing more from the server.
    // The client's connection stays open: it sees silence. A session that switches to TLS is
    // passed through untouched, since its messages can no longer be followed.
    kSwallowAfterStartup,
  };

  // Listens on 127.0.0.1 at a free port and forwards each accepted connection to
  // target_host:target_port. When it cannot listen, Port() is 0 and the reason is on stderr.
  FaultProxy(std::string target_host, int target_port);
  ~FaultProxy();  // stops the proxy's thread and closes every socket
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const;

  // Mode for connections made from now on. One whose connect returned before the call keeps the
  // mode it was made under, even when the proxy had not picked it up yet.
  void SetMode(Mode m);

  // Forgets every connection open now, as a middlebox that lost its table does: their server side
  // is closed at once; the client side stays open and silent until the client next sends a byte,
  // and is then reset (the client gets ECONNRESET). Connections accepted later are forwarded
  // according to the mode.
  void ForgetAll();

  // Connections accepted so far.
  int Accepted() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
