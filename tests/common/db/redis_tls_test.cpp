// The Redis client with an ACL user and over TLS, against private redis-servers with throwaway
// certificates: what works, what is refused and how the refusal reads, and that no password leaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/runtime.h"
#include "common/db/redis.h"
#include "common/db/redis_config.h"
#include "common/db/redis_node.h"
#include "common/db/redis_stream.h"
#include "fixtures/io.h"
#include "fixtures/log_capture.h"
#include "fixtures/redis_server.h"
#include "fixtures/stdout_to_file.h"
#include "fixtures/tls_files.h"

namespace kiv::db {
namespace {
using namespace std::chrono_literals;
using test::Await;
using test::RedisServer;
using test::WaitFor;
using SteadyClock = std::chrono::steady_clock;

std::string Text(const Result<Reply>& r) { return r.Ok() ? r.value.str : "(error) " + r.err.Text(); }

class RedisTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new test::TlsFiles(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  static RedisServer::Options TlsServer(bool auth_clients) {
    return RedisServer::Options().TlsPort(files_->server_cert(), files_->server_key(), files_->ca(),
                                          auth_clients);
  }
  static RedisOptions TlsOptions(const RedisServer& server) {
    RedisOptions o;
    o.host = server.tls_host();
    o.tls.enabled = true;
    o.tls.ca_file = files_->ca();
    return o;
  }
  std::shared_ptr<RedisClient> Make(RedisOptions o) {
    auto r = RedisClient::New(IoContext().get_executor(), std::move(o));
    EXPECT_TRUE(r.Ok()) << r.err.Text();
    if (!r.Ok()) return RedisClient::Create(IoContext().get_executor(), RedisOptions{});
    clients_.push_back(r.value);
    return r.value;
  }
  void CloseClients() {
    for (auto& c : clients_) c->Close();
    clients_.clear();
  }
  void TearDown() override { CloseClients(); }

  static test::TlsFiles* files_;
  test::IoThread io_;
  std::vector<std::shared_ptr<RedisClient>> clients_;
};

test::TlsFiles* RedisTlsTest::files_ = nullptr;

// Commands and a subscription over TLS, with the CA alone and with a client certificate that the server
// demands; the subscription survives a loss, and every connection the server sees came in on its TLS
// port.
TEST_F(RedisTlsTest, CommandsAndSubscriptionRunOverVerifiedTls) {
  struct Case {
    const char* name;
    bool auth_clients;        // the server demands a client certificate
    bool client_cert;         // the client has one
    const char* server_name;  // empty: the host part of host (127.0.0.1, an IP address in the certificate)
  };
  const Case cases[] = {
      {"CA only, name from host", false, false, ""},
      {"client certificate demanded and given, DNS name", true, true, "localhost"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RedisServer server(TlsServer(tc.auth_clients));
    RedisOptions o = TlsOptions(server);
    o.tls.server_name = tc.server_name;
    if (tc.client_cert) {
      o.tls.cert_file = files_->client_cert();
      o.tls.key_file = files_->client_key();
    }
    auto c = Make(o);
    auto sub = c->Subscribe({"ch"}, 16);
    ASSERT_EQ(Text(Await(c->Command({"SET", "k", "over-tls"}))), "OK");
    EXPECT_EQ(server.Cli({"GET", "k"}), "over-tls");
    ASSERT_TRUE(WaitFor([&] { return server.Cli({"PUBSUB", "NUMSUB", "ch"}) == "ch\n1"; }, 20s));
    ASSERT_TRUE(Await(c->Publish("ch", "hello")).Ok());
    auto got = Await(sub->Receive());
    ASSERT_TRUE(got.Ok()) << got.err.Text();
    EXPECT_EQ(got.value.payload, "hello");
    // A lost subscription comes back on a fresh TLS session.
    ASSERT_EQ(server.KillClients("pubsub"), 1);
    ASSERT_TRUE(WaitFor([&] { return server.Cli({"PUBSUB", "NUMSUB", "ch"}) == "ch\n1"; }, 20s));
    ASSERT_TRUE(Await(c->Publish("ch", "again")).Ok());
    got = Await(sub->Receive());
    ASSERT_TRUE(got.Ok()) << got.err.Text();
    EXPECT_EQ(got.value.payload, "again");

    auto clients = server.ClientList();
    EXPECT_EQ(clients.size(), 2u);
    for (const auto& line : clients) {
      EXPECT_NE(line.find(" laddr=127.0.0.1:" + std::to_string(server.tls_port()) + " "), std::string::npos)
          << line;
    }
    sub->Close();
    CloseClients();
  }
}

// A Sentinel's or Cluster's servers share the entry's TLS settings, while the entry's host names none of
// them: without servername each server's certificate is checked against its own address; with one, every
// server's must hold that name.
TEST_F(RedisTlsTest, WithoutServernameEachServerIsCheckedAgainstItsOwnAddress) {
  RedisServer server(TlsServer(false));
  RedisOptions entry;
  entry.host = "redis.example:6379";
  entry.tls.enabled = true;
  entry.tls.ca_file = files_->ca();
  auto ping = [&](const RedisOptions& settings, const std::string& host) {
    auto tls = detail::LoadTls(settings);
    EXPECT_TRUE(tls.Ok()) << tls.err.Text();
    RedisOptions node = settings;
    node.host = host;
    auto c = detail::MakeNodeClient(IoContext().get_executor(), node, tls.value);
    std::string answer = Text(Await(c->Command({"PING"})));
    c->Close();
    return answer;
  };
  const std::string port = std::to_string(server.tls_port());
  EXPECT_EQ(ping(entry, "127.0.0.1:" + port), "PONG");
  EXPECT_EQ(ping(entry, "localhost:" + port), "PONG");
  entry.tls.server_name = "redis.example";
  EXPECT_NE(ping(entry, "127.0.0.1:" + port).find("hostname mismatch"), std::string::npos);
}

// Each refusal fails the command at once (no waiting for the deadline) with a text that says what went
// wrong, logs the outage with that cause, and keeps the subscription down with the same cause.
TEST_F(RedisTlsTest, RefusedConnectionsFailClearlyWithoutWaitingForTheDeadline) {
  struct Case {
    const char* name;
    bool other_ca_server;  // the server's certificate comes from a CA the client does not trust
    bool auth_clients;
    std::function<void(RedisOptions&, const RedisServer&)> change;
    const char* want;  // what the command's error holds
  };
  const Case cases[] = {
      {"server certificate from another CA", true, false, [](RedisOptions&, const RedisServer&) {},
       "redis: tls handshake: certificate verify failed: self-signed certificate in certificate chain"},
      {"host name not in the certificate", false, false,
       [](RedisOptions& o, const RedisServer&) { o.tls.server_name = "redis.example"; },
       "redis: tls handshake: certificate verify failed: hostname mismatch"},
      {"address not in the certificate", false, false,
       [](RedisOptions& o, const RedisServer&) { o.tls.server_name = "127.0.0.2"; },
       "redis: tls handshake: certificate verify failed: IP address mismatch"},
      {"client certificate demanded, none given", false, true, [](RedisOptions&, const RedisServer&) {},
       // TLS 1.3 checks the client last: the refusal is an alert or a reset after the handshake.
       "(the server asked for a client certificate; certfile and keyfile are not set)"},
      {"plain client on the TLS port", false, false,
       [](RedisOptions& o, const RedisServer&) { o.tls = RedisTlsOptions{}; }, "redis: connection lost: "},
      {"TLS client on the plain port", false, false,
       [](RedisOptions& o, const RedisServer& s) { o.host = s.host(); }, "redis: tls handshake: i/o timeout"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server_opts = tc.other_ca_server ? RedisServer::Options().TlsPort(files_->other_server_cert(),
                                                                           files_->other_server_key(),
                                                                           files_->other_ca(), false)
                                          : TlsServer(tc.auth_clients);
    RedisServer server(server_opts);
    RedisOptions o = TlsOptions(server);
    tc.change(o, server);
    const auto deadline = o.command_timeout;
    std::string cause;
    {
      test::LogCapture log("redis-tls");
      auto c = Make(o);
      auto sub = c->Subscribe({"ch"}, 16);
      const auto started = SteadyClock::now();
      auto r = Await(c->Command({"SET", "k", "v"}));
      const auto took = SteadyClock::now() - started;
      ASSERT_FALSE(r.Ok());
      EXPECT_NE(r.err.Text().find(tc.want), std::string::npos) << r.err.Text();
      EXPECT_LT(took, deadline) << r.err.Text();
      cause = r.err.Text().substr(7);  // without "redis: "

      auto down = log.Entries("redis unreachable");
      ASSERT_EQ(down.size(), 1u) << log.All();
      EXPECT_NE(down[0].find("\"cause\": \"" + cause + "\""), std::string::npos) << down[0];
      EXPECT_TRUE(WaitFor([&] { return !log.Entries("redis subscription lost").empty(); }, 20s)) << log.All();
      auto lost = log.Entries("redis subscription lost");
      ASSERT_FALSE(lost.empty());
      std::string want = tc.want;
      if (want.starts_with("redis: ")) want = "\"cause\": \"" + want.substr(7);
      EXPECT_NE(lost[0].find(want), std::string::npos) << lost[0];
      sub->Close();
      CloseClients();
    }
    EXPECT_EQ(server.Cli({"EXISTS", "k"}), "0");
  }
}

// Settings the client cannot work with are refused when it is made, naming the setting; a client made
// anyway (Create) fails its commands with the same text instead of dialing.
TEST(RedisClientSettings, BadTlsAndUserSettingsAreRefusedWhenTheClientIsMade) {
  test::TlsFiles files;
  const std::string garbage = files.dir() + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const std::string missing = files.dir() + "/missing.pem";
  // Encrypted keys are refused, never asked for on a terminal.
  const std::string encrypted = files.dir() + "/encrypted.key";
  ASSERT_EQ(std::system(("openssl pkey -in " + files.client_key() +
                         " -aes256 -passout pass:kiv-key-pw -out " + encrypted + " 2>/dev/null")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    std::function<void(RedisOptions&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tls without cafile", [](RedisOptions& o) { o.tls.ca_file.clear(); },
       "redis: tls: tls needs cafile, the CA bundle that verifies the server"},
      {"cafile missing", [&](RedisOptions& o) { o.tls.ca_file = missing; },
       "redis: tls: cannot read cafile " + missing + ": No such file or directory"},
      {"cafile unreadable (a directory)", [&](RedisOptions& o) { o.tls.ca_file = files.dir(); },
       "redis: tls: cafile " + files.dir() + " holds no usable CA certificate: "},
      {"cafile without a certificate", [&](RedisOptions& o) { o.tls.ca_file = garbage; },
       "redis: tls: cafile " + garbage + " holds no usable CA certificate: "},
      {"certfile without keyfile", [&](RedisOptions& o) { o.tls.cert_file = files.client_cert(); },
       "redis: tls: certfile needs keyfile"},
      {"keyfile without certfile", [&](RedisOptions& o) { o.tls.key_file = files.client_key(); },
       "redis: tls: keyfile needs certfile"},
      {"keyfile missing",
       [&](RedisOptions& o) {
         o.tls.cert_file = files.client_cert();
         o.tls.key_file = missing;
       },
       "redis: tls: cannot read keyfile " + missing + ": No such file or directory"},
      {"encrypted keyfile",
       [&](RedisOptions& o) {
         o.tls.cert_file = files.client_cert();
         o.tls.key_file = encrypted;
       },
       "redis: tls: keyfile " + encrypted + " holds no usable private key: "},
      {"key of another certificate",
       [&](RedisOptions& o) {
         o.tls.cert_file = files.client_cert();
         o.tls.key_file = files.server_key();
       },
       "redis: tls: keyfile " + files.server_key() + " "},
      {"TLS files with tls off", [](RedisOptions& o) { o.tls.enabled = false; },
       "redis: tls: cafile, certfile, keyfile and servername need tls: true"},
      {"username without password",
       [](RedisOptions& o) {
         o.tls = RedisTlsOptions{};
         o.username = "kiv";
       },
       "redis: username needs a password"},
  };
  test::IoThread io;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RedisOptions o;
    o.host = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
    o.tls.enabled = true;
    o.tls.ca_file = files.ca();
    tc.change(o);
    auto made = RedisClient::New(IoContext().get_executor(), o);
    ASSERT_FALSE(made.Ok());
    EXPECT_EQ(made.value, nullptr);
    EXPECT_TRUE(made.err.Text().starts_with(tc.want)) << made.err.Text();

    auto anyway = RedisClient::Create(IoContext().get_executor(), o);
    auto r = Await(anyway->Command({"PING"}));
    // The first dial may fail before the command reaches its connection; it then fails as the server's
    // absence does, naming the same cause.
    EXPECT_NE(r.err.Text().find(made.err.Text().substr(7)), std::string::npos) << r.err.Text();
    anyway->Close();
  }
}

// ---- ACL users ----

constexpr const char* kAdminPassword = "admin-pw-3f9a0c";
constexpr const char* kUserPassword = "kiv-pw-b81e27";
constexpr const char* kWrongPassword = "wrong-pw-6c05d4";

// The username picks the ACL user (AUTH <username> <password>); without one the default user is used as
// before. A refusal reads as the server's and neither the log nor the error ever holds a password.
TEST(RedisAcl, UsernameChoosesTheUserAndRefusalsNeverShowThePassword) {
  RedisServer server(RedisServer::Options()
                         .Password(kAdminPassword)
                         .ConfigLine(std::string("user kiv on >") + kUserPassword + " ~* &* +@all"));
  struct Case {
    const char* username;
    const char* password;
    const char* whoami;   // the user the connection runs as; empty: refused
    const char* monitor;  // how MONITOR shows the first command
  };
  const Case cases[] = {
      {"kiv", kUserPassword, "kiv", R"m("AUTH" "(redacted)" "(redacted)")m"},
      {"", kAdminPassword, "default", R"m("AUTH" "(redacted)")m"},
      {"kiv", kWrongPassword, "", R"m("AUTH" "(redacted)" "(redacted)")m"},
      {"nobody", kUserPassword, "", R"m("AUTH" "(redacted)" "(redacted)")m"},
  };
  test::IoThread io;
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string("user ") + tc.username + ", whoami " + tc.whoami);
    RedisServer::Monitor monitor(server);
    test::LogCapture log("redis-tls");
    RedisOptions o;
    o.host = server.host();
    o.username = tc.username;
    o.password = tc.password;
    auto made = RedisClient::New(IoContext().get_executor(), o);
    ASSERT_TRUE(made.Ok()) << made.err.Text();
    auto c = made.value;
    c->AddHook(std::make_shared<LogHook>());
    auto r = Await(c->Command({"ACL", "WHOAMI"}));
    if (*tc.whoami != '\0') {
      EXPECT_EQ(Text(r), tc.whoami);
    } else {
      EXPECT_EQ(r.err.Text(), "WRONGPASS invalid username-password pair or user is disabled.");
      auto down = log.Entries("redis unreachable");
      ASSERT_EQ(down.size(), 1u) << log.All();
      EXPECT_NE(down[0].find("\"cause\": \"AUTH refused: WRONGPASS"), std::string::npos) << down[0];
    }
    (void)Await(c->Pipeline({{"PING"}}));
    c->Close();
    monitor.Sync();
    auto lines = monitor.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], tc.monitor);
    const std::string all = log.All();
    EXPECT_EQ(all.find(tc.password), std::string::npos) << all;
    EXPECT_EQ(r.err.Text().find(tc.password), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv::db
