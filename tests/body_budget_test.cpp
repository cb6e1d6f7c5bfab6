// Request bodies being received share MAX_PENDING_BODY_BYTES: a body's memory grows as its bytes
// arrive, and one that finds no room is answered 503 like any busy answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/service.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBusy = R"({"message":"server busy, try again later"})";

class BodyBudgetTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service_ = std::make_unique<ApiProcess>(ServiceOptions({{"MAX_PENDING_BODY_BYTES", "200000"}}));
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }

  // The head of a POST declaring a body of `length` bytes, then `sent` bytes of it.
  static std::string Partial(size_t length, size_t sent, std::string_view extra_headers = "") {
    return "POST /condominio/cadastrar HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + std::string(extra_headers) + "\r\n" +
           std::string(sent, ' ');
  }

  std::unique_ptr<ApiProcess> service_;
};

// A stalled body that holds most of the room leaves none for another large one, which is
// answered 503 with its access line, cross-origin headers and request id; small requests are
// still served, and once the stalled body goes the room is there again.
TEST_F(BodyBudgetTest, ABodyWithoutRoomIsAnsweredBusy) {
  auto stalled = std::make_unique<HttpClient>(service_->port());
  ASSERT_TRUE(stalled->Send(Partial(1'000'000, 100'000)));
  std::this_thread::sleep_for(300ms);

  HttpClient refused(service_->port());
  ASSERT_TRUE(refused.Send(
      Partial(1'000'000, 150'000, "Origin: http://elsewhere.example\r\nX-Request-Id: big-1\r\n")));
  auto busy = refused.Read();
  ASSERT_TRUE(busy) << busy.error().text;
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, kBusy);
  EXPECT_EQ(busy->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(busy->Header("X-Request-Id"), "big-1");
  EXPECT_EQ(busy->Header("Connection"), "close");
  EXPECT_TRUE(service_->WaitStdout("| 503 |"));
  EXPECT_TRUE(service_->WaitStdout("POST     \"/condominio/cadastrar\""));

  auto small = Request(service_->port(), "POST", "/cliente/cadastrar", {}, "{}");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << "the first 16 KiB of a body always fit";

  stalled.reset();
  std::this_thread::sleep_for(300ms);
  const std::string body = R"({"nome":")" + std::string(120'000, 'a') + R"("})";
  auto again = Request(service_->port(), "POST", "/condominio/cadastrar", {}, body);
  ASSERT_TRUE(again);
  EXPECT_NE(again->status, 503) << again->body;
}

}  // namespace
}  // namespace testsupport
