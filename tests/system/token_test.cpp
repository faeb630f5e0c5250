// Node tokens on the running service: who gets through the upgrade, what a connection may report, what
// rogues without a token can do to a group (nothing), rotation by SIGHUP, and that no secret is ever
// written out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/auth/token.h"
#include "fixtures/http_get.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Drives a running service from outside and judges it by four things: what the port answers, what
// it logs, what its metrics say and what ends up in Redis. Tokens are minted here with the same
// signing code, using secrets of 36 bytes, above the 32 the service demands. Exchange speaks raw
// HTTP when the exact answer matters, while DialWith opens a WebSocket that can go on to send
// reports. Tests start their own Redis and their own service, then wait for log lines or stored
// keys before checking, because the service works on its own time.
const std::string kCurrent = "current-secret-0123456789abcdef-0123";
const std::string kPrevious = "previous-secret-0123456789abcdef-012";
const std::string kStranger = "stranger-secret-0123456789abcdef-012";

int64_t Now() { return int64_t(std::time(nullptr)); }

// The expiry is counted from the current time, so a negative ttl yields a correctly signed token
// that is already out of date: -10 expired ten seconds ago.
std::string TokenFor(const std::string& gid, const std::string& id, const std::string& secret = kCurrent,
                     int64_t ttl = 3600) {
  return auth::Issue({gid, id, Now() + ttl}, secret);
}

// The id and gid go into the JSON unescaped, so they must not contain quotes or backslashes.
// StartAt lies 100 seconds in the past, and pn is open to the caller so that a rogue can claim a
// far higher figure than the real nodes.
std::string Report(const std::string& id, const std::string& gid, int pn = 100) {
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid + R"(","Isp":1,"Pn":)" +
         std::to_string(pn) + R"(,"StartAt":)" + std::to_string(Now() - 100) +
         R"(,"SourceGid":"","NodeType":16}})";
}

// Asks for an upgrade with the given target and extra header lines; the answer as read until the service
// closes the connection or the head of a 101 is complete.
std::string Exchange(const std::string& target, const std::string& headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each read to ten seconds, so a service that goes silent makes the read fail and the
  // test go on with what has arrived, rather than hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port is fixed here and in the Python script below, so the service under test has to be the
  // one listening on it.
  to.sin_port = htons(8000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Extra header lines must each carry their own CRLF, since the CRLF appended after them is the
  // blank line that ends the head.
  std::string request = "GET " + target +
                        " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                        headers + "\r\n";
  std::string answer;
  // A failed connect leaves the answer empty. The readiness polls rely on this: an empty string
  // means the service is not listening yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[1024];
    for (;;) {
      // After a 101 the connection stays open, so waiting for its end would only run into the read
      // timeout. Other answers are read until the service closes, which brings in the whole body
      // for exact comparison.
      if (answer.starts_with("HTTP/1.1 101 ") && answer.find("\r\n\r\n") != std::string::npos) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Covers the orderly close, an error and the receive timeout alike; what was read so far is
      // still returned.
      if (n <= 0) break;
      answer.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return answer;
}

// Builds the full expected response, so header order and spelling count too. The error attribute
// appears only when a bearer token was presented and failed; a request without one gets the bare
// challenge.
std::string Unauthorized(const std::string& text, bool invalid_token) {
  return "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "WWW-Authenticate: Bearer realm=\"kiv-master\"" +
         std::string(invalid_token ? ", error=\"invalid_token\"" : "") +
         "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The result is null when the upgrade does not succeed, so callers assert on it before sending.
std::unique_ptr<WsClient> DialWith(const std::string& token) {
  return WsClient::Connect({.headers = {"Authorization: Bearer " + token}}, 15s);
}

// Fetches the metrics afresh on each call and returns the value from the first line that starts
// with the given name and labels.
double Sample(uint16_t admin, const std::string& line_start) {
  std::istringstream in(HttpGet(admin, "/metrics").body);
  for (std::string line; std::getline(in, line);) {
    // The added space makes the match cover the complete name and label set, so a longer name with
    // the same beginning is not taken by mistake.
    if (line.rfind(line_start + " ", 0) == 0) return std::stod(line.substr(line_start.size() + 1));
  }
  // Counters do not go below zero, so -1 tells an absent series from one that stands at 0.
  return -1;
}

void ExpectNoSecretIn(const std::string& output) {
  for (const std::string& s : {kCurrent, kPrevious, kStranger}) {
    EXPECT_EQ(output.find(s), std::string::npos) << "a secret was written out";
    // The first sixteen characters differ between the three secrets, so this also catches a
    // shortened secret in the output.
    EXPECT_EQ(output.find(s.substr(0, 16)), std::string::npos) << "part of a secret was written out";
  }
}

// Writes the secrets to a file named "secret" beside the configuration and points the service at
// it by that relative name. An admin port of 0 leaves the admin address unset.
Service::Options TokenService(const RedisServer& redis, const std::string& secrets, uint16_t admin = 0,
                              int quota = 0) {
  Service::Options o{.files = {{"server-dev.yaml", ServerYaml(redis.host(), 0, quota)}, {"secret", secrets}},
                     .env = {{"KIV_TOKEN_SECRET_FILE", "secret"}}};
  if (admin != 0) o.env["KIV_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);
  return o;
}

TEST(Tokens, UpgradesAreAnsweredByTheTokenTheyCarry) {
  RedisServer redis;
  const uint16_t admin = FreeLoopbackPort();
  // Order in the file matters: the first line is the current secret and the second the previous
  // one, which the per-secret counters below tell apart.
  Service svc(TokenService(redis, kCurrent + "\n" + kPrevious + "\n", admin));
  ASSERT_TRUE(svc.WaitForStdout("node tokens required", 15s)) << svc.Stdout() << svc.Stderr();
  // These polls carry no token, so they may add an unknown number of "missing" refusals before the
  // table starts.
  ASSERT_TRUE(WaitFor([] { return !Exchange("/").empty(); }, 15s));

  const std::string good = TokenFor("g0", "n1");
  // The want field is either a complete 401 response or just "101". Basic credentials count as a
  // missing token, not a malformed one, and a token in the query works on another path and after
  // another parameter.
  const struct {
    std::string target, headers, want;
  } cases[] = {
      {"/", "", Unauthorized("token missing", false)},
      {"/", "Authorization: Basic bjE6cHc=\r\n", Unauthorized("token missing", false)},
      {"/", "Authorization: Bearer abc\r\n", Unauthorized("token malformed", true)},
      {"/?token=" + TokenFor("g0", "n1", kCurrent, -10), "", Unauthorized("token expired", true)},
      {"/", "Authorization: Bearer " + TokenFor("g0", "n1", kStranger) + "\r\n",
       Unauthorized("token signature invalid", true)},
      {"/", "Authorization: Bearer " + good + "\r\n", "101"},
      {"/?token=" + good, "", "101"},
      {"/ws?x=1&token=" + good, "", "101"},
      {"/", "Authorization: Bearer " + TokenFor("g0", "n1", kPrevious) + "\r\n", "101"},
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(c.target, c.headers);
    if (c.want == "101") {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n"))
          << c.target << c.headers << answer;
    } else {
      EXPECT_EQ(answer, c.want) << c.target << c.headers;
    }
  }

  // A burst of refusals is counted whole and logged sparingly: at most once a second per reason.
  const double missing = Sample(admin, "kiv_token_refusals_total{reason=\"missing\"}");
  const double refused = Sample(admin, "kiv_upgrades_total{outcome=\"401\"}");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Exchange("/"), Unauthorized("token missing", false));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(Sample(admin, "kiv_token_refusals_total{reason=\"missing\"}"), missing + 40);
  EXPECT_EQ(Sample(admin, "kiv_upgrades_total{outcome=\"401\"}"), refused + 40);
  // The table holds one row for each of these reasons and the burst adds none, so the absolute
  // count is 1.
  EXPECT_EQ(Sample(admin, "kiv_token_refusals_total{reason=\"malformed\"}"), 1);
  EXPECT_EQ(Sample(admin, "kiv_token_refusals_total{reason=\"expired\"}"), 1);
  EXPECT_EQ(Sample(admin, "kiv_token_refusals_total{reason=\"bad_signature\"}"), 1);
  // Three rows carry a token under the current secret: one in the header and two in the query. The
  // one under the previous secret is counted apart.
  EXPECT_EQ(Sample(admin, "kiv_tokens_accepted_total{secret=\"current\"}"), 3);
  EXPECT_EQ(Sample(admin, "kiv_tokens_accepted_total{secret=\"previous\"}"), 1);
  ASSERT_TRUE(svc.WaitForStdout("token signature invalid"));
  // The elapsed time is cut to whole seconds, so a burst of 0.4 s allows 0 + 2 = 2 lines. The two
  // spare lines leave room for the cut fraction and for a refusal logged before the burst.
  EXPECT_LE(svc.CountStdout("\"reason\": \"token missing\""), size_t(seconds.count()) + 2) << svc.Stdout();
  EXPECT_GE(svc.CountStdout("\"reason\": \"token missing\""), 1u);
  EXPECT_EQ(svc.CountStdout("upgrade error"), 0u) << "token refusals have their own, sparing, log line";
  ExpectNoSecretIn(svc.AllOutput({"secret"}));
}

TEST(Tokens, AConnectionReportsOnlyForTheNodeItsTokenNames) {
  RedisServer redis;
  Service svc(TokenService(redis, kCurrent + "\n"));
  auto node = DialWith(TokenFor("g0", "n1"));
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->SendText(Report("n1", "g0")));
  // The valid report is served first, which shows that the later silence comes from the mismatch
  // and not from a dead connection.
  EXPECT_EQ(ReadRole(*node), "master");

  // Another Id, another Gid, then both: each refused with nothing stored and no answer; the third ends
  // the connection.
  ASSERT_TRUE(node->SendText(Report("n2", "g0", 99999)));
  // An empty role after one second means no answer came; the connection is still open for the next
  // report.
  EXPECT_EQ(ReadRole(*node, 1s), "");
  ASSERT_TRUE(svc.WaitForStdout("refused: the connection's token is for Gid \\\"g0\\\" Id \\\"n1\\\""))
      << svc.Stdout();
  ASSERT_TRUE(node->SendText(Report("n1", "g9", 99999)));
  EXPECT_EQ(ReadRole(*node, 1s), "");
  // One member means the report for n2 added nothing beside n1's entry.
  EXPECT_EQ(redis.CliList({"ZRANGE", "rank:g0:p2", "0", "-1"}).size(), 1u);
  EXPECT_EQ(redis.CliList({"KEYS", "rank:g9*"}).size(), 0u);
  ASSERT_TRUE(node->SendText(Report("x", "y")));
  EXPECT_TRUE(node->WaitClosed(10s));
  EXPECT_TRUE(svc.WaitForStdout("token: 3 reports for another node")) << svc.Stdout();
  // One error line per refused report: the closing after the third adds no fourth.
  EXPECT_EQ(svc.CountStdout("handle client error"), 3u) << svc.Stdout();
}

// Rogues that can reach the port, as an attacker on the same network: without a token they never get a
// frame in; with a stolen token for one node they cannot speak for others. The group's masters stay the
// real nodes through a re-selection.
TEST(Tokens, RoguesCannotTakeAGroupsMasters) {
  RedisServer redis;
  Service svc(TokenService(redis, kCurrent + "\n", 0, 3));
  std::vector<std::unique_ptr<WsClient>> real;
  for (int i = 0; i < 6; ++i) {
    real.push_back(DialWith(TokenFor("g0", "real" + std::to_string(i))));
    ASSERT_TRUE(real.back());
    ASSERT_TRUE(real.back()->SendText(Report("real" + std::to_string(i), "g0", 100)));
  }
  // The election runs after the reports arrive, so the master list may only be recorded once six
  // nodes are ranked and the list is full.
  ASSERT_TRUE(WaitFor(
      [&] {
        // Two commas in the JSON array mean three entries, which is the quota given above.
        return redis.CliList({"ZRANGE", "rank:g0:p2", "0", "-1"}).size() == 6 &&
               std::ranges::count(redis.Cli({"GET", "master:g0:p2"}), ',') == 2;
      },
      15s))
      << redis.Cli({"GET", "master:g0:p2"});
  const std::string masters = redis.Cli({"GET", "master:g0:p2"});

  int upgraded = 0;
  // Each dial without a token adds 1 only if it was upgraded, so the sum has to stay 0.
  for (int i = 0; i < 30; ++i) upgraded += WsClient::Connect({}, 5s) != nullptr;
  EXPECT_EQ(upgraded, 0);
  std::vector<std::unique_ptr<WsClient>> stolen;
  for (int i = 0; i < 5; ++i) {
    // The token is valid, so the upgrade succeeds; it is the reports for g0 that do not match its
    // g7. Three of them per connection reach the limit that closes it, 5 x 3 = 15 in all.
    stolen.push_back(DialWith(TokenFor("g7", "stolen")));
    ASSERT_TRUE(stolen.back());
    for (int r = 0; r < 3; ++r)
      ASSERT_TRUE(stolen.back()->SendText(Report("rogue" + std::to_string(i), "g0", 99999)));
  }
  for (auto& s : stolen) EXPECT_TRUE(s->WaitClosed(10s));

  // Past the group's update lock period, a real report re-selects: still only real nodes.
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(real[5]->SendText(Report("real5", "g0", 100)));
  // Read after the 6 first reports and the 15 stolen ones; its election step is given a second.
  ASSERT_TRUE(WaitFor([&] { return svc.CountStdout("read msg") >= 6 + 15 + 1; }, 10s));
  std::this_thread::sleep_for(1s);
  // The stored text is compared whole, so a changed order of masters would fail as well as a
  // changed member.
  EXPECT_EQ(redis.Cli({"GET", "master:g0:p2"}), masters);
  for (const std::string& member : redis.CliList({"ZRANGE", "rank:g0:p2", "0", "-1"})) {
    EXPECT_EQ(member.find("rogue"), std::string::npos) << member;
  }
  // Still six, so the 15 rogue reports added nothing beside the real nodes.
  EXPECT_EQ(redis.CliList({"ZRANGE", "rank:g0:p2", "0", "-1"}).size(), 6u);
}

TEST(Tokens, SighupRotatesTheSecretsWithoutDroppingConnections) {
  RedisServer redis;
  Service svc(TokenService(redis, kPrevious + "\n"));
  auto old_node = DialWith(TokenFor("g0", "old", kPrevious));
  ASSERT_TRUE(old_node);
  // The default secret of TokenFor is the current one, which this service has not been given yet.
  EXPECT_TRUE(Exchange("/?token=" + TokenFor("g0", "new")).starts_with("HTTP/1.1 401 "));

  auto rewrite = [&](const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before the signal makes the service read it.
    std::ofstream(svc.dir() + "/secret", std::ios::trunc) << text;
    ::kill(svc.pid(), SIGHUP);
  };
  rewrite(kCurrent + "\n" + kPrevious + "\n");
  ASSERT_TRUE(svc.WaitForStdout("token secrets reloaded")) << svc.Stdout();
  EXPECT_TRUE(Exchange("/?token=" + TokenFor("g0", "new")).starts_with("HTTP/1.1 101 "));
  EXPECT_TRUE(Exchange("/?token=" + TokenFor("g0", "old", kPrevious)).starts_with("HTTP/1.1 101 "));

  // A file that no longer reads keeps the secrets in force.
  rewrite("short\n");
  ASSERT_TRUE(svc.WaitForStdout("token secrets not reloaded")) << svc.Stdout();
  EXPECT_TRUE(Exchange("/?token=" + TokenFor("g0", "old", kPrevious)).starts_with("HTTP/1.1 101 "));

  rewrite(kCurrent + "\n");
  // The first reload already left this line in the log, so waiting for the text alone would return
  // at once. The failed reload is worded differently and does not count, so the second match
  // belongs to this rewrite.
  ASSERT_TRUE(WaitFor([&] { return svc.CountStdout("token secrets reloaded") == 2; }));
  EXPECT_TRUE(Exchange("/?token=" + TokenFor("g0", "old", kPrevious)).starts_with("HTTP/1.1 401 "));
  // The connection let in on the retired secret stays, and is served.
  ASSERT_TRUE(old_node->SendText(Report("old", "g0")));
  EXPECT_EQ(ReadRole(*old_node), "master");
  // SIGHUP ends a process by default; no exit status after 100 ms shows that the service is still
  // running.
  EXPECT_EQ(svc.Wait(100ms), std::nullopt) << "SIGHUP must not end the service";
  ExpectNoSecretIn(svc.AllOutput({"secret"}));
}

TEST(Tokens, StartUpStopsOnASecretFileThatCannotServe) {
  RedisServer redis;
  // Blank and # lines do not count as secrets. In the last row 9 + 8 = 17 bytes are written, and
  // the message gives the line and length but not the text.
  const struct {
    std::map<std::string, std::string> files;
    std::string error;
  } cases[] = {
      {{}, "kiv-master: token secret file secret: cannot be read\n"},
      {{{"secret", "\n# nothing\n"}}, "kiv-master: token secret file secret: no secret in it\n"},
      {{{"secret", "tooshort-" + kCurrent.substr(0, 8) + "\n"}},
       "kiv-master: token secret file secret: line 1 holds a secret of 17 bytes; at least 32 are needed\n"},
  };
  for (const auto& c : cases) {
    auto files = c.files;
    // Added to each row so that the secret file is the only thing wrong with the start.
    files["server-dev.yaml"] = ServerYaml(redis.host());
    Service svc({.files = files, .env = {{"KIV_TOKEN_SECRET_FILE", "secret"}}});
    EXPECT_EQ(svc.Wait(15s), 1);
    EXPECT_EQ(svc.Stderr(), c.error);
    ExpectNoSecretIn(svc.AllOutput({"secret"}));
  }
}

// An independent client library, with the token in its Authorization header.
TEST(Tokens, PythonWebsocketsClientWithABearerToken) {
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-websockets missing";
  }
  RedisServer redis;
  Service svc(TokenService(redis, kCurrent + "\n"));
  // The script dials without retrying, so the port has to answer before it is started.
  ASSERT_TRUE(WaitFor([] { return !Exchange("/").empty(); }, 15s));
  const std::string script = svc.dir() + "/client.py";
  std::ofstream(script) << R"PY(
import asyncio, sys
import websockets

async def main(token, report):
    try:
        async with websockets.connect("ws://127.0.0.1:8000/", open_timeout=10, close_timeout=5,
                                      ping_interval=None) as ws:
            pass
    except websockets.exceptions.InvalidStatusCode as e:
        print("without:", e.status_code, flush=True)
    async with websockets.connect("ws://127.0.0.1:8000/", open_timeout=10, close_timeout=5,
                                  ping_interval=None,
                                  extra_headers={"Authorization": "Bearer " + token}) as ws:
        await ws.send(report)
        print("with:", await asyncio.wait_for(ws.recv(), 20), flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
)PY";
  // Single quotes keep the JSON's double quotes intact through the shell; the values used contain
  // no single quote. Errors are merged into the output so that a Python traceback shows in the
  // failure message.
  std::string cmd =
      "/usr/bin/python3 " + script + " '" + TokenFor("g0", "py") + "' '" + Report("py", "g0") + "' 2>&1";
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    ::pclose(p);
  }
  // This line is printed only when the first dial is refused with a status; had it been let in,
  // the script would pass on silently.
  EXPECT_NE(output.find("without: 401"), std::string::npos) << output;
  EXPECT_NE(output.find("with: {\"key\":\"master\""), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::test
