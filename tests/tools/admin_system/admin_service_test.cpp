// kiv-admin against the layout a running kiv-master really writes: real WebSocket nodes report, the
// service elects into a private Redis, and the tool reads it back, checks it, and follows its
// announcements.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <ctime>
#include <memory>
#include <set>
#include <tuple>

#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"
#include "tools/admin_run.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Started 100 s ago, so registration ranks the node (it ranks only nodes up for more than 10 s).
std::string Report(const std::string& id, const std::string& gid, int pn, int node_type) {
  // The id and gid go into the JSON text without escaping, so they must hold no quotes or
  // backslashes. Taking StartAt from the clock at send time keeps the node's age at about 100 s
  // however late in a run it reports.
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid + R"(","Isp":1,"Pn":)" +
         std::to_string(pn) + R"(,"StartAt":)" + std::to_string(int64_t(std::time(nullptr)) - 100) +
         R"(,"SourceGid":"","NodeType":)" + std::to_string(node_type) + "}}";
}

// Both fields stay empty when no answer came, so comparing the role with an expected one then
// fails.
struct Answer {
  std::string role;
  std::string fd;
};

// The node's answer: its role and the connection address the service gave its connection.
Answer ReadAnswer(WsClient& c) {
  // A silent service costs up to 10 s and gives an empty Answer. A message without "key" or
  // "value.Fd" throws from at(), which gtest reports as a failure of the test.
  auto text = c.ReadText(10s);
  if (!text) return {};
  auto v = bj::parse(*text);
  return {std::string(v.at("key").as_string()), std::string(v.at("value").at("Fd").as_string())};
}

// One service, quota 2, and four nodes: g:p2 holds n1 (Pn 300) and n2 (Pn 200) as masters and n3
// (Pn 100) as a ranked slave; h:p1 holds n4 alone.
class AdminOnService : public ::testing::Test {
 protected:
  // The Redis address has to be known before the yaml is written, and the yaml before the service
  // starts. The nodes then report strictly one after another: n1 and n2 take the two master slots
  // of g:p2, so n3 finds the quota full and becomes a slave. Reporting in parallel would leave the
  // roles to chance.
  void SetUp() override {
    yaml_ = ServerYaml(redis_.host(), 0, 2);
    svc_ = std::make_unique<Service>(Service::Options{.files = {{"server-dev.yaml", yaml_}}});
    const std::tuple<const char*, const char*, int, int, const char*> nodes[] = {
        {"n1", "g", 300, 16, "master"},
        {"n2", "g", 200, 16, "master"},
        {"n3", "g", 100, 16, "slave"},
        {"n4", "h", 100, 17, "master"}};
    for (const auto& [id, gid, pn, type, role] : nodes) {
      auto c = WsClient::Connect({}, 15s);
      // A failed ASSERT returns from SetUp, and gtest then skips the test body, so the tests may
      // rely on four connected nodes with the roles listed above.
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->SendText(Report(id, gid, pn, type)));
      Answer a = ReadAnswer(*c);
      ASSERT_EQ(a.role, role) << id;
      // Appended in table order, so fds_[0] is the address of n1 and fds_[3] that of n4; the tests
      // index by this.
      fds_.push_back(a.fd);
      clients_.push_back(std::move(c));
    }
  }

  // The tool gets the same yaml as the service, so both use the same Redis and the quota of 2.
  AdminRun Admin(std::vector<std::string> args) {
    return RunAdmin(std::move(args), {{"server-dev.yaml", yaml_}});
  }
  // Standard error must stay empty even when the wanted status is 1, because "nothing found" and
  // "findings reported" are answers, not failures. Output that is not one JSON document throws in
  // the parse.
  bj::value AdminJson(std::vector<std::string> args, int want_status = 0) {
    args.push_back("--json");
    AdminRun r = Admin(args);
    EXPECT_EQ(r.status, want_status) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    return bj::parse(r.out);
  }

  // Members are destroyed in reverse order: the node connections close first, then the service
  // stops, and Redis goes last, so the service does not lose its database while it is still
  // running.
  RedisServer redis_;
  std::string yaml_;
  std::unique_ptr<Service> svc_;
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::vector<std::string> fds_;  // n1..n4
};

TEST_F(AdminOnService, GroupsGroupAndNodeReadWhatTheServiceWrote) {
  auto groups = AdminJson({"groups"});
  EXPECT_EQ(groups.at("quota").as_int64(), 2);
  EXPECT_EQ(groups.at("quota_source").as_string(), "server-dev.yaml");
  // Collected in a set, so the order in which the tool lists the groups does not matter.
  std::set<std::tuple<std::string, int64_t, int64_t>> seen;
  for (const auto& g : groups.at("groups").as_array()) {
    seen.insert(
        {std::string(g.at("group").as_string()), g.at("masters").as_int64(), g.at("ranked").as_int64()});
  }
  EXPECT_EQ(seen, (std::set<std::tuple<std::string, int64_t, int64_t>>{{"g:p2", 2, 3}, {"h:p1", 1, 1}}));

  // A bare Gid finds its partition; candidates come highest score first (class 3: weight 4 << 8).
  auto detail = AdminJson({"group", "g"});
  ASSERT_EQ(detail.at("groups").as_array().size(), 1u);
  const auto& g = detail.at("groups").at(0);
  EXPECT_EQ(g.at("group").as_string(), "g:p2");
  const auto& masters = g.at("masters").as_array();
  ASSERT_EQ(masters.size(), 2u);
  std::set<std::string> master_ids;
  for (const auto& m : masters) {
    EXPECT_EQ(m.at("record").as_string(), "present");
    EXPECT_EQ(m.at("node").at("class").as_string(), "ip-limit");
    EXPECT_EQ(m.at("node").at("Part").as_string(), "p2");
    // The upper bound leaves room for a slow machine; a record written during SetUp should be
    // seconds old here.
    int64_t age = m.at("age_s").as_int64();
    EXPECT_GE(age, 0);
    EXPECT_LE(age, 60);
    EXPECT_GE(m.at("node").at("uptime_s").as_int64(), 100);
    // The address is the instance and the descriptor joined by a colon, so the two parts must
    // rebuild it exactly.
    EXPECT_EQ(std::string(m.at("instance").as_string()) + ":" + std::string(m.at("descriptor").as_string()),
              m.at("fd").as_string());
    master_ids.insert(std::string(m.at("node").at("Id").as_string()));
  }
  EXPECT_EQ(master_ids, (std::set<std::string>{"n1", "n2"}));
  // The score adds Pn/10 to the shifted weight: n1 has 1024 + 300/10 = 1054, n2 has 1044 and n3
  // has 1034. Slaves are ranked too, so three candidates stand beside two masters.
  const auto& cands = g.at("candidates").as_array();
  ASSERT_EQ(cands.size(), 3u);
  const std::tuple<std::string, int64_t, bool> want[] = {
      {fds_[0], 1024 + 30, true}, {fds_[1], 1024 + 20, true}, {fds_[2], 1024 + 10, false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cands[i].at("position").as_int64(), int64_t(i) + 1);
    EXPECT_EQ(cands[i].at("fd").as_string(), std::get<0>(want[i]));
    EXPECT_EQ(cands[i].at("score").as_int64(), std::get<1>(want[i]));
    EXPECT_EQ(cands[i].at("weight").as_int64(), 4);
    EXPECT_EQ(cands[i].at("master").as_bool(), std::get<2>(want[i]));
  }
  // The limit applies to the candidates printed, although the rank set still holds three.
  EXPECT_EQ(AdminJson({"group", "g", "--top", "1"}).at("groups").at(0).at("candidates").as_array().size(),
            1u);

  auto slave = AdminJson({"node", fds_[2]});
  EXPECT_EQ(slave.at("role").as_string(), "slave");
  EXPECT_EQ(slave.at("group").as_string(), "g:p2");
  EXPECT_EQ(slave.at("rank").at("position").as_int64(), 3);
  EXPECT_EQ(slave.at("rank").at("of").as_int64(), 3);
  EXPECT_EQ(slave.at("rank").at("score").as_int64(), 1034);
  EXPECT_EQ(slave.at("record").at("node").at("Id").as_string(), "n3");
  // n4 reports NodeType 17 where the others report 16, which gives it the class "port-limit" and
  // puts it in partition p1.
  auto master = AdminJson({"node", fds_[3]});
  EXPECT_EQ(master.at("role").as_string(), "master");
  EXPECT_EQ(master.at("group").as_string(), "h:p1");
  EXPECT_EQ(master.at("record").at("node").at("class").as_string(), "port-limit");

  // Names that match nothing: exit 1, and still an answer.
  EXPECT_EQ(AdminJson({"node", "10.255.255.1:9"}, 1).at("role").as_string(), "none");
  // With --json a group that does not exist still yields a document, with an empty array.
  EXPECT_EQ(AdminJson({"group", "nope"}, 1).at("groups").as_array().size(), 0u);

  // The text forms carry the same facts.
  auto text = Admin({"groups"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("2 groups; quota 2 (server-dev.yaml)"), std::string::npos) << text.out;
  auto node_text = Admin({"node", fds_[2]});
  EXPECT_NE(node_text.out.find("node " + fds_[2] + ": slave"), std::string::npos) << node_text.out;
  EXPECT_NE(node_text.out.find("rank 3 of 3, score 1034 (weight 4, Pn/10 10)"), std::string::npos)
      << node_text.out;
}

TEST_F(AdminOnService, CheckIsQuietOnTheServicesStateAndReportsEachPlantedAnomaly) {
  // Run before anything is planted, this shows that the findings below come from the planted keys
  // and not from the service's own state.
  auto clean = Admin({"check"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "no findings in 2 groups\n");

  // A master slot held by a record that is gone, a group over the quota of 2 (all three records exist),
  // and a ranked address without a record.
  redis_.Cli({"SET", "master:ghost:p2", R"(["10.9.9.9:1"])"});
  redis_.Cli({"SET", "master:crowd:p2", "[\"" + fds_[0] + "\",\"" + fds_[1] + "\",\"" + fds_[2] + "\"]"});
  redis_.Cli({"ZADD", "rank:g:p2", "500", "10.9.9.9:2"});

  auto doc = AdminJson({"check"}, 1);
  // Flattens a finding into one line, adding the optional fields that are present, so kinds with
  // different fields can be compared together. An over-quota finding becomes "over-quota crowd:p2
  // 3/2", with masters before quota.
  std::set<std::string> findings;
  for (const auto& f : doc.at("findings").as_array()) {
    std::string line = std::string(f.at("kind").as_string()) + " " + std::string(f.at("group").as_string());
    if (f.as_object().contains("fd")) line += " " + std::string(f.at("fd").as_string());
    if (f.as_object().contains("masters")) {
      line +=
          " " + std::to_string(f.at("masters").as_int64()) + "/" + std::to_string(f.at("quota").as_int64());
    }
    if (f.as_object().contains("score")) line += " score " + std::to_string(f.at("score").as_int64());
    findings.insert(line);
  }
  EXPECT_EQ(findings,
            (std::set<std::string>{"master-without-record ghost:p2 10.9.9.9:1", "over-quota crowd:p2 3/2",
                                   "rank-without-record g:p2 10.9.9.9:2 score 500"}));
  // The set above would hide a finding reported twice; this count would not.
  EXPECT_EQ(doc.at("summary").at("findings").as_int64(), 3);
  // g:p2 and h:p1 from the service plus the planted ghost:p2 and crowd:p2. The planted rank entry
  // joins the existing g:p2 and adds no group.
  EXPECT_EQ(doc.at("summary").at("groups").as_int64(), 4);

  auto text = Admin({"check"});
  EXPECT_EQ(text.status, 1);
  // Three finding lines and the summary line.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 4) << text.out;
  EXPECT_TRUE(text.out.ends_with(
      "3 findings in 4 groups: 1 master-without-record, 1 over-quota, 1 rank-without-record\n"))
      << text.out;

  // The leftover is found by address, with no record to name its group.
  auto leftover = AdminJson({"node", "10.9.9.9:2"});
  // The address holds no master slot and has no record, yet the tool exits with 0, because a
  // leftover in a rank set counts as found.
  EXPECT_EQ(leftover.at("role").as_string(), "none");
  EXPECT_EQ(leftover.at("rank_sets"), bj::parse(R"(["g:p2"])"));
}

TEST_F(AdminOnService, WatchPrintsEachAnnouncementUntilStopped) {
  // Each signal gets its own watch process. The signal number also names the node and its group,
  // so the second round finds an empty group again and its node is elected too.
  for (int sig : {SIGTERM, SIGINT}) {
    Service watch(
        {.files = {{"server-dev.yaml", yaml_}}, .program = AdminPath(), .args = {"watch", "--json"}});
    // Redis does not keep published messages for later subscribers, so the node may report only
    // once the subscription stands. The notice comes on standard error and does not disturb the
    // line count below.
    ASSERT_TRUE(
        WaitFor([&] { return watch.Stderr().find("watching channel kiv-master") != std::string::npos; }, 20s))
        << watch.Stderr();

    // A new node in a group with room is admitted and announced as master.
    auto c = WsClient::Connect({}, 15s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendText(Report("w" + std::to_string(sig), "w" + std::to_string(sig), 100, 16)));
    Answer a = ReadAnswer(*c);
    ASSERT_EQ(a.role, "master");
    // Sent after the node has its answer, as the checks below expect the election on the first
    // line and this payload on the second.
    redis_.Cli({"PUBLISH", "kiv-master", "not json"});
    // Counting newlines counts finished lines, so a half-written line is not parsed.
    auto lines = [&] {
      std::string o = watch.Stdout();
      return std::count(o.begin(), o.end(), '\n');
    };
    ASSERT_TRUE(WaitFor([&] { return lines() >= 2; }, 20s)) << watch.Stdout();
    std::string out = watch.Stdout();

    auto first = bj::parse(out.substr(0, out.find('\n')));
    EXPECT_EQ(first.at("entries"), bj::parse(R"([{"fd":")" + a.fd + R"(","level":1,"role":"master"}])"));
    // Parses all the remaining output as one document, so a third announcement would fail here.
    auto second = bj::parse(out.substr(out.find('\n') + 1));
    EXPECT_EQ(second.at("entries").as_array().size(), 0u);
    EXPECT_EQ(second.at("payload").as_string(), "not json");

    watch.Kill(sig);
    // Status 0 shows that the tool ended by itself on the signal and was not killed by it.
    EXPECT_EQ(watch.Wait(20s), 0) << sig;
  }
}

}  // namespace
}  // namespace kiv::test
