// Failed logins counted per CPF and per client address, through the running service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/service.h"

namespace testsupport {
namespace {

constexpr std::string_view kThrottled = R"({"message":"too many failed logins; try again later"})";

class LoginThrottleTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    admin_port_ = FreePort();
    service_ =
        std::make_unique<ApiProcess>(ServiceOptions({{"LOGIN_CPF_FAILURES", "3"},
                                                     {"LOGIN_ADDRESS_FAILURES", "5"},
                                                     {"ADMIN_PORT", std::to_string(admin_port_)}}));
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
    ASSERT_EQ(Call("POST", "/cliente/cadastrar", R"({"cpf":"111","senha":"s3nha"})").status, 200);
  }

  // A login from `address` (the loopback peer is a trusted proxy).
  Response Login(std::string_view cpf, std::string_view password, std::string_view address) {
    auto res =
        Request(service_->port(), "POST", "/Login", {{"X-Forwarded-For", std::string(address)}},
                std::string(R"({"cpf":")") + std::string(cpf) + R"(","password":")" +
                    std::string(password) + R"("})");
    EXPECT_TRUE(res) << res.error().text;
    return res ? *res : Response{};
  }

  // A sample's value in the admin listener's /metrics.
  double Metric(std::string_view name) {
    auto res = Request(admin_port_, "GET", "/metrics");
    if (!res) return -1;
    const std::string needle = "\n" + std::string(name) + " ";
    const size_t at = res->body.find(needle);
    if (at == std::string::npos) return -1;
    return std::stod(res->body.substr(at + needle.size()));
  }

  static void ExpectThrottled(const Response& res, int longest_wait) {
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, kThrottled);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    const int wait = std::stoi(res.Header("Retry-After").empty() ? "0" : res.Header("Retry-After"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, longest_wait);
  }

  int admin_port_ = 0;
  std::unique_ptr<ApiProcess> service_;
};

// One address that used up its failures is refused, without a password check, even with the
// right password; the same CPF from another address still logs in.
TEST_F(LoginThrottleTest, AnAddressPastItsLimitIsRefusedWhileOthersLogIn) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Login("9" + std::to_string(i), "x", "10.0.0.1").status, 500) << i;
  }
  const double checks = Metric("api_password_hashing_finished_total");
  ExpectThrottled(Login("98", "x", "10.0.0.1"), 60);
  ExpectThrottled(Login("111", "s3nha", "10.0.0.1"), 60);
  EXPECT_EQ(Metric("api_password_hashing_finished_total"), checks) << "no bcrypt for a 429";
  EXPECT_EQ(Metric("api_login_throttled_total"), 2);

  const Response other = Login("111", "s3nha", "10.0.0.2");
  EXPECT_EQ(other.status, 200) << other.body;
}

// A CPF that used up its failures is refused from every address, until the window ends;
// failures that were not wrong passwords (a body that does not bind) count nothing.
TEST_F(LoginThrottleTest, ACpfPastItsLimitIsRefusedFromEveryAddress) {
  for (int i = 0; i < 4; ++i) {
    auto res = Request(service_->port(), "POST", "/Login", {}, "[]");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  EXPECT_EQ(Login("111", "s3nha", "10.0.1.1").status, 200) << "a success clears the CPF";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Login("111", "wrong", "10.0.1." + std::to_string(i + 2)).status, 500) << i;
  }
  ExpectThrottled(Login("111", "s3nha", "10.0.2.1"), 900);
  EXPECT_EQ(Login("222", "x", "10.0.2.1").status, 500) << "other CPFs are not held up";
}

}  // namespace
}  // namespace testsupport
