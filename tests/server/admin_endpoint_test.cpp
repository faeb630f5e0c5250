/*
 * Tests the admin endpoint in stages, from parsing its address to closing it under load. Address
 * parsing and readiness are checked as plain values. The page test calls Handle directly, so it
 * needs neither Listen nor Start. Only the last test opens sockets, on loopback, with two loop
 * threads serving them.
 */
#include <gtest/gtest.h>

#include "server/admin.h"
#include "server/ws_harness.h"

namespace kiv::server {
namespace {

TEST(AdminAddress, ParsesNumericHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* want;  // endpoint as address:port, or empty when refused
  };
  // The wanted text joins address and port with a plain colon, so the bracketed [::1]:9100 comes
  // back as ::1:9100. An empty host means 0.0.0.0.
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"[::1]:9100", "::1:9100"},
      {":9100", "0.0.0.0:9100"},
      {"127.0.0.1", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:8000", ""},
      {"127.0.0.1:91x", ""},
      {"localhost:9100", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseAdminAddress(c.text);
    if (*c.want == 0) {
      EXPECT_FALSE(r.Ok()) << c.text;
      // A refusal must name the setting, so that the error tells the operator what to correct.
      EXPECT_NE(r.err.Text().find("KIV_ADMIN_ADDR"), std::string::npos) << r.err.Text();
      continue;
    }
    ASSERT_TRUE(r.Ok()) << c.text << ": " << r.err.Text();
    EXPECT_EQ(r.value.address().to_string() + ":" + std::to_string(r.value.port()), c.want);
  }
}

TEST(AdminReadiness, NamesWhatIsMissing) {
  // The flags are listener, redis, subscription and local mode, in that order. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Readiness{true, true, true}).Json(), R"({"ready":true})");
  EXPECT_EQ((Readiness{true, false, false}).Json(), R"({"ready":false,"missing":["redis","subscription"]})");
  EXPECT_EQ((Readiness{false, true, true}).Json(), R"({"ready":false,"missing":["listener"]})");
  // Local mode answers without Redis.
  EXPECT_TRUE((Readiness{true, false, false, true}).Ready());
  EXPECT_EQ((Readiness{true, false, false, true}).Json(), R"({"ready":true})");
  // Local mode excuses Redis and the subscription, but not a missing listener.
  EXPECT_FALSE((Readiness{false, false, false, true}).Ready());
}

TEST(AdminEndpoint, AnswersItsThreePagesAndRefusesTheRest) {
  Service service;
  AdminServer admin(service, "1.2.3");
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // No listener and no Redis in this service: not ready, but alive.
  const Case cases[] = {
      {"GET", "/healthz", 200}, {"HEAD", "/healthz", 200},    {"GET", "/readyz", 503},
      {"GET", "/metrics", 200}, {"GET", "/metrics?x=1", 200}, {"POST", "/metrics", 405},
      {"GET", "/", 404},        {"GET", "/metricsx", 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admin.Handle(c.method, c.target).status, c.status) << c.method << " " << c.target;
  auto metrics = admin.Handle("GET", "/metrics");
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The newline in the searched text pins the whole value: a sample of 10 would not match.
  EXPECT_NE(metrics.body.find("kiv_build_info{version=\"1.2.3\"} 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("kiv_connections_open 0\n"), std::string::npos);
}

// Close comes from the test's thread while connections pour in and two loop threads accept them: each time
// the endpoint stops taking connections.
TEST(AdminEndpoint, ClosesWhileConnectionsPourIn) {
  Service service;
  test::IoThreads io(2);
  for (int round = 0; round < 5; ++round) {
    AdminServer admin(service, "1.2.3");
    // Port 0 lets the kernel pick a free port, so Port is read only after Listen has bound it.
    ASSERT_TRUE(admin.Listen({boost::asio::ip::make_address("127.0.0.1"), 0}).Ok());
    const uint16_t port = admin.Port();
    admin.Start();
    test::ConnectionStorm storm(port);
    // Waiting for 100 opened connections makes Close run amid accepts rather than before the first
    // one.
    EXPECT_TRUE(test::WaitFor([&] { return storm.opened() >= 100; }));
    admin.Close();
    EXPECT_TRUE(test::WaitFor([&] { return test::RawClient::Open(port) == nullptr; })) << "round " << round;
  }
}

}  // namespace
}  // namespace kiv::server
