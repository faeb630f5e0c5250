// The Nacos client against the fake server over real loopback sockets: fetch and fail-over, login and
// token renewal, long-poll listeners, private directories, and credentials kept out of every output.
#include <gtest/gtest.h>

#include <fstream>

#include "common/base/clock.h"
#include "common/config/nacos_client.h"
#include "fixtures/fake_nacos.h"
#include "fixtures/io.h"
#include "nacos_test_support.h"

namespace kiv::config {
namespace {

using test::FakeNacos;
using testing::Changes;
using testing::DeadPort;
using testing::LoggedInNacos;
using testing::MustCreate;
using testing::ServerOf;
using testing::TempDir;
using testing::TestSettings;

// Closes a client at the end of a test so its listener thread ends.
struct Closer {
  std::shared_ptr<NacosClient> client;
  ~Closer() { client->Close(); }
};

TEST(NacosClientFetch, ContentOfTheNamespaceGroupAndDataId) {
  FakeNacos fake;
  // The fake takes namespace, group and data id, whereas GetConfig takes the data id first and the
  // group second. The two entries below differ from this one in just the namespace or just the
  // group, so ignoring either would return the wrong content.
  fake.SetConfig("cn-dev-", "server", "server", "redis: []\n");
  fake.SetConfig("", "server", "server", "public: 1\n");
  fake.SetConfig("cn-dev-", "other", "server", "other: 1\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir, "cn-dev-"));

  auto got = client->GetConfig("server", "server");
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_EQ(got.value, "redis: []\n");
  // One call costs one request for exactly this key.
  EXPECT_EQ(fake.ConfigGets("cn-dev-", "server", "server"), 1);
}

TEST(NacosClientFetch, AwaitableFormRunsOnTheCallersExecutor) {
  FakeNacos fake;
  fake.SetConfig("ns", "g", "d", "k: v\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir, "ns"));
  test::IoThread io;
  // Goes through the awaitable form instead of the blocking GetConfig and expects the same
  // content.
  auto got = test::Await(client->AsyncGetConfig("d", "g"));
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_EQ(got.value, "k: v\n");
}

TEST(NacosClientFetch, FailuresNameTheConfigurationAndTheServer) {
  FakeNacos fake;
  DeadPort dead;
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<NacosServer> servers;
    std::string expect_in_error;
  };
  // The three cases fail at different stages: an HTTP answer, the connection, and the address
  // itself. In the last one both servers fail, and the text must still hold the first server's
  // reason, not just the last one's.
  const Case cases[] = {
      {"missing", {ServerOf(fake)}, "http status 404"},
      {"refused connection", {dead.server()}, "127.0.0.1:" + std::to_string(dead.port()) + ": connect"},
      {"empty host among servers", {NacosServer{"", 8848, "/nacos"}, dead.server()}, ":8848: empty host"},
  };
  for (const auto& c : cases) {
    auto client = MustCreate(TestSettings(c.servers, dir, "cn-dev-"));
    auto got = client->GetConfig("server", "server");
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_NE(got.err.Text().find("dataId=\"server\" group=\"server\" namespace=\"cn-dev-\""),
              std::string::npos)
        << c.name << ": " << got.err.Text();
    EXPECT_NE(got.err.Text().find(c.expect_in_error), std::string::npos) << c.name << ": " << got.err.Text();
  }
}

TEST(NacosClientFetch, NextServerIsTriedWhenOneDoesNotAnswer) {
  FakeNacos fake;
  fake.SetConfig("", "g", "d", "from the live one");
  DeadPort dead;
  TempDir dir;
  // The dead server comes first in the list, so the content can only arrive by moving on to the
  // second.
  auto client = MustCreate(TestSettings({dead.server(), ServerOf(fake)}, dir));
  auto got = client->GetConfig("d", "g");
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_EQ(got.value, "from the live one");

  // A server error counts as no answer too.
  FakeNacos failing;
  // Far more failures than the test sends requests, so this server does not recover during it. The
  // count of one below shows that it was asked once and then passed over, not retried.
  failing.FailNext(FakeNacos::Endpoint::kConfig, 1000, 503);
  auto client2 = MustCreate(TestSettings({ServerOf(failing), ServerOf(fake)}, dir));
  got = client2->GetConfig("d", "g");
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_EQ(failing.Count(FakeNacos::Endpoint::kConfig), 1);

  // "Not found" settles it: the other server is not asked.
  FakeNacos empty;
  auto client3 = MustCreate(TestSettings({ServerOf(empty), ServerOf(fake)}, dir));
  got = client3->GetConfig("d", "g");
  EXPECT_FALSE(got.Ok());
  // The two fetches are those of the first and second clients. The third client stopped at its
  // first server's 404, although this one holds the configuration.
  EXPECT_EQ(fake.ConfigGets("", "g", "d"), 2);
}

TEST(NacosClientFetch, OversizedAnswerIsRefused) {
  FakeNacos fake;
  // The limit is 4 << 20 = 4194304 bytes. This body is one byte over it and is refused; the next
  // is exactly at the limit and is accepted whole.
  fake.SetConfig("", "g", "big", std::string((4 << 20) + 1, 'x'));
  fake.SetConfig("", "g", "fits", std::string(4 << 20, 'y'));
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir));
  auto big = client->GetConfig("big", "g");
  ASSERT_FALSE(big.Ok());
  EXPECT_NE(big.err.Text().find("larger than"), std::string::npos) << big.err.Text();
  auto fits = client->GetConfig("fits", "g");
  ASSERT_TRUE(fits.Ok()) << fits.err.Text();
  EXPECT_EQ(fits.value.size(), size_t(4 << 20));
}

TEST(NacosClientLogin, TokenRidesOnEveryRequestAndIsRenewedBeforeItExpires) {
  LoggedInNacos nacos("kiv", "s3cret", "", std::chrono::seconds(1000));
  FakeNacos& fake = nacos.fake;
  fake.SetConfig("", "g", "d", "v: 1\n");
  auto client = nacos.Client();
  // The fixed clock is shared by the whole process, so it is reset on every way out of the test,
  // including a failed ASSERT.
  struct ClockReset {
    ~ClockReset() { Clock::Reset(); }
  } clock_reset;
  // Fixed before the first request, so the token's lifetime of 1000 seconds is counted from a
  // known moment.
  Clock::SetFixedUnix(1'700'000'000);

  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  EXPECT_EQ(fake.Logins(), 1);

  // Past nine tenths of the lifetime the token is renewed ahead of its expiry.
  Clock::Advance(std::chrono::seconds(899));
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  EXPECT_EQ(fake.Logins(), 1);
  Clock::Advance(std::chrono::seconds(2));
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  EXPECT_EQ(fake.Logins(), 2);

  std::vector<std::string> tokens;
  for (const auto& r : fake.Requests()) {
    // Login requests are left out, since they carry no token yet. A fetch without a token is
    // recorded as an empty string, so it shows up in the comparison instead of being skipped.
    if (r.path == "/nacos/v1/cs/configs")
      tokens.push_back(r.params.count("accessToken") ? r.params.at("accessToken") : "");
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"token-1", "token-1", "token-1", "token-2"}));
}

TEST(NacosClientLogin, RevokedTokenLeadsToOneFreshLogin) {
  LoggedInNacos nacos;
  FakeNacos& fake = nacos.fake;
  fake.SetConfig("", "g", "d", "v: 1\n");
  auto client = nacos.Client();
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  // By the client's own reckoning the token is still good, so it learns of the revocation only
  // from the refused request. It then logs in and repeats the fetch within the same GetConfig
  // call, which is why the caller sees success and the login count is two.
  fake.RevokeTokens();
  auto got = client->GetConfig("d", "g");
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_EQ(fake.Logins(), 2);
}

TEST(NacosClientLogin, WithoutUserNameNoLoginIsTried) {
  FakeNacos fake;
  // The server insists on a login while the client has no user name. The refusal must reach the
  // caller as it is, without a login attempt that could not succeed.
  fake.RequireLogin("kiv", "s3cret");
  fake.SetConfig("", "g", "d", "v: 1\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir));
  auto got = client->GetConfig("d", "g");
  ASSERT_FALSE(got.Ok());
  EXPECT_NE(got.err.Text().find("http status 403"), std::string::npos) << got.err.Text();
  EXPECT_EQ(fake.Count(FakeNacos::Endpoint::kLogin), 0);
}

TEST(NacosClientListen, ChangeIsDeliveredOnTheClientsThreadAndPollingGoesOn) {
  FakeNacos fake;
  fake.SetConfig("cn-dev-", "server", "server", "v: 1\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir, "cn-dev-"));
  Closer closer{client};
  // Fetching first gives the listener a digest to report. Without it the current content would be
  // delivered at once, and the check for no changes below would fail.
  ASSERT_TRUE(client->GetConfig("server", "server").Ok());
  Changes changes;
  ASSERT_TRUE(client->ListenConfig("server", "server", changes.Callback()).Ok());
  // The poll reports the digest of the fetched content, so the server holds it: nothing changed yet.
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(changes.Seen().empty());

  fake.SetConfig("cn-dev-", "server", "server", "v: 2\n");
  // The second change waits until the first has been delivered. Set back to back, the two could be
  // covered by a single fetch, and "v: 2" would never be seen.
  ASSERT_TRUE(changes.WaitFor(1));
  fake.SetConfig("cn-dev-", "server", "server", "v: 3\n");
  ASSERT_TRUE(changes.WaitFor(2));

  auto seen = changes.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ns, "cn-dev-");
  EXPECT_EQ(seen[0].group, "server");
  EXPECT_EQ(seen[0].data_id, "server");
  EXPECT_EQ(seen[0].content, "v: 2\n");
  EXPECT_EQ(seen[1].content, "v: 3\n");
  // The callback runs on another thread than the caller's, so whatever it touches needs its own
  // synchronisation.
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());

  auto polls = fake.Requests();
  for (const auto& r : polls) {
    if (r.path != "/nacos/v1/cs/configs/listener") continue;
    EXPECT_EQ(r.headers.at("long-pulling-timeout"), "30000");
    // An entry starts with the data id and the group, each ended by the byte 0x02: 6 + 1 + 6 + 1 =
    // 14 characters. The digest that follows changes with the content and is not compared.
    EXPECT_EQ(r.params.at("Listening-Configs").substr(0, 14), "server\x02server\x02");
  }
}

TEST(NacosClientListen, ChangeMadeBeforeRegistrationIsStillDelivered) {
  FakeNacos fake;
  fake.SetConfig("", "g", "d", "old\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir));
  Closer closer{client};
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  // Changed between the fetch and the registration. The first poll reports the digest of the old
  // text, which no longer matches, so the server answers at once instead of holding the poll.
  fake.SetConfig("", "g", "d", "new\n");
  Changes changes;
  ASSERT_TRUE(client->ListenConfig("d", "g", changes.Callback()).Ok());
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(changes.Seen()[0].content, "new\n");
}

TEST(NacosClientListen, ListenerRecoversFromFailedPollsAndFetches) {
  FakeNacos fake;
  fake.SetConfig("", "g", "d", "v: 1\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir));
  Closer closer{client};
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  // The first poll loses its connection; the listener backs off and polls again.
  fake.FailNext(FakeNacos::Endpoint::kListener, 1, 0);
  Changes changes;
  ASSERT_TRUE(client->ListenConfig("d", "g", changes.Callback()).Ok());
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  // One poll that lost its connection and one that is now held.
  EXPECT_EQ(fake.Count(FakeNacos::Endpoint::kListener), 2);

  // After the change the fetch fails once, then the next poll answers an error status: the change is
  // still delivered, once.
  fake.FailNext(FakeNacos::Endpoint::kConfig, 1, 500);
  // Both failures are queued before the change, because the change releases the held poll
  // immediately. The polls then run: the second reports the change and its fetch fails, the third
  // gets status 500, the fourth reports the change again and its fetch succeeds, the fifth is
  // held. The repeat works only because a failed fetch leaves the old digest in place.
  fake.FailNext(FakeNacos::Endpoint::kListener, 1, 500);
  fake.SetConfig("", "g", "d", "v: 2\n");
  ASSERT_TRUE(changes.WaitFor(1));
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(fake.Count(FakeNacos::Endpoint::kListener), 5);
  auto seen = changes.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content, "v: 2\n");
}

// Lines of the client's log that hold text.
std::vector<std::string> LogLines(const TempDir& dir, const std::string& text) {
  std::vector<std::string> out;
  std::ifstream in(dir / "log/nacos-client.log");
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A run of failures is one ERROR line when it begins and one INFO line when a request is answered again,
// however many requests failed in between; a failed fetch that another server makes good is no outage.
TEST(NacosClientListen, FailuresAreOneLineWhenTheyBeginAndOneWhenTheyEnd) {
  FakeNacos fake;
  fake.SetConfig("", "g", "d", "v: 1\n");
  {
    // This block has its own directory and therefore its own log, which keeps its lines out of the
    // counts taken further down.
    TempDir dir;
    DeadPort dead;
    auto client = MustCreate(TestSettings({dead.server(), ServerOf(fake)}, dir));
    ASSERT_TRUE(client->GetConfig("d", "g").Ok());
    EXPECT_TRUE(LogLines(dir, "unreachable").empty());
  }
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir));
  Closer closer{client};
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());

  constexpr int kFailures = 12;
  // Twelve polls in a row lose their connection, and the thirteenth is held. Waiting for the held
  // poll means that the whole run of failures is over before the log is examined.
  fake.FailNext(FakeNacos::Endpoint::kListener, kFailures, 0);
  Changes changes;
  ASSERT_TRUE(client->ListenConfig("d", "g", changes.Callback()).Ok());
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(fake.Count(FakeNacos::Endpoint::kListener), kFailures + 1);
  // The held poll is answered by a change.
  fake.SetConfig("", "g", "d", "v: 2\n");
  ASSERT_TRUE(changes.WaitFor(1));

  // The spaces around the level match it as a word of its own, not as part of a longer one.
  auto down = LogLines(dir, " ERROR ");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_NE(down[0].find(" ERROR nacos unreachable: listen dataId=\"d\" group=\"g\" namespace=\"\": "),
            std::string::npos)
      << down[0];
  auto up = LogLines(dir, "nacos reachable again");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(up[0].find(" INFO nacos reachable again after "), std::string::npos) << up[0];
  // The closing line carries the number of failed requests, so the length of the outage is not
  // lost although the single failures are not logged.
  EXPECT_NE(up[0].find(", " + std::to_string(kFailures) + " failed requests"), std::string::npos) << up[0];
  // Retries must not turn up at a lower level either.
  EXPECT_TRUE(LogLines(dir, " WARN ").empty());
}

// A fetch that no server answers: the error goes to the caller every time, the log has it once.
TEST(NacosClientFetch, RepeatedFailedFetchesAreOneLine) {
  DeadPort dead;
  TempDir dir;
  auto client = MustCreate(TestSettings({dead.server()}, dir));
  // Every call returns its own error, and the outage that began with the first call is still going
  // on at the fifth, so no second line is due.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(client->GetConfig("d", "g").Ok());
  auto down = LogLines(dir, "unreachable");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_NE(
      down[0].find(" ERROR nacos unreachable: fetch dataId=\"d\" group=\"g\" namespace=\"\": 127.0.0.1:" +
                   std::to_string(dead.port())),
      std::string::npos)
      << down[0];
}

TEST(NacosClientListen, RemovedConfigIsNotDeliveredAndItsReturnIs) {
  FakeNacos fake;
  fake.SetConfig("", "g", "d", "v: 1\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir));
  Closer closer{client};
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  Changes changes;
  ASSERT_TRUE(client->ListenConfig("d", "g", changes.Callback()).Ok());
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  // Taken while the poll is held, so the one fetch caused by the removal can be told apart from
  // earlier ones.
  int gets_before = fake.ConfigGets("", "g", "d");
  fake.RemoveConfig("", "g", "d");
  // The listener sees the removal (one more fetch, answered "not found") and polls again.
  ASSERT_TRUE(
      test::WaitFor([&] { return fake.ConfigGets("", "g", "d") == gets_before + 1 && fake.HeldPolls() == 1; },
                    std::chrono::seconds(60)));
  fake.SetConfig("", "g", "d", "v: back\n");
  ASSERT_TRUE(changes.WaitFor(1));
  auto seen = changes.Seen();
  // One delivery in total: the removal did not call the callback, and the new content did.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content, "v: back\n");
}

TEST(NacosClientListen, ListenerFollowsLoginAndTokenRevocation) {
  LoggedInNacos nacos;
  FakeNacos& fake = nacos.fake;
  fake.SetConfig("", "g", "d", "v: 1\n");
  auto client = nacos.Client();
  Changes changes;
  ASSERT_TRUE(client->ListenConfig("d", "g", changes.Callback()).Ok());
  // Never fetched: the first poll reports no digest and the current content is delivered.
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(changes.Seen()[0].content, "v: 1\n");
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));

  // Revoked while a poll is held, so the listener meets the refusal on its own thread, with no
  // caller to report it to. It has to log in again by itself before it can deliver the change.
  fake.RevokeTokens();
  fake.SetConfig("", "g", "d", "v: 2\n");
  ASSERT_TRUE(changes.WaitFor(2));
  EXPECT_EQ(changes.Seen()[1].content, "v: 2\n");
  // The first login and at least one after the revocation; the exact number is left open.
  EXPECT_GE(fake.Logins(), 2);
}

TEST(NacosClientListen, CloseEndsTheListener) {
  FakeNacos fake;
  fake.SetConfig("", "g", "d", "v: 1\n");
  TempDir dir;
  auto client = MustCreate(TestSettings({ServerOf(fake)}, dir));
  ASSERT_TRUE(client->GetConfig("d", "g").Ok());
  Changes changes;
  ASSERT_TRUE(client->ListenConfig("d", "g", changes.Callback()).Ok());
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  // Called while a poll is held, so it has to break off a request that would otherwise stay open
  // until its long-poll timeout.
  client->Close();
  // The held poll's connection is gone once the server notices the close.
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 0; }, std::chrono::seconds(60)));
  // After Close both calls return an error; the client cannot be put back to use.
  EXPECT_FALSE(client->ListenConfig("d", "g", changes.Callback()).Ok());
  EXPECT_FALSE(client->GetConfig("d", "g").Ok());
}

TEST(NacosClientDirs, LogAndCacheDirectoriesAreOwnerOnly) {
  FakeNacos fake;
  TempDir dir;
  auto s = TestSettings({ServerOf(fake)}, dir);
  // None of these levels exists yet. The client creates them all, and the checks below cover the
  // outermost and the innermost, so a parent left open to others would be noticed.
  s.client.log_dir = dir / "deep/nested/log";
  // Created beforehand with wider permissions, to show that the client also tightens a directory
  // it did not make.
  ASSERT_EQ(::mkdir((dir / "cache").c_str(), 0755), 0);
  s.client.cache_dir = dir / "cache";
  auto client = MustCreate(s);
  EXPECT_EQ(testing::PermissionsOf(dir / "deep"), 0700u);
  EXPECT_EQ(testing::PermissionsOf(dir / "deep/nested/log"), 0700u);
  EXPECT_EQ(testing::PermissionsOf(dir / "cache"), 0700u);  // an existing directory is narrowed

  std::ofstream(dir / "not-a-dir") << "x";
  s.client.cache_dir = dir / "not-a-dir";
  // Calls Create directly because a failure is expected here. A cache path that is a regular file
  // stops the creation of the client, with an error instead of a later surprise.
  auto bad = NacosClient::Create(s.servers, s.client);
  ASSERT_FALSE(bad.Ok());
  EXPECT_NE(bad.err.Text().find("not a directory"), std::string::npos) << bad.err.Text();
}

TEST(NacosClientSecrets, CredentialsNeverLeaveTheLoginRequest) {
  const std::string user = "kiv-operator-7f3a";
  // The punctuation would be changed by percent-encoding, which could hide a copy from a plain
  // search. The short run of letters and digits searched for at the end survives encoding and so
  // finds such a copy too.
  const std::string password = "pw-Zq8!x7#Lk2%uniq";
  LoggedInNacos nacos(user, password, "cn-dev-");
  FakeNacos& fake = nacos.fake;
  fake.SetConfig("cn-dev-", "server", "server", "v: 1\n");

  // Collects the error texts of all failing calls, to be searched together with the standard
  // output and the files.
  std::string errors;
  ::testing::internal::CaptureStdout();
  {
    auto client = nacos.Client();
    ASSERT_TRUE(client->GetConfig("server", "server").Ok());
    Changes changes;
    ASSERT_TRUE(client->ListenConfig("server", "server", changes.Callback()).Ok());
    ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
    // Forces a second login from a client that is already listening, so the renewal path is
    // covered by the search as well.
    fake.RevokeTokens();
    fake.SetConfig("cn-dev-", "server", "server", "v: 2\n");
    ASSERT_TRUE(changes.WaitFor(1));
    errors += client->GetConfig("missing", "server").err.Text();

    // A wrong password and a server that answers errors: the texts still hold no credentials.
    nacos.settings.client.password = password + "-wrong";
    std::string refusal = nacos.Client()->GetConfig("server", "server").err.Text();
    EXPECT_NE(refusal.find("login refused"), std::string::npos) << refusal;
    errors += refusal;
    // Ends the clients before the output and the files are collected, so no listener thread is
    // still writing while they are read.
    nacos.CloseClients();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string files = testing::ReadTree(nacos.dir.path());

  // Guards the searches that follow: if nothing had been logged, they would pass without having
  // examined anything.
  EXPECT_NE(files.find("logged in"), std::string::npos) << "the client log was written";
  for (const std::string& secret : {password, std::string("Zq8"), user}) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << secret << " in errors: " << errors;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " on stdout";
    EXPECT_EQ(files.find(secret), std::string::npos) << secret << " under the client's directories";
  }
}

}  // namespace
}  // namespace kiv::config
