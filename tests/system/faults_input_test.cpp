// Hostile node input against the built binary: values with line breaks and terminal escapes, fields over
// their limits and huge bodies. No client text may start a line of the service's output, nothing over a
// limit may reach Redis, and a fleet of such connections must not flood the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// A report with its text fields given as JSON string contents (escapes written as JSON has them).
std::string Report(const std::string& id, const std::string& gid, const std::string& source_gid = "") {
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid +
         R"(","Isp":1,"Pn":100,"StartAt":)" + std::to_string(int64_t(std::time(nullptr)) - 100) +
         R"(,"SourceGid":")" + source_gid + R"(","NodeType":16}})";
}

// The hostile Id: once decoded it holds a line feed, a carriage return and an ANSI "clear screen".
constexpr std::string_view kForged = "FORGED-LINE";
std::string HostileId(const std::string& tag) {
  return "n-" + tag + R"(\n)" + std::string(kForged) + R"(\u001b[2J\rX)";
}

// Over-limit fields are made of one letter each, so whatever holds 257 of them in a row came from them.
const std::string kLongId(300, 'I');
const std::string kLongGid(300, 'G');
const std::string kLongSource(300, 'S');
const std::string kHugeId(60 * 1024, 'B');

enum class Outcome {
  kAnswered,  // within every limit: handled as any report
  kRefused,   // over a limit: an error entry naming the limit, nothing stored, no answer
  kIgnored,   // not a report at all: no answer
};

struct BadInput {
  std::string name;
  std::string message;
  Outcome outcome;
  bool binary = false;
};

// A binary message of about 60 KB: a protobuf length-delimited field whose contents are mostly text.
std::string HugeBinary() {
  std::string m = "\x0a\x80\xe0\x03";  // field 1, length 61,440
  return m + std::string(60 * 1024, 'P');
}

// A report whose Isp is a 60 KB number: its decoding error quotes the number.
std::string HugeNumber(const std::string& tag) {
  std::string r = Report("n-num-" + tag, "g-num-" + tag);
  r.replace(r.find(R"("Isp":1)") + 6, 1, std::string(60 * 1024, '7'));
  return r;
}

std::vector<BadInput> BadInputs(const std::string& tag) {
  return {
      {"60 KB number", HugeNumber(tag), Outcome::kAnswered},
      {"line feed and escape in Id", Report(HostileId(tag), "g-lf-" + tag), Outcome::kAnswered},
      {"300-byte Id", Report(kLongId, "g-id-" + tag), Outcome::kRefused},
      {"300-byte Gid", Report("n-gid-" + tag, kLongGid), Outcome::kRefused},
      {"300-byte SourceGid", Report("n-src-" + tag, "g-src-" + tag, kLongSource), Outcome::kRefused},
      {"60 KB body", Report(kHugeId, "g-big-" + tag), Outcome::kRefused},
      {"60 KB binary message", HugeBinary(), Outcome::kIgnored, true},
      // Field 1 (the key) holding bytes that are not UTF-8: refused by the decoder.
      {"binary message with a string that is not UTF-8", std::string("\x0a\x02\xc3\x28"), Outcome::kIgnored,
       true},
  };
}

std::vector<std::string_view> Lines(std::string_view out) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < out.size();) {
    size_t end = std::min(out.find('\n', start), out.size());
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// An entry's head: "2024-03-05T07:08:09Z\tINFO\t" (or with a zone offset) and a known level.
bool EntryHead(std::string_view line) {
  if (line.size() < 20 || !Digits(line.substr(0, 4)) || line[4] != '-' || line[10] != 'T') return false;
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab > 25) return false;
  std::string_view rest = line.substr(tab + 1);
  for (std::string_view level :
       {"DEBUG\t", "INFO\t", "WARN\t", "ERROR\t", "DPANIC\t", "PANIC\t", "FATAL\t"}) {
    if (rest.starts_with(level)) return true;
  }
  return false;
}

// A stack frame under a Warn or Error entry: "function (module+0x1a2b)" or "?? (0x...)".
bool FrameLine(std::string_view line) {
  return line.ends_with(")") && (line.find("+0x") != std::string_view::npos || line.starts_with("?? (0x"));
}

// The lines of the service's output that it did not start itself: each is an entry, a "88888888"
// diagnostic line, a stack frame, the working-directory line, or the empty line after an entry whose
// message ends in a line feed.
std::vector<std::string> ForeignLines(const std::string& out, const std::string& dir) {
  std::vector<std::string> bad;
  for (std::string_view line : Lines(out)) {
    if (line.empty() || EntryHead(line) || line.starts_with("88888888 ") || FrameLine(line) ||
        line == dir + " <nil>") {
      continue;
    }
    bad.emplace_back(line.substr(0, 200));
  }
  return bad;
}

// Every key Redis holds and everything stored under it (strings, members, fields, elements).
std::vector<std::string> StoredTexts(const RedisServer& redis) {
  std::vector<std::string> texts;
  for (const std::string& key : redis.CliList({"KEYS", "*"})) {
    texts.push_back(key);
    std::string type = redis.Cli({"TYPE", key});
    std::vector<std::string> values;
    if (type == "string") {
      values.push_back(redis.Cli({"GET", key}));
    } else if (type == "zset") {
      values = redis.CliList({"ZRANGE", key, "0", "-1"});
    } else if (type == "set") {
      values = redis.CliList({"SMEMBERS", key});
    } else if (type == "hash") {
      values = redis.CliList({"HGETALL", key});
    } else if (type == "list") {
      values = redis.CliList({"LRANGE", key, "0", "-1"});
    }
    texts.insert(texts.end(), values.begin(), values.end());
  }
  return texts;
}

// What the store holds that came from an over-limit field.
std::vector<std::string> OverLimitStored(const RedisServer& redis) {
  std::vector<std::string> found;
  for (const std::string& t : StoredTexts(redis)) {
    for (char filler : {'I', 'G', 'S', 'B', 'P'}) {
      if (t.find(std::string(257, filler)) != std::string::npos) found.push_back(t.substr(0, 80) + "...");
    }
  }
  return found;
}

std::string FieldsOf(const std::string& name) {
  if (name.find("SourceGid") != std::string::npos) return "SourceGid";
  if (name.find("Gid") != std::string::npos) return "Gid";
  return "Id";
}

size_t Count(std::string_view out, std::string_view text) {
  size_t n = 0;
  for (size_t p = out.find(text); p != std::string_view::npos; p = out.find(text, p + text.size())) ++n;
  return n;
}

// Each bad input on a connection of its own, in both election modes. A refused report gets an error entry
// naming the field and no answer, and its connection still serves the next report.
TEST(FaultsSlow, HostileReportsLeaveOneLineEntriesAndNothingOverALimitStored) {
  for (int local_mode : {0, 1}) {
    SCOPED_TRACE(local_mode == 1 ? "local mode" : "Redis mode");
    RedisServer redis;
    Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host(), local_mode)}}});
    ASSERT_NE(WsClient::Connect({}, 20s), nullptr) << svc.Stderr();

    std::vector<BadInput> inputs = BadInputs("t");
    std::vector<std::unique_ptr<WsClient>> conns;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const BadInput& in = inputs[i];
      SCOPED_TRACE(in.name);
      auto c = WsClient::Connect({}, 10s);
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->SendFrame(in.binary ? 0x2 : 0x1, in.message));
      if (in.outcome == Outcome::kAnswered) {
        EXPECT_EQ(ReadRole(*c, 5s), "master");
      } else {
        ASSERT_TRUE(c->SendText(Report("ok-" + std::to_string(i), "g-ok-" + std::to_string(i))));
        EXPECT_EQ(ReadRole(*c, 5s), "master") << "the connection serves the next report";
        EXPECT_EQ(ReadRole(*c, 1500ms), "") << "the bad message was answered";
      }
      if (in.outcome == Outcome::kRefused) {
        std::string out = svc.Stdout();
        std::string entry;
        for (std::string_view line : Lines(out)) {
          if (line.find("\tERROR\t") != line.npos && line.find("handle client error") != line.npos &&
              line.find(FieldsOf(in.name)) != line.npos) {
            entry = line;
          }
        }
        EXPECT_NE(entry.find("256"), std::string::npos) << "no error entry names the limit:\n" << out;
      }
      conns.push_back(std::move(c));
    }

    std::string out = svc.Stdout();
    EXPECT_EQ(ForeignLines(out, svc.dir()), std::vector<std::string>{});
    EXPECT_EQ(svc.Stderr(), "") << "no library writes lines of its own";
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
    EXPECT_EQ(out.find('\r'), std::string::npos) << "a carriage return reached the terminal";
    EXPECT_GT(Count(out, std::string("\\n") + std::string(kForged)), 0u) << "the forged line, escaped";

    // Bodies are logged as their first KiB and their length; no line carries much more than that.
    for (const BadInput& in : inputs) {
      if (in.message.size() > 1024) {
        EXPECT_EQ(Count(out, "...(" + std::to_string(in.message.size()) + " bytes)\"}"), 1u) << in.name;
      }
    }
    for (std::string_view line : Lines(out)) EXPECT_LT(line.size(), 2048u) << line.substr(0, 300);
    EXPECT_LT(out.size(), 64u * 1024) << "one message of each kind";

    if (local_mode == 0) {
      EXPECT_EQ(OverLimitStored(redis), std::vector<std::string>{});
      bool hostile_stored = false;
      for (const std::string& t : StoredTexts(redis)) hostile_stored |= t.find(kForged) != std::string::npos;
      EXPECT_TRUE(hostile_stored) << "the report within the limits is stored as any other";
    }
  }
}

// The bytes of out less the entries (and their stack traces) that say the host has no address besides
// loopback: a private network namespace for the test has none, and the service logs that on every
// lookup of a node address, whatever the node sent.
size_t InputLogBytes(std::string_view out) {
  size_t bytes = 0;
  bool host_entry = false;
  for (std::string_view line : Lines(out)) {
    if (EntryHead(line)) host_entry = line.find("[GetNodeIp]") != std::string_view::npos;
    if (!host_entry || !(EntryHead(line) || FrameLine(line))) bytes += line.size() + 1;
  }
  return bytes;
}

// 2,000 connections of bad input, opened a hundred at a time, each sending one bad message and leaving.
TEST(FaultsSlow, TwoThousandBadConnectionsStayUnderFiveMegabytesOfLog) {
  constexpr int kConnections = 2000;
  constexpr int kBatch = 100;
  RedisServer redis;
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}}});
  ASSERT_NE(WsClient::Connect({}, 20s), nullptr) << svc.Stderr();
  ASSERT_TRUE(WaitFor([&] { return svc.CountStdout("read client error") == 1; }, 10s)) << svc.Stdout();
  const size_t start_bytes = svc.Stdout().size();

  auto began = std::chrono::steady_clock::now();
  for (int b = 0; b < kConnections / kBatch; ++b) {
    std::vector<BadInput> inputs = BadInputs(std::to_string(b));
    std::vector<std::unique_ptr<WsClient>> conns;
    for (int i = 0; i < kBatch; ++i) {
      auto c = WsClient::Connect({}, 10s);
      ASSERT_NE(c, nullptr) << "batch " << b << ", connection " << i;
      const BadInput& in = inputs[size_t(i) % inputs.size()];
      ASSERT_TRUE(c->SendFrame(in.binary ? 0x2 : 0x1, in.message));
      conns.push_back(std::move(c));
    }
  }
  // Every connection has left once each departure is logged.
  ASSERT_TRUE(WaitFor([&] { return svc.CountStdout("read client error") == kConnections + 1; }, 30s))
      << svc.CountStdout("read client error");
  auto took = std::chrono::steady_clock::now() - began;
  // Reports still in the election write after their connection left: wait for the output to settle.
  std::string out = svc.Stdout();
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(100ms);
    std::string now = svc.Stdout();
    quiet = now.size() == out.size() ? quiet + 1 : 0;
    out = std::move(now);
  }
  size_t bytes = InputLogBytes(std::string_view(out).substr(start_bytes));
  std::printf(
      "log of %d bad connections: %zu bytes (%.1f per connection; %zu with the host's own entries), "
      "%lld ms\n",
      kConnections, bytes, double(bytes) / kConnections, out.size() - start_bytes,
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_LT(bytes, 5u * 1000 * 1000);
  EXPECT_EQ(ForeignLines(out, svc.dir()), std::vector<std::string>{});
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(OverLimitStored(redis), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::test
