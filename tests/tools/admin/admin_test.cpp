// kiv-admin's pure part (options, score and record decoding, the checks, the JSON it prints) and the
// binary's answers when it cannot do its work: bad command lines, missing configuration, a Redis that
// refuses, wants a password, or never answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>

#include "common/auth/token.h"
#include "fixtures/redis_server.h"
#include "format.h"
#include "options.h"
#include "tools/admin_run.h"
#include "view.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Puts a program name in front, since ParseArgs takes main's argc and argv and the tests list just
// the words after it. The vector is a copy, so a case table passed in stays as it was. Unlike
// main's argv the array has no closing null pointer, so ParseArgs has to go by the count.
ParseOutcome Parse(std::vector<const char*> words) {
  words.insert(words.begin(), "kiv-admin");
  return ParseArgs(int(words.size()), words.data());
}

TEST(AdminOptions, AcceptedCommandLines) {
  // Options stand before the command, after it and between each other, so this line also checks
  // that their place doesn't matter. The group is one argument, colon included.
  auto o = Parse({"--json", "group", "g7:p2", "--redis", "10.0.0.1:6380", "--top", "3", "--quota", "5"});
  // ASSERT rather than EXPECT: the lines below dereference the optional.
  ASSERT_TRUE(o.options) << o.error;
  EXPECT_EQ(o.options->command, Command::kGroup);
  EXPECT_EQ(o.options->argument, "g7:p2");
  EXPECT_EQ(o.options->redis, "10.0.0.1:6380");
  EXPECT_TRUE(o.options->json);
  EXPECT_EQ(o.options->top, 3);
  EXPECT_EQ(o.options->quota, 5);
  // With no --timeout given the limit is 5 s.
  EXPECT_EQ(Parse({"check"}).options->timeout, 5s);
  EXPECT_TRUE(Parse({"check", "--help"}).help);
  // The address itself holds colons here, so the port is what follows the closing bracket. The
  // brackets stay in the stored text.
  EXPECT_EQ(Parse({"--redis", "[::1]:6379", "watch"}).options->redis, "[::1]:6379");

  auto t = Parse({"token", "--gid", "g0", "--id", "n1", "--ttl", "30d", "--secret-file", "/etc/kiv/s"});
  ASSERT_TRUE(t.options) << t.error;
  EXPECT_EQ(t.options->command, Command::kToken);
  EXPECT_EQ(t.options->gid, "g0");
  EXPECT_EQ(t.options->id, "n1");
  EXPECT_EQ(t.options->ttl, std::chrono::seconds(30 * 86400));
  EXPECT_EQ(t.options->secret_file, "/etc/kiv/s");
}

// A bare number counts as seconds, and s, m, h and d multiply it: 45m is 45 * 60 = 2700 s. The
// longest lifetime accepted is 3650 days, so 3651d gives nullopt. Zero is refused with or without
// a unit, and so are a sign, a fraction, an unknown unit, a unit alone and empty text.
TEST(AdminOptions, TokenLifetimes) {
  const struct {
    const char* text;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"3600", 3600s},         {"90s", 90s},           {"45m", 2700s},
      {"12h", 43200s},         {"30d", 2592000s},      {"3650d", std::chrono::seconds(3650LL * 86400)},
      {"3651d", std::nullopt}, {"0", std::nullopt},    {"0d", std::nullopt},
      {"d", std::nullopt},     {"", std::nullopt},     {"-5m", std::nullopt},
      {"5w", std::nullopt},    {"1.5h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTtl(c.text), c.want) << c.text;
}

// The first case passes no words at all, so ParseArgs sees the program name alone. --password is
// refused both as two words and with an equals sign. A --ttl that is present but unreadable gets a
// different message from one that is absent.
TEST(AdminOptions, RefusedCommandLinesSayWhy) {
  struct Case {
    std::vector<const char*> words;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"grups"}, "unknown command \"grups\""},
      {{"group"}, "group needs a GROUP"},
      {{"node"}, "node needs an ADDR"},
      {{"groups", "extra"}, "unexpected argument \"extra\""},
      {{"--verbose", "groups"}, "unknown option \"--verbose\""},
      {{"groups", "--redis"}, "--redis needs a value"},
      {{"groups", "--redis", "localhost"}, "--redis wants HOST:PORT"},
      {{"groups", "--redis", "h:0"}, "--redis wants HOST:PORT"},
      {{"groups", "--redis", "h:70000"}, "--redis wants HOST:PORT"},
      {{"groups", "--password", "x"}, "no --password"},
      {{"groups", "--password=x"}, "no --password"},
      {{"groups", "--timeout", "0"}, "--timeout wants a whole number"},
      {{"groups", "--top", "3x"}, "--top wants a whole number"},
      {{"token", "--id", "n1", "--ttl", "1h"}, "token needs --gid"},
      {{"token", "--gid", "g0", "--ttl", "1h"}, "token needs --id"},
      {{"token", "--gid", "g0", "--id", "n1"}, "token needs --ttl"},
      {{"token", "--gid", "g0", "--id", "n1", "--ttl", "soon"}, "--ttl wants a time"},
      {{"groups", "--gid", "g0"}, "--gid, --id, --ttl and --secret-file belong to the token command"},
  };
  for (const auto& c : cases) {
    auto o = Parse(c.words);
    EXPECT_FALSE(o.options);
    // A substring match: the table holds the part that tells one refusal from another, and the
    // wording around it may change without touching the test.
    EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
  }
}

// Only the kind and the first colon are taken off; the rest is the group, however many colons it
// holds. The colon must follow the kind directly, which is why "masters:g:p2" is no master key. An
// empty group and nullopt are different answers: the first is a key of this kind, the second is
// not.
TEST(AdminView, KeysGiveTheirGroupWithColonsKept) {
  EXPECT_EQ(GroupOfKey("master:g7:p2", "master"), "g7:p2");
  EXPECT_EQ(GroupOfKey("rank:a:b:p1", "rank"), "a:b:p1");
  EXPECT_EQ(GroupOfKey("rank::p2", "rank"), ":p2");  // an empty Gid
  EXPECT_EQ(GroupOfKey("master:", "master"), "");    // not the service's, still shown
  EXPECT_EQ(GroupOfKey("masters:g:p2", "master"), std::nullopt);
  EXPECT_EQ(GroupOfKey("rank:g:p2", "master"), std::nullopt);
}

TEST(AdminView, ScorePartsReadBackWhatTheServiceScored) {
  // Must come before the loop, which looks up the expected weights in model::NodeTypeWeight.
  model::InitNodeTypeWeight();
  for (int type = 1; type <= 5; ++type) {
    // Pn counts in steps of ten, so 0 and 9 both read back as 0 and 10 as 1. 2559 gives 255, the
    // largest value that fits below the weight, which counts in units of 256.
    for (int64_t pn : {0, 9, 10, 1000, 2559}) {
      model::Node n{.Type = model::NodeType(type), .Pn = pn};
      ScoreParts p = DecodeScore(n.GetScore());
      // Names the type and Pn on failure, as the loops would otherwise hide which pair broke.
      EXPECT_EQ(p.weight, model::NodeTypeWeight.at(n.Type)) << type << " " << pn;
      EXPECT_EQ(p.pn_div10, pn / 10) << type << " " << pn;
    }
  }
  // Out of range the bits mix, and the parts say so rather than guess.
  EXPECT_EQ(DecodeScore(1280).weight, 5);  // class 3 with Pn 2560 scores as class 4 with Pn 0
  // The weight keeps the sign, as an arithmetic shift does: -1 stays -1, where a division by 256
  // would give 0.
  EXPECT_EQ(DecodeScore(-1).weight, -1);
}

// A node's claimed start can be anything; the uptime never wraps around.
TEST(AdminView, UptimeOfAnyClaimedStart) {
  // Uptime takes the current time first, then the claimed start. A start in the future gives a
  // negative uptime, not zero.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Uptime(1700000100, 1700000000), 100);
  EXPECT_EQ(Uptime(1700000000, 1700000100), -100);
  // The true difference exceeds int64_t, so the result stops at the maximum. Negating the start
  // first would not help: the least int64_t has no positive counterpart, and signed overflow is
  // undefined.
  EXPECT_EQ(Uptime(1700000000, kLeast), kMost);
  EXPECT_EQ(Uptime(1700000000, -kMost), kMost);
  // No clamping at this end: a positive number minus the maximum still fits, so the exact negative
  // value is expected.
  EXPECT_EQ(Uptime(1700000000, kMost), 1700000000 - kMost);
}

// The age is 60 less the seconds left, so 45 left means 15 old, and it does not go below zero. -1
// and -2 are what Redis's TTL answers for a key without expiry and for no key at all; neither
// gives an age.
TEST(AdminView, RecordAgeComesFromTheRemainingLifetime) {
  EXPECT_EQ(RecordAge(60), 0);
  EXPECT_EQ(RecordAge(45), 15);
  EXPECT_EQ(RecordAge(0), 60);
  EXPECT_EQ(RecordAge(90), 0);  // written with a longer lifetime by someone else
  EXPECT_EQ(RecordAge(-1), std::nullopt);
  EXPECT_EQ(RecordAge(-2), std::nullopt);

  // The arguments are the node's address, the stored text if there was any, and the remaining
  // lifetime. The record's Gid and Part together make the group name checked below.
  auto ok = DecodeRecord("10.1.2.3:57", R"({"Id":"n-41","Type":3,"Part":"p2","Gid":"g7","Pn":800})", 50);
  EXPECT_EQ(ok.state, RecordState::kPresent);
  EXPECT_EQ(ok.node.GetNodeIndex().String(), "g7:p2");
  // No text means the key was gone, which is a different state from text that fails to decode.
  EXPECT_EQ(DecodeRecord("a:1", std::nullopt, -2).state, RecordState::kMissing);
  // This is valid JSON with a string where a number belongs, so a wrong type is enough to make a
  // record undecodable. The reason must be given in error.
  auto bad = DecodeRecord("a:1", R"({"Pn":"lots"})", 10);
  EXPECT_EQ(bad.state, RecordState::kUndecodable);
  EXPECT_NE(bad.error, "");
}

// Sets only what the tests of the checks vary; the node keeps its defaults. An undecodable record
// also gets an error text, as DecodeRecord gives one.
RecordInfo Rec(std::string fd, RecordState s) {
  RecordInfo r;
  r.fd = std::move(fd);
  r.state = s;
  if (s == RecordState::kUndecodable) r.error = "json: bad";
  return r;
}

// Flattens findings to "kind fd" so that one comparison covers their number, kinds and order. A
// finding about the whole list has an empty fd, which is why the expected "over-quota " and
// "bad-master-list " end in a space.
std::vector<std::string> Kinds(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(std::string(FindingName(f.kind)) + " " + f.fd);
  return out;
}

// Being at the quota is fine; one more is a finding. A master whose record is gone still counts:
// with quota 1, a missing a:1 and a present b:2 make two, so both findings appear, over-quota
// first. An unreadable list yields that single finding, and an empty one yields none.
TEST(AdminCheck, MasterListFindings) {
  using S = RecordState;
  struct Case {
    const char* name;
    std::string list_error;
    std::vector<RecordInfo> records;
    int64_t quota;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"full and healthy", "", {Rec("a:1", S::kPresent), Rec("b:2", S::kPresent)}, 2, {}},
      {"one over quota",
       "",
       {Rec("a:1", S::kPresent), Rec("b:2", S::kPresent), Rec("c:3", S::kPresent)},
       2,
       {"over-quota "}},
      {"record gone",
       "",
       {Rec("a:1", S::kPresent), Rec("b:2", S::kMissing)},
       2,
       {"master-without-record b:2"}},
      {"record unreadable", "", {Rec("a:1", S::kUndecodable)}, 2, {"bad-record a:1"}},
      {"over quota and gone",
       "",
       {Rec("a:1", S::kMissing), Rec("b:2", S::kPresent)},
       1,
       {"over-quota ", "master-without-record a:1"}},
      {"list unreadable", "json: syntax error", {}, 2, {"bad-master-list "}},
      {"empty", "", {}, 2, {}},
  };
  for (const auto& c : cases) {
    auto fs = CheckMasterList("g:p2", c.list_error, c.records, c.quota);
    EXPECT_EQ(Kinds(fs), c.want) << c.name;
    for (const auto& f : fs) EXPECT_EQ(f.group, "g:p2");
  }
  // Kinds drops the numbers, so count and quota are checked here on their own.
  auto over = CheckMasterList("g:p2", "", {Rec("a:1", S::kPresent), Rec("b:2", S::kPresent)}, 1);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].count, 2);
  EXPECT_EQ(over[0].quota, 1);
}

TEST(AdminCheck, RankFindingsLeaveMastersBadRecordsToTheMasterList) {
  using S = RecordState;
  // The records below stand in the same order as these members.
  std::vector<RankMember> members = {{"a:1", 1034}, {"b:2", 500}, {"c:3", 7}, {"d:4", 1}};
  std::vector<RecordInfo> records = {Rec("a:1", S::kPresent), Rec("b:2", S::kMissing),
                                     Rec("c:3", S::kUndecodable), Rec("d:4", S::kUndecodable)};
  // The last argument names the group's masters. c:3 and d:4 are both undecodable, but d:4 is a
  // master, so it is left out here and is not reported twice when both checks run on a group.
  auto fs = CheckRankMembers("g:p2", members, records, {"d:4"});
  EXPECT_EQ(Kinds(fs), (std::vector<std::string>{"rank-without-record b:2", "bad-record c:3"}));
  // The score comes from the rank entry, the only source left for it once the record is gone.
  EXPECT_EQ(fs[0].score, 500);
}

TEST(AdminCheck, SummaryCountsByKind) {
  // Relies on a new FindingCounts starting with zero of each kind, since the first summary is
  // taken with only groups set.
  FindingCounts c;
  c.groups = 1;
  EXPECT_EQ(SummaryText(c), "no findings in 1 group\n");
  c.groups = 4;
  c.by_kind[int(FindingKind::kOverQuota)] = 1;
  c.by_kind[int(FindingKind::kRankWithoutRecord)] = 2;
  // The total is the sum over the kinds, 1 + 2 = 3. Kinds with a zero count are not listed, and
  // "group" takes its plural from the number of groups.
  EXPECT_EQ(SummaryText(c), "3 findings in 4 groups: 1 over-quota, 2 rank-without-record\n");
}

// Group names and addresses come from Redis, where anything may be written: they must neither break the
// JSON nor split a line.
TEST(AdminFormat, HostileNamesStayOneLineAndValidJson) {
  // Holds a quote, angle brackets, an ampersand, a newline and a control byte. The colon also ends
  // the hex escape, which would otherwise take in any hex digits that followed.
  const std::string group = "g\"<&>\n\x01:p2";
  Finding f{.kind = FindingKind::kMasterWithoutRecord, .group = group, .fd = "x y:1"};
  std::string line = FindingText(f);
  // The first newline is the last character, so the line has exactly one, at its end.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  JsonWriter w;
  AppendFindingJson(w, f);
  auto v = bj::parse(w.text());
  // The parsed name must equal the original byte for byte: the writer has to escape odd
  // characters, not drop or replace them.
  EXPECT_EQ(v.at("group").as_string(), group);
  EXPECT_EQ(v.at("fd").as_string(), "x y:1");

  // Three masters against a quota of 2 make the "3/2" and the over-quota mark expected in the text
  // below.
  GroupSummary g{.group = group, .masters = 3, .ranked = 4};
  auto doc = bj::parse(GroupsJson({g}, Quota{2, "--quota"}));
  EXPECT_EQ(doc.at("quota").as_int64(), 2);
  EXPECT_EQ(doc.at("groups").at(0).at("group").as_string(), group);
  std::string text = GroupsText({g}, Quota{2, "--quota"});
  EXPECT_NE(text.find("3/2"), std::string::npos) << text;
  EXPECT_NE(text.find("over quota"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // header, the group, the total
}

// Level 1 prints as master, 2 as slave, and any other number as unknown with the number shown.
// Entries read before the JSON breaks are kept, so the cut-off last payload has one entry and an
// error at once.
TEST(AdminFormat, AnnouncementsOneLineEachDecodedAsFarAsTheyGo) {
  struct Case {
    std::string payload;
    std::string text;  // expected after the timestamp
    size_t entries;
    bool error;
  };
  const Case cases[] = {
      {R"([{"Fd":"10.1.2.3:57","Level":1},{"Fd":"10.1.2.9:12","Level":2}])",
       " master=10.1.2.3:57 slave=10.1.2.9:12\n", 2, false},
      {R"([{"Fd":"a:1","Level":3}])", " unknown(3)=a:1\n", 1, false},
      {"[]", " (empty)\n", 0, false},
      {"not\njson", "", 0, true},
      {R"([{"Fd":"a:1","Level":1},)", "", 1, true},
  };
  const int64_t at = 1700000000123;
  for (const auto& c : cases) {
    std::string text = AnnouncementText(c.payload, at);
    // 1700000000123 ms is this instant in UTC. The stamp is 24 characters long, which is the
    // offset used for the rest of the line below.
    ASSERT_TRUE(text.starts_with("2023-11-14T22:13:20.123Z")) << text;
    // Also holds for the payload "not\njson", whose own newline must not reach the output raw.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    // For broken payloads only the word is checked, and the case's text field is not used.
    if (c.error) {
      EXPECT_NE(text.find("undecodable"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.substr(24), c.text);
    }

    std::string json = AnnouncementJson(c.payload, at);
    EXPECT_EQ(json.find('\n'), json.size() - 1) << json;
    auto v = bj::parse(json);
    EXPECT_EQ(v.at("at_ms").as_int64(), at);
    EXPECT_EQ(v.at("entries").as_array().size(), c.entries) << c.payload;
    EXPECT_EQ(v.as_object().contains("error"), c.error) << json;
    if (c.error) {
      // A payload that could not be decoded is passed on whole, so a reader of the JSON still sees
      // what was announced.
      EXPECT_EQ(v.at("payload").as_string(), c.payload);
    }
  }
}

// The binary itself, on command lines and Redis servers it cannot work with.
using test::RunAdmin;

// The cluster1 entry comes second, so a tool that took the first entry would go to port 1 instead
// of the given host. The password line is appended last and so belongs to cluster1.
std::string ConfigFor(const std::string& host, const std::string& password = "") {
  std::string y =
      "redis:\n  - name: other\n    host: 127.0.0.1:1\n  - name: cluster1\n    host: " + host + "\n";
  if (!password.empty()) y += "    password: " + password + "\n";
  return y;
}

// Help is a success and goes to standard output. The refusals leave standard output empty and exit
// with 2, and because the whole error text is compared, the value given to --password can't be
// echoed either.
TEST(AdminBinary, UsageErrorsExitTwoWithOneLine) {
  auto help = RunAdmin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: kiv-admin"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"frobnicate"}, "kiv-admin: unknown command \"frobnicate\" (see --help)\n"},
      {{}, "kiv-admin: no command given (see --help)\n"},
      {{"groups", "--password", "hunter2"},
       "kiv-admin: no --password: the password comes from the configuration file or KIV_REDIS_PASSWORD\n"},
  };
  for (const auto& c : cases) {
    auto r = RunAdmin(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The token is signed with the file's first secret, verifies with the service's own check, and the
// secret itself is printed nowhere.
TEST(AdminBinary, TokenIsSignedWithTheCurrentSecretAndNeverShowsIt) {
  // 40 bytes each, above the minimum of 32 that the last case below runs into. The file holds one
  // secret a line, the current one first.
  const std::string current(40, 'c'), previous(40, 'p');
  const std::map<std::string, std::string> files = {{"secret", current + "\n" + previous + "\n"}};
  const int64_t before = int64_t(std::time(nullptr));
  auto r = RunAdmin({"token", "--gid", "g0", "--id", "n1", "--ttl", "2h", "--secret-file", "secret"}, files);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const std::string token = r.out.substr(0, r.out.size() - 1);
  // Verified with the current secret alone, so a token signed with the previous one would fail
  // here.
  auth::Verdict v = auth::Verify(token, auth::Secrets{current, std::nullopt}, before);
  ASSERT_FALSE(v.refusal);
  EXPECT_EQ(v.claims.Gid, "g0");
  EXPECT_EQ(v.claims.Id, "n1");
  // The clock was read before the run, so the expiry can't be earlier than that time plus two
  // hours. The extra 60 s below leaves room for a slow run.
  EXPECT_GE(v.claims.exp, before + 7200);
  EXPECT_LE(v.claims.exp, before + 7200 + 60);
  EXPECT_TRUE(auth::Verify(token, auth::Secrets{previous, std::nullopt}, before).refusal);

  // The secret file is named by the environment this time, and the lifetime is a bare number of
  // seconds.
  auto json = RunAdmin({"--json", "token", "--gid", "g0", "--id", "n1", "--ttl", "60"}, files,
                       {{"KIV_TOKEN_SECRET_FILE", "secret"}});
  ASSERT_EQ(json.status, 0) << json.err;
  bj::object o = bj::parse(json.out).as_object();
  EXPECT_EQ(o.at("Gid").as_string(), "g0");
  EXPECT_FALSE(
      auth::Verify(std::string(o.at("token").as_string()), auth::Secrets{current, std::nullopt}, before)
          .refusal);

  // Standard output and error are searched together, for the plain and the JSON run, and for both
  // secrets.
  for (const auto& run : {r, json}) {
    EXPECT_EQ((run.out + run.err).find(current), std::string::npos);
    EXPECT_EQ((run.out + run.err).find(previous), std::string::npos);
  }

  auto missing = RunAdmin({"token", "--gid", "g0", "--id", "n1", "--ttl", "60"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "kiv-admin: token needs --secret-file FILE or KIV_TOKEN_SECRET_FILE\n");
  // "tooshort" is 8 bytes. The message gives the file, the line and the length, but not the text
  // of the secret.
  auto weak = RunAdmin({"token", "--gid", "g0", "--id", "n1", "--ttl", "60", "--secret-file", "secret"},
                       {{"secret", "tooshort\n"}});
  EXPECT_EQ(weak.status, 2);
  EXPECT_EQ(
      weak.err,
      "kiv-admin: token secret file secret: line 1 holds a secret of 8 bytes; at least 32 are needed\n");
}

// Output that cannot be written is a failure: a provisioning script must not take an empty file for a token.
TEST(AdminBinary, OutputThatCannotBeWrittenExitsTwo) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/kiv-admin-full-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string secret = std::string(dir) + "/secret", err = std::string(dir) + "/err";
  { std::ofstream(secret) << std::string(40, 'c') << "\n"; }
  // Writes to /dev/full fail with ENOSPC, hence the "No space left on device" below. Output this
  // short can sit in a buffer until it is flushed, so the tool has to check the flush too, not
  // just the write.
  const std::string cmd =
      test::AdminPath() + " token --gid g0 --id n1 --ttl 60 --secret-file " + secret + " >/dev/full 2>" + err;
  const int status = std::system(cmd.c_str());
  // WEXITSTATUS means something only if the process exited by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kiv-admin: cannot write standard output: No space left on device\n");
  std::filesystem::remove_all(dir);
}

TEST(AdminBinary, ConfigurationProblemsExitTwo) {
  // With neither --redis nor MODE given, the file looked for is server-dev.yaml.
  auto none = RunAdmin({"groups"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.err.starts_with("kiv-admin: cannot read server-dev.yaml: ")) << none.err;

  // Here the file is read and parsed, but no entry is named cluster1. The tool does not fall back
  // to the one entry there is.
  auto no_entry = RunAdmin({"groups"}, {{"server-dev.yaml", "redis:\n  - name: cluster2\n    host: h:1\n"}});
  EXPECT_EQ(no_entry.status, 2);
  EXPECT_NE(no_entry.err.find("not found redis db cluster1"), std::string::npos) << no_entry.err;
}

TEST(AdminBinary, UnreachableRedisExitsTwoWithTheAddress) {
  // Nothing listens on this port, so the connection is refused at once and no timeout comes into
  // play.
  const std::string host = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  const std::string want = "kiv-admin: cannot reach Redis at " + host + ": Connection refused\n";
  // watch is included because it would otherwise run on: it too must give up when the first
  // connection fails.
  for (const char* cmd : {"groups", "check", "watch"}) {
    auto flag = RunAdmin({cmd, "--redis", host});
    EXPECT_EQ(flag.status, 2) << cmd;
    EXPECT_EQ(flag.err, want) << cmd;
  }
  // The same through the configuration file, found by MODE.
  auto file = RunAdmin({"node", "a:1"}, {{"server-test.yaml", ConfigFor(host)}}, {{"MODE", "test"}});
  EXPECT_EQ(file.status, 2);
  // The address in the message also shows that the cluster1 entry was used, not the one listed
  // before it.
  EXPECT_EQ(file.err, want);
}

TEST(AdminBinary, SilentRedisTimesOutInsteadOfHanging) {
  // Accepts connections (the kernel does, from the backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back for the
  // --redis argument.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto start = std::chrono::steady_clock::now();
  auto r = RunAdmin({"groups", "--redis", host, "--timeout", "1"});
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kiv-admin: cannot reach Redis at " + host + ": no answer within 1s\n");
  EXPECT_LT(took, 20s);  // one second of limit; the rest is margin for a loaded machine
}

TEST(AdminBinary, PasswordFromTheFileOrTheEnvironmentNeverTheCommandLine) {
  test::RedisServer redis(test::RedisServer::Options().Password("s3cret"));
  // One master list is enough for the group "g:p2" to show up in the output.
  redis.Cli({"SET", "master:g:p2", R"(["10.0.0.1:5"])"});

  auto file = RunAdmin({"groups", "--json"}, {{"server-dev.yaml", ConfigFor(redis.host(), "s3cret")}});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(bj::parse(file.out).at("groups").at(0).at("group").as_string(), "g:p2");

  // No file and no variable here, so PING goes out without a password and the server's own NOAUTH
  // reply must reach the user.
  auto without = RunAdmin({"groups", "--redis", redis.host()});
  EXPECT_EQ(without.status, 2);
  EXPECT_TRUE(without.err.starts_with("kiv-admin: Redis at " + redis.host() + " refused PING: NOAUTH"))
      << without.err;

  // The empty second argument means no configuration file: --redis gives the address and the
  // variable the password.
  auto env = RunAdmin({"groups", "--redis", redis.host()}, {}, {{"KIV_REDIS_PASSWORD", "s3cret"}});
  EXPECT_EQ(env.status, 0) << env.err;
}

}  // namespace
}  // namespace kiv::admin
