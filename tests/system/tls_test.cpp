// TLS on the node listener, with real clients: this suite's own OpenSSL client, python3-websockets and
// openssl s_client. Only TLS 1.2 and 1.3 get in, a plain client is turned away, and SIGHUP swaps the
// certificate for new connections while the open ones go on.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/http_get.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/tls_files.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::string Report(const std::string& id, const std::string& gid = "g0") {
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid +
         R"(","Isp":1,"Pn":100,"StartAt":)" + std::to_string(int64_t(std::time(nullptr)) - 100) +
         R"(,"SourceGid":"","NodeType":16}})";
}

Service::Options TlsService(const RedisServer& redis, const TlsFiles& tls, uint16_t admin = 0) {
  Service::Options o{
      .files = {{"server-dev.yaml", ServerYaml(redis.host())}},
      .env = {{"KIV_TLS_CERT_FILE", tls.server_cert()}, {"KIV_TLS_KEY_FILE", tls.server_key()}}};
  if (admin != 0) o.env["KIV_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);
  return o;
}

std::unique_ptr<WsClient> Dial(const std::string& ca, std::chrono::milliseconds limit = 15s) {
  return WsClient::Connect({.tls_ca = ca}, limit);
}

// The command's standard output and error, and its exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double Sample(uint16_t admin, const std::string& name) {
  std::istringstream in(HttpGet(admin, "/metrics").body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

TEST(Tls, NodesAreServedOverTls12And13OnlyAndPlainClientsAreTurnedAway) {
  const TlsFiles tls;
  RedisServer redis;
  const uint16_t admin = FreeLoopbackPort();
  Service svc(TlsService(redis, tls, admin));
  auto node = Dial(tls.ca());
  ASSERT_TRUE(node) << svc.Stdout() << svc.Stderr();
  ASSERT_TRUE(node->SendText(Report("n1")));
  EXPECT_EQ(ReadRole(*node), "master");

  // Nothing to send: the client says close_notify once the handshake is done. A line sent instead would
  // race the service's 400 and close, which OpenSSL reports as an error (no close_notify came first).
  const std::string s_client =
      "timeout 20 openssl s_client -connect 127.0.0.1:8000 -CAfile " + tls.ca() + " </dev/null";
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    auto [out, status] = Shell(s_client + " " + version);
    EXPECT_EQ(status, 0) << version << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("TLSv1.") + (version[6] == '2' ? "2" : "3")), std::string::npos) << out;
  }
  // Offered TLS 1.1 (the client's security level lowered so that it offers it at all): refused.
  auto [old, old_status] = Shell(s_client + " -tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old_status, 0) << old;

  // A client that does not speak TLS gets no answer and no connection; nor does one that trusts
  // another CA.
  EXPECT_EQ(WsClient::Connect({}, 3s), nullptr);
  EXPECT_EQ(Dial(tls.other_ca(), 3s), nullptr);

  ASSERT_TRUE(WaitFor([&] { return Sample(admin, "kiv_tls_handshake_failures_total") >= 3; }, 10s))
      << Sample(admin, "kiv_tls_handshake_failures_total");
  EXPECT_TRUE(svc.WaitForStdout("tls handshake failed"));
  EXPECT_EQ(Sample(admin, "kiv_connections_open"), 1);
  // The node served before all this still is.
  ASSERT_TRUE(node->SendText(Report("n1")));
  EXPECT_EQ(ReadRole(*node), "master");
}

TEST(Tls, PythonWebsocketsClientOverWss) {
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-websockets missing";
  }
  const TlsFiles tls;
  RedisServer redis;
  Service svc(TlsService(redis, tls));
  ASSERT_TRUE(Dial(tls.ca()));
  const std::string script = svc.dir() + "/client.py";
  std::ofstream(script) << R"PY(
import asyncio, ssl, sys
import websockets

async def main(ca, report):
    ctx = ssl.create_default_context(cafile=ca)
    async with websockets.connect("wss://localhost:8000/", ssl=ctx, open_timeout=10, close_timeout=5,
                                  ping_interval=None) as ws:
        print("version:", ws.transport.get_extra_info("ssl_object").version(), flush=True)
        await ws.send(report)
        print("answer:", await asyncio.wait_for(ws.recv(), 20), flush=True)
        await ws.close(code=1000)
        print("closed:", ws.close_code, flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
)PY";
  auto [out, status] = Shell("/usr/bin/python3 " + script + " " + tls.ca() + " '" + Report("py") + "'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("version: TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("answer: {\"key\":\"master\""), std::string::npos) << out;
  EXPECT_NE(out.find("closed: 1000"), std::string::npos) << out;
}

TEST(Tls, SighupSwapsTheCertificateForNewConnectionsWhileOpenOnesStay) {
  const TlsFiles tls;  // two CAs: a client can tell which certificate is served
  RedisServer redis;
  const std::string cert = tls.dir() + "/served.pem", key = tls.dir() + "/served.key";
  auto serve = [&](const std::string& from_cert, const std::string& from_key) {
    std::filesystem::copy_file(from_cert, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(from_key, key, std::filesystem::copy_options::overwrite_existing);
  };
  serve(tls.server_cert(), tls.server_key());
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}},
               .env = {{"KIV_TLS_CERT_FILE", cert}, {"KIV_TLS_KEY_FILE", key}}});
  auto early = Dial(tls.ca());
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->SendText(Report("early")));
  EXPECT_EQ(ReadRole(*early), "master");

  serve(tls.other_server_cert(), tls.other_server_key());
  ::kill(svc.pid(), SIGHUP);
  ASSERT_TRUE(svc.WaitForStdout("tls certificate reloaded")) << svc.Stdout();
  EXPECT_TRUE(Dial(tls.other_ca()));
  EXPECT_EQ(Dial(tls.ca(), 3s), nullptr);

  // Files that no longer load leave the certificate in force.
  std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
  ::kill(svc.pid(), SIGHUP);
  ASSERT_TRUE(svc.WaitForStdout("tls certificate not reloaded")) << svc.Stdout();
  EXPECT_TRUE(Dial(tls.other_ca()));

  // The connection made on the first certificate was never dropped.
  ASSERT_TRUE(early->SendText(Report("early")));
  EXPECT_EQ(ReadRole(*early), "master");
  EXPECT_EQ(svc.Wait(100ms), std::nullopt) << "SIGHUP must not end the service";
}

TEST(Tls, StartUpStopsOnFilesThatCannotServe) {
  const TlsFiles tls;
  RedisServer redis;
  const struct {
    std::map<std::string, std::string> env;
    std::string error_start;
  } cases[] = {
      {{{"KIV_TLS_CERT_FILE", tls.server_cert()}},
       "kiv-master: KIV_TLS_CERT_FILE and KIV_TLS_KEY_FILE go together"},
      {{{"KIV_TLS_KEY_FILE", tls.server_key()}},
       "kiv-master: KIV_TLS_CERT_FILE and KIV_TLS_KEY_FILE go together"},
      {{{"KIV_TLS_CERT_FILE", tls.dir() + "/none.pem"}, {"KIV_TLS_KEY_FILE", tls.server_key()}},
       "kiv-master: tls: certificate file " + tls.dir() + "/none.pem: "},
      {{{"KIV_TLS_CERT_FILE", tls.server_cert()}, {"KIV_TLS_KEY_FILE", tls.ca()}},
       "kiv-master: tls: key file " + tls.ca()},
      {{{"KIV_TLS_CERT_FILE", tls.server_cert()}, {"KIV_TLS_KEY_FILE", tls.other_server_key()}},
       "kiv-master: tls: key file " + tls.other_server_key() + " does not match certificate file " +
           tls.server_cert()},
  };
  for (const auto& c : cases) {
    Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}}, .env = c.env});
    EXPECT_EQ(svc.Wait(15s), 1);
    EXPECT_TRUE(svc.Stderr().starts_with(c.error_start)) << svc.Stderr();
  }
}

}  // namespace
}  // namespace kiv::test
