// Choosing the Redis client by name from the server configuration, and the pipeline logging hook.
#include "common/db/redis_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "fixtures/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/runtime.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/stdout_to_file.h"
#include "fixtures/tls_files.h"

namespace kiv::db {
namespace {

namespace fs = std::filesystem;

// Takes a YAML `redis:` list through its stages (decoding into RedisConfig entries, choosing one
// by name, converting it to RedisOptions) and then runs the whole path with NewRedis. The early
// tests build a Configuration in memory with FromText and need no server. The NewRedisTest tests
// write server-dev.yaml into a temporary working directory, because NewRedis finds its
// configuration there, and several of them send commands to a private server. CommandText is
// checked directly on hand-made replies, and its output is met again in the log lines of a debug
// entry's pipeline.
config::Configuration FromText(const std::string& text) {
  config::Configuration c;
  Error err = c.ReadConfig(text);
  // ASSERT_ macros return without a value, so a function with a result has to use EXPECT_: a parse
  // failure is recorded and the calling test goes on with whatever c holds.
  EXPECT_FALSE(err) << err.Text();
  return c;
}

TEST(RedisConfigTest, DecodesEveryFieldWithoutRegardToCase) {
  auto c = FromText(R"(
redis:
  - name: cluster1
    HOST: 10.0.0.1:6380
    Password: secret
    db: "3"
    minIdleConns: 2
    MaxConnAge: 600
    idletimeout: 30
    POOLSIZE: 50
    debug: true
  - Name: other
)");
  auto r = DecodeRedisConfigs(c);
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  // Fatal on a wrong count, since the indexing below would otherwise run past the vector.
  ASSERT_EQ(r.value.size(), 2u);
  const RedisConfig& a = r.value[0];
  EXPECT_EQ(a.Name, "cluster1");
  EXPECT_EQ(a.Host, "10.0.0.1:6380");
  EXPECT_EQ(a.Password, "secret");
  // The YAML value is the quoted string "3", so numeric text is accepted for an integer field;
  // text that is no number, such as "one", is a decoding error.
  EXPECT_EQ(a.DB, 3);
  EXPECT_EQ(a.MinIdleConns, 2);
  EXPECT_EQ(a.MaxConnAge, 600);
  EXPECT_EQ(a.IdleTimeout, 30);
  EXPECT_EQ(a.PoolSize, 50);
  EXPECT_TRUE(a.Debug);
  const RedisConfig& b = r.value[1];
  EXPECT_EQ(b.Name, "other");
  // Keys absent from an entry leave empty text, 0 or false, and nothing carries over from the
  // entry before it.
  EXPECT_EQ(b.Host, "");
  EXPECT_EQ(b.DB, 0);
  EXPECT_EQ(b.PoolSize, 0);
  EXPECT_FALSE(b.Debug);
}

TEST(RedisConfigTest, DecodesUsernameAndTlsKeysWithoutRegardToCase) {
  auto c = FromText(R"(
redis:
  - name: cluster1
    host: redis.internal:6380
    UserName: kiv
    password: pw
    TLS: true
    caFile: /etc/kiv/ca.pem
    CERTFILE: /etc/kiv/client.pem
    keyfile: /etc/kiv/client.key
    serverName: redis.example
  - name: plain
)");
  // Goes through ChooseRedisOptions rather than the decoder alone, so both the key matching and
  // the copying into the nested tls options are covered.
  auto r = ChooseRedisOptions(c, "cluster1");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  EXPECT_EQ(r.value.username, "kiv");
  EXPECT_EQ(r.value.password, "pw");
  EXPECT_TRUE(r.value.tls.enabled);
  EXPECT_EQ(r.value.tls.ca_file, "/etc/kiv/ca.pem");
  EXPECT_EQ(r.value.tls.cert_file, "/etc/kiv/client.pem");
  EXPECT_EQ(r.value.tls.key_file, "/etc/kiv/client.key");
  EXPECT_EQ(r.value.tls.server_name, "redis.example");

  auto plain = ChooseRedisOptions(c, "plain");
  ASSERT_TRUE(plain.Ok()) << plain.err.Text();
  EXPECT_EQ(plain.value.username, "");
  EXPECT_FALSE(plain.value.tls.enabled);
  EXPECT_EQ(plain.value.tls.ca_file, "");

  // The path in the error is made of the entry's zero-based position in the list and the field's
  // own spelling: the file says "tls" in its first entry, the error says '[0].TLS'.
  auto bad = ChooseRedisOptions(FromText("redis:\n  - name: cluster1\n    tls: sometimes\n"), "cluster1");
  ASSERT_FALSE(bad.Ok());
  EXPECT_NE(bad.err.Text().find("'[0].TLS'"), std::string::npos) << bad.err.Text();
}

TEST(RedisConfigTest, DecodesSentinelAndClusterEntries) {
  // Kept as a string because the failing case below appends a third entry to it; the raw text must
  // end in a newline for that entry to start on its own line.
  const std::string good_entries = R"(
redis:
  - name: failover
    password: data-pw
    Sentinel:
      MasterName: mymaster
      addrs: ["10.0.0.1:26379", "10.0.0.2:26379"]
      username: watcher
      password: sentinel-pw
  - name: spread
    CLUSTER: true
    Addrs: ["10.0.1.1:7000", "10.0.1.2:7000"]
)";
  auto failover = ChooseRedisOptions(FromText(good_entries), "failover");
  ASSERT_TRUE(failover.Ok()) << failover.err.Text();
  // The data servers and the sentinels have separate credentials: the entry's own password must
  // not end up in the sentinel options, nor the sentinel's here.
  EXPECT_EQ(failover.value.password, "data-pw");
  EXPECT_EQ(failover.value.sentinel.master_name, "mymaster");
  EXPECT_EQ(failover.value.sentinel.addrs, (std::vector<std::string>{"10.0.0.1:26379", "10.0.0.2:26379"}));
  EXPECT_EQ(failover.value.sentinel.username, "watcher");
  EXPECT_EQ(failover.value.sentinel.password, "sentinel-pw");
  EXPECT_FALSE(failover.value.cluster);

  auto spread = ChooseRedisOptions(FromText(good_entries), "spread");
  ASSERT_TRUE(spread.Ok()) << spread.err.Text();
  EXPECT_TRUE(spread.value.cluster);
  EXPECT_EQ(spread.value.addrs, (std::vector<std::string>{"10.0.1.1:7000", "10.0.1.2:7000"}));
  EXPECT_TRUE(spread.value.sentinel.master_name.empty());

  // Every wrong kind is named with its path, all at once.
  auto bad = DecodeRedisConfigs(FromText(good_entries + R"(  - name: bad
    cluster: maybe
    addrs: 10.0.0.1:7000
    sentinel: [1]
)"));
  // The two good entries come first, so the bad one has index 2. Three of its fields are wrong and
  // one error text must name them all; a single address given for Addrs is refused, not taken as a
  // list of one.
  EXPECT_FALSE(bad.Ok());
  EXPECT_NE(bad.err.Text().find("'[2].Cluster'"), std::string::npos) << bad.err.Text();
  EXPECT_NE(bad.err.Text().find("'[2].Addrs' expected type 'list'"), std::string::npos) << bad.err.Text();
  EXPECT_NE(bad.err.Text().find("'[2].Sentinel' expected type 'map'"), std::string::npos) << bad.err.Text();
}

// Keys match in any case but names do not: "cluster1" passes over "Cluster1", stops at the entry
// with first:1 and never gets to second:1.
TEST(RedisConfigTest, ChoosesTheFirstEntryWithExactlyTheName) {
  auto c = FromText(R"(
redis:
  - name: Cluster1
    host: upper:1
  - name: cluster1
    host: first:1
    idleTimeout: 30
  - name: cluster1
    host: second:1
)");
  auto r = ChooseRedisOptions(c, "cluster1");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  EXPECT_EQ(r.value.host, "first:1");
  // The plain number in the file counts seconds.
  EXPECT_EQ(r.value.idle_timeout, std::chrono::seconds(30));

  auto missing = ChooseRedisOptions(c, "CLUSTER1");
  EXPECT_FALSE(missing.Ok());
  EXPECT_EQ(missing.err.Text(), "not found redis db CLUSTER1");

  // No redis key, a null value, an empty list and a list without the name all give the same "not
  // found" error; none of them counts as a decoding error.
  for (const char* text : {"other: 1\n", "redis:\n", "redis: []\n", "redis:\n  - name: cluster2\n"}) {
    auto none = ChooseRedisOptions(FromText(text), "cluster1");
    EXPECT_EQ(none.err.Text(), "not found redis db cluster1") << text;
  }
}

TEST(RedisConfigTest, PoolSettingsApplyOnlyAboveZero) {
  // Expected values come from a default-constructed RedisOptions, so the test keeps holding when a
  // default is changed.
  const RedisOptions defaults;
  RedisConfig zero;
  zero.Host = "h:1";
  RedisOptions o = ToRedisOptions(zero);
  EXPECT_EQ(o.host, "h:1");
  EXPECT_EQ(o.password, "");
  EXPECT_EQ(o.db, 0);
  EXPECT_EQ(o.pool_size, defaults.pool_size);
  EXPECT_EQ(o.min_idle_conns, defaults.min_idle_conns);
  EXPECT_EQ(o.idle_timeout, defaults.idle_timeout);
  EXPECT_EQ(o.max_conn_age, defaults.max_conn_age);
  EXPECT_FALSE(o.debug);

  // Negative numbers must behave like zero: passed on, a pool size of -1 or an idle timeout of -30
  // seconds would replace a usable default.
  RedisConfig negative = zero;
  negative.PoolSize = -1;
  negative.MinIdleConns = -5;
  negative.IdleTimeout = -30;
  negative.MaxConnAge = -1;
  o = ToRedisOptions(negative);
  EXPECT_EQ(o.pool_size, defaults.pool_size);
  EXPECT_EQ(o.min_idle_conns, defaults.min_idle_conns);
  EXPECT_EQ(o.idle_timeout, defaults.idle_timeout);
  EXPECT_EQ(o.max_conn_age, defaults.max_conn_age);

  // The smallest check that values above zero do get through, with both durations turned from
  // plain numbers into seconds.
  RedisConfig set = zero;
  set.Password = "pw";
  set.DB = 2;
  set.PoolSize = 20;
  set.MinIdleConns = 3;
  set.IdleTimeout = 30;
  set.MaxConnAge = 3600;
  set.Debug = true;
  o = ToRedisOptions(set);
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.db, 2);
  EXPECT_EQ(o.pool_size, 20);
  EXPECT_EQ(o.min_idle_conns, 3);
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.max_conn_age, std::chrono::seconds(3600));
  EXPECT_TRUE(o.debug);

  // An empty Host keeps the client's default address.
  EXPECT_EQ(ToRedisOptions(RedisConfig{}).host, defaults.host);
}

// The debug hook's text of a command never holds a password, whatever the command's case.
TEST(CommandTextTest, PasswordsAreMasked) {
  // The initializers are positional: type, text, integer, elements.
  Reply ok{Reply::Type::kStatus, "OK", 0, {}};
  Result<Reply> done{ok, {}};
  Result<Reply> refused{{}, Error("WRONGPASS invalid username-password pair or user is disabled.")};
  struct Case {
    std::vector<std::string> args;
    // Null means no outcome, and the text then ends after the arguments with no colon. The
    // pointers refer to the locals above, which outlive the table.
    const Result<Reply>* outcome;
    std::string want;
  };
  // What is masked depends on the command and the position. AUTH hides its last argument, so a
  // user name before it stays readable; HELLO hides the second argument after its AUTH word and
  // keeps what follows, such as SETNAME n. A bare AUTH has nothing to hide and must not be read
  // past its end. In the SET case "auth" is only a key, so the value stays.
  const std::vector<Case> cases = {
      {{"AUTH", "s3cret"}, &done, "AUTH ***: OK"},
      {{"auth", "kiv", "s3cret"},
       &refused,
       "auth kiv ***: WRONGPASS invalid username-password pair or user is disabled."},
      {{"AUTH"}, nullptr, "AUTH"},
      {{"HELLO", "3", "AUTH", "kiv", "s3cret", "SETNAME", "n"}, nullptr, "HELLO 3 AUTH kiv *** SETNAME n"},
      {{"hello", "3", "auth", "kiv", "s3cret"}, nullptr, "hello 3 auth kiv ***"},
      {{"SET", "auth", "s3cret"}, &done, "SET auth s3cret: OK"},
  };
  for (const Case& tc : cases) EXPECT_EQ(CommandText(tc.args, tc.outcome), tc.want);
}

// ChooseRedisOptions hands on the decoder's text without a prefix of its own, even though the
// faulty entry is the one asked for.
TEST(RedisConfigTest, DecodingErrorIsReturnedUnchanged) {
  auto c = FromText("redis:\n  - name: cluster1\n    db: one\n");
  auto r = ChooseRedisOptions(c, "cluster1");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.err.Text(),
            "1 error(s) decoding:\n\n* cannot parse '[0].DB' as int: \"one\" is not an integer");
}

TEST(CommandTextTest, ArgumentsThenErrorOrReply) {
  auto reply = [](Reply r) { return Result<Reply>{std::move(r), {}}; };
  Reply ok{Reply::Type::kStatus, "OK", 0, {}};
  Reply one{Reply::Type::kInteger, "", 1, {}};
  // Mixes a string, a nil and an integer, because elements are written by their own type inside
  // the brackets: [a <nil> 1].
  Reply arr{Reply::Type::kArray, "", 0, {Reply{Reply::Type::kString, "a", 0, {}}, Reply{}, one}};
  Result<Reply> failed{{}, Error("WRONGTYPE Operation against a key holding the wrong kind of value")};

  struct Case {
    std::vector<std::string> args;
    // The table owns its outcomes; an empty optional is turned into the null pointer that
    // CommandText takes for "no outcome".
    std::optional<Result<Reply>> outcome;
    std::string want;
  };
  // A nil reply at the top level adds nothing, so "get missing" looks like a command without an
  // outcome, while a nil inside an array is written as <nil>. An error takes the place of the
  // reply after the colon.
  const std::vector<Case> cases = {
      {{"set", "lock:g:p1", "1", "ex", "5", "nx"}, reply(ok), "set lock:g:p1 1 ex 5 nx: OK"},
      {{"zadd", "rank:g:p1", "12", "a:1"}, reply(one), "zadd rank:g:p1 12 a:1: 1"},
      {{"lrange", "master:g:p1", "0", "-1"}, reply(arr), "lrange master:g:p1 0 -1: [a <nil> 1]"},
      {{"get", "missing"}, reply(Reply{}), "get missing"},
      {{"lpush", "info:x", "v"},
       failed,
       "lpush info:x v: WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"ping"}, std::nullopt, "ping"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(CommandText(tc.args, tc.outcome ? &*tc.outcome : nullptr), tc.want);
  }
}

// ---- NewRedis against a real server ----

using test::ScopedEnv;

// Runs in a temp working directory holding server-dev.yaml.
class NewRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
    // tmpl holds the real path.
    std::string tmpl = (fs::path(::testing::TempDir()) / "kiv_newredis_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Has to be read before the directory changes, or TearDown would have no way back.
    old_wd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The working directory belongs to the whole process: leave the temporary one before deleting
    // it, or later tests would start in a directory that no longer exists.
    fs::current_path(old_wd_);
    fs::remove_all(dir_);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // NewRedis reads it. Opening truncates, so a second call replaces the earlier configuration.
  void WriteServerConfig(const std::string& text) { std::ofstream(dir_ / "server-dev.yaml") << text; }

  fs::path dir_;
  fs::path old_wd_;
  // Members are constructed before SetUp, so a MODE, CONFIG_TYPE or APP_HOME from the developer's
  // shell cannot steer the lookup away from server-dev.yaml in the temporary directory.
  ScopedEnv mode_{"MODE", nullptr};
  ScopedEnv type_{"CONFIG_TYPE", nullptr};
  ScopedEnv app_home_{"APP_HOME", nullptr};
};

// The configuration is looked up afresh by each call: the same name fails first for want of a file
// and then, once one is written, for want of an entry.
TEST_F(NewRedisTest, ConfigurationErrorsComeBackUnchanged) {
  auto no_file = NewRedis(IoContext().get_executor(), "cluster1");
  EXPECT_EQ(no_file.value, nullptr);
  EXPECT_EQ(no_file.err.Text(), "Config File \"server-dev\" Not Found in \"[" + dir_.string() + "]\"");

  WriteServerConfig("redis:\n  - name: cluster2\n    host: 127.0.0.1:1\n");
  auto not_found = NewRedis(IoContext().get_executor(), "cluster1");
  EXPECT_EQ(not_found.value, nullptr);
  EXPECT_EQ(not_found.err.Text(), "not found redis db cluster1");

  // Overrides the fixture's setting until the test ends. The next call asks for cluster2, which
  // the file does contain, so the type alone can be the reason for the failure.
  ScopedEnv type("CONFIG_TYPE", "zk");
  EXPECT_EQ(NewRedis(IoContext().get_executor(), "cluster2").err.Text(), "not support config type");
}

TEST_F(NewRedisTest, MadeWhileTheServerIsDownAndConnectsOnFirstCommand) {
  // A deferred server knows its address before it runs, which lets the configuration name it while
  // nothing is listening there.
  test::RedisServer server(test::RedisServer::Options().Deferred());
  WriteServerConfig("redis:\n  - name: cluster1\n    host: " + server.host() + "\n");
  // An unreachable server is no error at this point; creation fails for configuration problems
  // only.
  auto r = NewRedis(IoContext().get_executor(), "cluster1");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  ASSERT_NE(r.value, nullptr);
  EXPECT_EQ(r.value->options().host, server.host());

  server.Start();
  test::IoThread io;
  auto client = r.value;
  auto set = test::Await(client->Command({"SET", "k", "v"}));
  ASSERT_TRUE(set.Ok()) << set.err.Text();
  // Read back through the fixture, not the client under test, so the write is known to have
  // reached the server.
  EXPECT_EQ(server.Cli({"GET", "k"}), "v");
  client->Close();
}

TEST_F(NewRedisTest, PasswordAndDatabaseOfTheEntry) {
  test::RedisServer server(test::RedisServer::Options().Password("s3cret"));
  // Both entries name the same password-protected server; "plain" leaves the password out.
  WriteServerConfig("redis:\n  - name: cluster1\n    host: " + server.host() +
                    "\n    password: s3cret\n    db: 2\n"
                    "  - name: plain\n    host: " +
                    server.host() + "\n    db: 0\n");
  test::IoThread io;

  auto r = NewRedis(IoContext().get_executor(), "cluster1");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  auto set = test::Await(r.value->Command({"SET", "in-db-2", "v"}));
  ASSERT_TRUE(set.Ok()) << set.err.Text();
  EXPECT_EQ(server.CliDb(2, {"GET", "in-db-2"}), "v");
  // Found in database 2 but not where the plain Cli looks, which shows that the entry's db was
  // selected before the SET ran.
  EXPECT_EQ(server.Cli({"EXISTS", "in-db-2"}), "0");
  r.value->Close();

  // DB 0 and no password: the connection sends neither, so the server refuses the command.
  auto plain = NewRedis(IoContext().get_executor(), "plain");
  ASSERT_TRUE(plain.Ok()) << plain.err.Text();
  // A missing password does not show when the client is made, only in the result of its first
  // command.
  auto refused = test::Await(plain.value->Command({"SET", "in-db-0", "v"}));
  EXPECT_FALSE(refused.Ok());
  EXPECT_NE(refused.err.Text().find("NOAUTH"), std::string::npos) << refused.err.Text();
  plain.value->Close();
}

// The entry's ACL user over TLS with a client certificate: the server runs the client's commands as that
// user, on its TLS port.
TEST_F(NewRedisTest, UsernameAndTlsOfTheEntry) {
  test::TlsFiles files;
  // The default user and kiv have different passwords, so logging in with kiv-pw works only if the
  // user name is sent along with it.
  test::RedisServer server(test::RedisServer::Options()
                               .Password("admin-pw")
                               .ConfigLine("user kiv on >kiv-pw ~* &* +@all")
                               .TlsPort(files.server_cert(), files.server_key(), files.ca(), true));
  WriteServerConfig("redis:\n  - name: cluster1\n    host: " + server.tls_host() +
                    "\n    username: kiv\n    password: kiv-pw\n    tls: true\n    cafile: " + files.ca() +
                    "\n    certfile: " + files.client_cert() + "\n    keyfile: " + files.client_key() + "\n");
  test::IoThread io;
  auto r = NewRedis(IoContext().get_executor(), "cluster1");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  auto who = test::Await(r.value->Command({"ACL", "WHOAMI"}));
  ASSERT_TRUE(who.Ok()) << who.err.Text();
  EXPECT_EQ(who.value.str, "kiv");
  auto clients = server.ClientList();
  ASSERT_EQ(clients.size(), 1u);
  // laddr is the server's own end of the connection, so it tells the TLS port from the plain one.
  // The spaces around the address stop a port that merely begins with the same digits from
  // matching.
  EXPECT_NE(clients[0].find(" laddr=" + server.tls_host() + " "), std::string::npos) << clients[0];
  EXPECT_NE(clients[0].find(" user=kiv "), std::string::npos) << clients[0];
  r.value->Close();
}

// Start-up stops on these (InitDB returns the error); only the chosen entry counts.
TEST_F(NewRedisTest, BadUserOrTlsSettingsOfTheEntryAreRefusedWithItsName) {
  test::TlsFiles files;
  // Never created, while its directory exists, so opening it gives "No such file or directory".
  const std::string missing = files.dir() + "/missing.pem";
  struct Case {
    std::string keys;  // YAML lines of the entry cluster1 besides its name and host
    std::string want;
  };
  // Each row breaks one rule, and the expected text is compared whole, so the error must name both
  // the entry and the setting at fault.
  const std::vector<Case> cases = {
      {"tls: true", "redis entry cluster1: tls: tls needs cafile, the CA bundle that verifies the server"},
      {"tls: true\n    cafile: " + missing,
       "redis entry cluster1: tls: cannot read cafile " + missing + ": No such file or directory"},
      {"tls: true\n    cafile: " + files.ca() + "\n    certfile: " + files.client_cert(),
       "redis entry cluster1: tls: certfile needs keyfile"},
      {"cafile: " + files.ca(),
       "redis entry cluster1: tls: cafile, certfile, keyfile and servername need tls: true"},
      {"username: kiv", "redis entry cluster1: username needs a password"},
      {"sentinel: {masterName: m}", "redis entry cluster1: sentinel needs the sentinels' addrs"},
      {"sentinel: {addrs: [\"127.0.0.1:1\"]}", "redis entry cluster1: sentinel addrs need a masterName"},
      {"sentinel: {masterName: m, addrs: [\"127.0.0.1:1\"]}\n    cluster: true",
       "redis entry cluster1: sentinel and cluster cannot both be set"},
      {"addrs: [\"127.0.0.1:1\"]", "redis entry cluster1: addrs are the seeds of a cluster: set cluster"},
      {"cluster: true\n    db: 1", "redis entry cluster1: a cluster has database 0 only"},
  };
  for (const Case& tc : cases) {
    // The first line of tc.keys gets its indentation here; further lines bring their own four
    // spaces, without which they would fall outside the entry.
    WriteServerConfig("redis:\n  - name: cluster1\n    host: 127.0.0.1:1\n    " + tc.keys + "\n");
    auto r = NewRedis(IoContext().get_executor(), "cluster1");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.err.Text(), tc.want);
  }

  // The entry "other" has tls without a cafile, which the first row above shows to be refused when
  // chosen. Asking for cluster1 succeeds all the same, although nothing needs to listen at its
  // address.
  WriteServerConfig("redis:\n  - name: other\n    tls: true\n  - name: cluster1\n    host: 127.0.0.1:1\n");
  auto r = NewRedis(IoContext().get_executor(), "cluster1");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  r.value->Close();
}

TEST_F(NewRedisTest, DebugEntryLogsEveryPipelinedCommand) {
  test::RedisServer server;
  WriteServerConfig("redis:\n  - name: cluster1\n    host: " + server.host() +
                    "\n    debug: true\n  - name: quiet\n    host: " + server.host() + "\n");
  // Makes info:a a string, so in the pipeline below GET succeeds and LPUSH fails with WRONGTYPE:
  // one run gives a reply line and an error line.
  server.Cli({"SET", "info:a", "x"});
  test::IoThread io;
  const std::string out = (dir_ / "stdout.log").string();
  {
    // Declared first in the block and so destroyed last: both clients are made, used and closed
    // while stdout is redirected, and the redirection is over before the file is read.
    test::StdoutToFile redirect(out);
    auto loud = NewRedis(IoContext().get_executor(), "cluster1");
    auto quiet = NewRedis(IoContext().get_executor(), "quiet");
    ASSERT_TRUE(loud.Ok() && quiet.Ok());
    auto results = test::Await(loud.value->Pipeline({{"GET", "info:a"}, {"LPUSH", "info:a", "y"}}));
    ASSERT_EQ(results.size(), 2u);
    (void)test::Await(loud.value->Command({"GET", "info:a"}));  // single commands are not logged
    (void)test::Await(quiet.value->Pipeline({{"GET", "info:a"}}));
    loud.value->Close();
    quiet.value->Close();
  }
  std::ifstream in(out);
  std::vector<std::string> entries;
  for (std::string line; std::getline(in, line);) {
    // Other log lines may land in the same file, so only those with the hook's prefix are counted.
    if (line.find("redis:") != std::string::npos) entries.push_back(line);
  }
  // Exactly the two commands of the debug client's pipeline; a logged single command or a line
  // from the quiet client would raise the count.
  ASSERT_EQ(entries.size(), 2u);
  // Development form (MODE unset): time, level, caller, message.
  EXPECT_NE(entries[0].find("\tINFO\t"), std::string::npos);
  // The leading tab and the match at the end pin the whole message: nothing stands between the
  // caller column and "redis:", and nothing follows the reply.
  EXPECT_TRUE(entries[0].ends_with("\tredis:GET info:a: x")) << entries[0];
  EXPECT_TRUE(
      entries[1].ends_with("\tredis:LPUSH info:a y: WRONGTYPE Operation against a key holding the wrong "
                           "kind of value"))
      << entries[1];
}

}  // namespace
}  // namespace kiv::db
