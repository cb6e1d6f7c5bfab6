// A server built from the engine with routes that misbehave on purpose, for the black-box
// tests of the engine (tests/http_test.cpp). Not part of the service.
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config.h"
#include "internal/cors/cors.h"
#include "internal/http/engine.h"

namespace {

using api::http::Context;

// GET /sleep?ms=N: answers "slept" after N milliseconds (1000 when not given).
void Sleep(Context& c) {
  int ms = 1000;
  const std::string_view query = c.RawQuery();
  if (query.starts_with("ms=")) std::from_chars(query.data() + 3, query.data() + query.size(), ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  c.Respond(200, "text/plain", "slept");
}

void Throw(Context&) { throw std::runtime_error("deliberate fault in the throw route"); }

void RespondThenThrow(Context& c) {
  c.Respond(201, "text/plain", "answered first");
  throw std::runtime_error("deliberate fault after answering");
}

void Echo(Context& c) { c.Respond(200, "application/octet-stream", std::string(c.Body())); }

// Writes nothing: the engine sends the status with an empty body.
void Silent(Context& c) { c.SetHeader("x-silent", "yes"); }

// POST /header?<name>: answers the value of the request header <name>, empty when absent.
void HeaderValue(Context& c) { c.Respond(200, "text/plain", std::string(c.Header(c.RawQuery()))); }

// GET /big?<n>: answers n bytes.
void Big(Context& c) {
  size_t n = 0;
  const std::string_view query = c.RawQuery();
  std::from_chars(query.data(), query.data() + query.size(), n);
  c.Respond(200, "application/octet-stream", std::string(n, 'x'));
}

void Item(Context& c) { c.Respond(200, "text/plain", "item " + std::string(c.Param("id"))); }

}  // namespace

int main() {
  api::SetMode(api::config::ModeAtStart());
  api::http::Engine engine(api::http::EngineSettings(api::config::FromEnvironment()));
  engine.Use(api::cors::New(api::cors::Policy{.allow_credentials = true,
                                              .allow_methods = {"GET", "POST"},
                                              .allow_headers = {"Content-Type"},
                                              .expose_headers = {"Content-Length"}}));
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
