// A server built from the engine with routes that misbehave on purpose, for the black-box
// tests of the engine (tests/http_test.cpp). Not part of the service.
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "cmd/api/options.h"
#include "config/config.h"
#include "internal/cors/cors.h"
#include "internal/http/busy.h"
#include "internal/http/engine.h"
#include "internal/loop/asio_loop.h"
#include "internal/loop/later.h"

namespace {

using api::Task;
using api::http::Context;

// Resumes the awaiting handler on its loop after `delay`, as a wait on the database would.
Task<void> Pause(std::chrono::milliseconds delay) {
  co_await api::loop::Later<bool>([delay](std::function<void(bool)> done) {
    auto timer = std::make_shared<boost::asio::steady_timer>(api::loop::Current()->io, delay);
    timer->async_wait([timer, done](const boost::system::error_code&) { done(true); });
  });
}

// GET /sleep?ms=N: answers "slept" after N milliseconds (1000 when not given), waiting on a
// timer of its loop as a database wait does.
Task<void> Sleep(Context& c) {
  int ms = 1000;
  const std::string_view query = c.RawQuery();
  if (query.starts_with("ms=")) std::from_chars(query.data() + 3, query.data() + query.size(), ms);
  co_await Pause(std::chrono::milliseconds(ms));
  c.Respond(200, "text/plain", "slept");
}

Task<void> Throw(Context&) {
  throw std::runtime_error("deliberate fault in the throw route");
  co_return;
}

Task<void> RespondThenThrow(Context& c) {
  c.Respond(201, "text/plain", "answered first");
  throw std::runtime_error("deliberate fault after answering");
  co_return;
}

Task<void> Echo(Context& c) {
  c.Respond(200, "application/octet-stream", std::string(c.Body()));
  co_return;
}

// Writes nothing: the engine sends the status with an empty body.
Task<void> Silent(Context& c) {
  c.SetHeader("x-silent", "yes");
  co_return;
}

// POST /header?<name>: answers the value of the request header <name>, empty when absent.
Task<void> HeaderValue(Context& c) {
  c.Respond(200, "text/plain", std::string(c.Header(c.RawQuery())));
  co_return;
}

// GET /big?<n>: answers n bytes, held against the room for unread answers as a list is.
Task<void> Big(Context& c) {
  size_t n = 0;
  const std::string_view query = c.RawQuery();
  std::from_chars(query.data(), query.data() + query.size(), n);
  if (!c.HoldAnswerRoom(n)) co_return api::http::RespondBusy(c);
  c.Respond(200, "application/octet-stream", std::string(n, 'x'));
  co_return;
}

Task<void> Item(Context& c) {
  c.Respond(200, "text/plain", "item " + std::string(c.Param("id")));
  co_return;
}

}  // namespace

int main() {
  api::config::UseLogFormatOfEnvironment();
  api::SetMode(api::config::ModeAtStart());
  api::http::Engine engine(api::options::EngineOptions(api::config::FromEnvironment()));
  engine.Use(api::cors::New(api::cors::Policy{
      .allow_credentials = true,
      .allow_methods = {"GET", "POST"},
      .allow_headers = {"Content-Type"},
      .expose_headers = {"Content-Length", "X-Request-Id", "ETag", "Link"},
  }));
  engine.GET("/sleep", API_HANDLER(Sleep));
  engine.GET("/throw", API_HANDLER(Throw));
  engine.GET("/respond-then-throw", API_HANDLER(RespondThenThrow));
  engine.POST("/echo", API_HANDLER(Echo));
  engine.GET("/silent", API_HANDLER(Silent));
  engine.POST("/header", API_HANDLER(HeaderValue));
  engine.GET("/big", API_HANDLER(Big));
  engine.Group("/items").GET("/:id", API_HANDLER(Item));
  (void)engine.Run();
  return 0;
}
