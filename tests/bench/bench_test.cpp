// kiv-bench: its measuring parts with bytes and numbers, and whole short runs against the built service
// that must account for every answer the service gave and lose none.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/bench_run.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"
#include "fleet.h"
#include "histogram.h"
#include "ws_conn.h"

namespace kiv::test {
namespace {

using bench::Histogram;

// --- histogram --------------------------------------------------------------------------------------

TEST(BenchHistogram, PercentilesStayWithinOneBucketOfTheExactOrderStatistic) {
  // The fixed seed makes a failure repeatable: the same standard library draws the same samples on
  // every run.
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(7.0, 1.5);  // microseconds, a long tail like real latencies
  std::vector<uint64_t> values;
  Histogram h;
  for (int i = 0; i < 100000; ++i) {
    auto v = uint64_t(dist(rng));
    values.push_back(v);
    h.Record(v);
  }
  std::sort(values.begin(), values.end());
  for (double p : {0.0, 1.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
    // Nearest-rank percentile: p50 of 100000 values is rank 50000, index 49999. For p0 the product
    // is 0, and max lifts the rank to 1 so that rank - 1 does not wrap around.
    size_t rank = std::max<size_t>(1, size_t(std::ceil(p / 100.0 * double(values.size()))));
    uint64_t exact = values[rank - 1];
    uint64_t got = h.Percentile(p);
    // Never below the exact value, and at most one bucket width (1/64 of the value) above it.
    EXPECT_GE(got, exact) << "p" << p;
    // An exact value of 6400 allows up to 6501: one 64th is 100, and the extra 1 covers rounding
    // and very small values.
    EXPECT_LE(double(got), double(exact) * (1.0 + 1.0 / 64.0) + 1.0) << "p" << p;
  }
  // The extremes must be the recorded values themselves, not the edges of the buckets that hold
  // them.
  EXPECT_EQ(h.Percentile(100), values.back());
  EXPECT_EQ(h.Min(), values.front());
  EXPECT_EQ(h.Count(), values.size());
}

// Starting at 0, with each bucket beginning one past the end of the previous one and the last
// ending at UINT64_MAX, the buckets give every 64-bit value exactly one home. BucketOf is checked
// at both edges, where an off-by-one would show.
TEST(BenchHistogram, BucketsTileTheValueRangeWithoutGapsOrOverlap) {
  EXPECT_EQ(Histogram::BucketLow(0), 0u);
  // Each step looks at bucket b + 1 too, so the loop stops before the last bucket; its upper end
  // is checked separately below.
  for (size_t b = 0; b + 1 < Histogram::BucketCount(); ++b) {
    ASSERT_EQ(Histogram::BucketHigh(b) + 1, Histogram::BucketLow(b + 1)) << "bucket " << b;
    ASSERT_EQ(Histogram::BucketOf(Histogram::BucketLow(b)), b);
    ASSERT_EQ(Histogram::BucketOf(Histogram::BucketHigh(b)), b);
  }
  EXPECT_EQ(Histogram::BucketHigh(Histogram::BucketCount() - 1), UINT64_MAX);
  // Exact below 128.
  for (uint64_t v = 0; v < 128; ++v) EXPECT_EQ(Histogram::BucketLow(Histogram::BucketOf(v)), v);
}

TEST(BenchHistogram, MergedWorkerHistogramsEqualOneHistogramOfAllValues) {
  Histogram a, b, all;
  // Multiples of 3 go to b and the rest to a: 7 is recorded in a as 91, 21 in b as 273. The
  // histogram all receives both.
  for (uint64_t v = 0; v < 50000; v += 7) {
    (v % 3 ? a : b).Record(v * 13);
    all.Record(v * 13);
  }
  // Through the coordinator's wire form, as a worker process hands it over.
  std::string wire;
  // Both histograms go into one string with nothing between them, so the encoding itself must show
  // where the first one ends.
  a.AppendTo(wire);
  b.AppendTo(wire);
  // ReadFrom moves this view past what it consumed. The second read therefore starts at b's bytes,
  // and an empty view afterwards proves that nothing was left over or read twice.
  std::string_view in(wire);
  Histogram ra, rb;
  ASSERT_TRUE(ra.ReadFrom(in));
  ASSERT_TRUE(rb.ReadFrom(in));
  EXPECT_TRUE(in.empty());
  ra.Merge(rb);
  for (double p : {10.0, 50.0, 99.0, 99.9}) EXPECT_EQ(ra.Percentile(p), all.Percentile(p)) << "p" << p;
  EXPECT_EQ(ra.Count(), all.Count());
  EXPECT_EQ(ra.Max(), all.Max());
  EXPECT_EQ(ra.Min(), all.Min());
  EXPECT_DOUBLE_EQ(ra.Mean(), all.Mean());

  // The first third of the two encodings is not a complete pair; reading from it must report
  // failure instead of passing off a truncated histogram as a full one.
  std::string_view cut(wire.data(), wire.size() / 3);
  Histogram bad;
  EXPECT_FALSE(bad.ReadFrom(cut));
}

// --- frames and messages ----------------------------------------------------------------------------

// A server frame as the target sends it: unmasked.
std::string ServerFrame(uint8_t opcode, const std::string& payload, bool fin = true) {
  std::string f;
  // The top bit marks the final fragment and the low four bits hold the opcode: a final text frame
  // starts with 0x81, a non-final close with 0x08.
  f.push_back(char((fin ? 0x80 : 0) | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(char(n));
  } else if (n <= 0xffff) {
    // The length byte 126 announces a two-byte length, high byte first: 200 bytes become 126,
    // 0x00, 0xC8. The mask bit stays clear in all three forms.
    f.push_back(char(126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xff));
  } else {
    f.push_back(char(127));
    // Eight length bytes, highest first. Widening n to 64 bits keeps the shift by 56 defined even
    // where size_t has 32 bits.
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(n) >> (8 * i)) & 0xff));
  }
  return f + payload;
}

// The lengths sit on both sides of each change of header form: 125 and 126, 65535 and 65536.
TEST(BenchFrames, ServerFramesOfEveryLengthFormDecodeOnlyOnceComplete) {
  for (size_t len : {size_t(0), size_t(57), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
    std::string payload(len, 'x');
    // A repeating alphabet exposes a payload taken from the wrong offset, which a run of equal
    // characters would hide.
    for (size_t i = 0; i < len; ++i) payload[i] = char('a' + i % 26);
    std::string wire = ServerFrame(0x1, payload);
    // About 50 cuts per frame keep the long ones quick. The step is at least 1, or the two-byte
    // frame of an empty payload would loop forever; it is cut at 0 and 1.
    for (size_t cut = 0; cut < wire.size(); cut += std::max<size_t>(1, wire.size() / 50)) {
      std::string part = wire.substr(0, cut);
      bench::wsframe::Frame f;
      ASSERT_EQ(bench::wsframe::Decode(part.data(), part.size(), 1 << 20, f),
                bench::wsframe::DecodeStatus::kNeedMore)
          << "len " << len << " cut " << cut;
    }
    // The extra bytes stand for the start of a following frame. Decode must stop at the end of the
    // first, and its size tells the reader how much to consume: 130 bytes for a payload of 126.
    std::string whole = wire + "next";
    bench::wsframe::Frame f;
    ASSERT_EQ(bench::wsframe::Decode(whole.data(), whole.size(), 1 << 20, f),
              bench::wsframe::DecodeStatus::kFrame);
    EXPECT_EQ(f.size, wire.size());
    EXPECT_EQ(f.payload, payload);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.opcode, 0x1);
  }
}

TEST(BenchFrames, ClientFramesAreMaskedAndDecodeBackToThePayload) {
  for (size_t len : {size_t(0), size_t(100), size_t(200), size_t(70000)}) {
    std::string payload(len, 'q');
    // No byte of this masking key is zero, so masking changes every payload byte.
    std::string wire = bench::wsframe::Encode(0x1, payload, 0xA1B2C3D4);
    // Two header bytes and four key bytes are the least a masked frame can have, even with an
    // empty payload.
    ASSERT_GE(wire.size(), 6u);
    EXPECT_EQ(uint8_t(wire[0]), 0x81);
    EXPECT_TRUE(uint8_t(wire[1]) & 0x80) << "client frames carry the mask bit";
    // An empty string is found at position 0 of any text, so the search means something only for a
    // non-empty payload.
    if (len > 0) {
      EXPECT_EQ(wire.find(payload), std::string::npos) << "payload must not travel in clear";
    }
    bench::wsframe::Frame f;
    ASSERT_EQ(bench::wsframe::Decode(wire.data(), wire.size(), 1 << 20, f),
              bench::wsframe::DecodeStatus::kFrame);
    EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(f.size, wire.size());
  }
}

TEST(BenchFrames, FramesBreakingTheRulesAreRefused) {
  struct Case {
    std::string name;
    std::string wire;
  };
  // Every frame here is complete, so kNeedMore would be a wrong answer for each of them. The
  // explicit length 3 fixes the size of the raw byte string.
  std::vector<Case> cases = {
      {"reserved bit", std::string("\xC1\x01x", 3)},
      {"ping over 125 bytes", ServerFrame(0x9, std::string(126, 'p'))},
      {"fragmented close", ServerFrame(0x8, "", false)},
      {"opcode 3", ServerFrame(0x3, "x")},
      {"opcode 11", ServerFrame(0xB, "x")},
      {"over the size limit", ServerFrame(0x1, std::string(2000, 'b'))},
  };
  for (auto& c : cases) {
    // The limit is 1000 bytes here, so only the 2000-byte text breaks it; the 126-byte ping must
    // be refused for its own reason.
    bench::wsframe::Frame f;
    EXPECT_EQ(bench::wsframe::Decode(c.wire.data(), c.wire.size(), 1000, f),
              bench::wsframe::DecodeStatus::kBad)
        << c.name;
  }
}

TEST(BenchFrames, RoleMessagesYieldTheirKeyAndConnectionAddress) {
  auto m = bench::ParseRoleMessage(R"({"key":"master","value":{"Fd":"10.1.2.3:57","Level":1}})");
  EXPECT_EQ(m.key, "master");
  EXPECT_EQ(m.fd, "10.1.2.3:57");
  m = bench::ParseRoleMessage(R"({"key":"slave","value":{"Fd":"10.1.2.9:12","Level":2}})");
  EXPECT_EQ(m.key, "slave");
  EXPECT_EQ(m.fd, "10.1.2.9:12");
  // Text that does not parse and an object without a key both yield an empty key, which is how a
  // caller recognises a message that names no role.
  EXPECT_TRUE(bench::ParseRoleMessage("not json").key.empty());
  EXPECT_TRUE(bench::ParseRoleMessage(R"({"value":1})").key.empty());
}

// --- summary ---------------------------------------------------------------------------------------

// The text summary is what an operator reads; every instance of a spread fleet is named in it.
TEST(BenchSummary, TextNamesEveryTargetAndTheCounts) {
  // No service runs here: the result is filled in by hand, and the expected rates are the counts
  // divided by run_seconds, 40 / 2 = 20 and 38 / 2 = 19.
  bench::Options o;
  o.targets = {{"127.0.0.1", 8000}, {"198.18.0.12", 8001}};
  bench::Result r;
  r.c.reports_sent = 40;
  r.c.answered = 38;
  r.c.unanswered_lock = 2;
  r.run_seconds = 2;
  std::string text = bench::SummaryText(o, r);
  // The mode is not set above, so this line also pins the default of Options.
  EXPECT_NE(text.find("target 127.0.0.1:8000,198.18.0.12:8001  mode redis"), std::string::npos) << text;
  EXPECT_NE(text.find("sent 40 (20/s)  answered 38 (19/s)"), std::string::npos) << text;
  EXPECT_NE(text.find("lock period 2"), std::string::npos) << text;
}

// --- whole runs against the built service --------------------------------------------------------------

// Answers that made it into the latency figures, full groups included.
uint64_t Timed(const boost::json::object& o) {
  uint64_t n = 0;
  // A section that is missing or is not an object adds nothing.
  for (const char* key : {"latency", "latency_full_group"}) {
    if (auto* h = o.if_contains(key); h && h->is_object()) n += U(h->as_object(), "count");
  }
  return n;
}

// The ASSERT macros return from the enclosing function, which must therefore return void.
void WaitListening() {
  auto probe = WsClient::Connect(WsClient::Options{}, std::chrono::seconds(20));
  ASSERT_NE(probe, nullptr) << "the service did not accept a connection on port 8000";
}

// Counts matches that do not overlap; the default-constructed iterator is the end of the sequence.
size_t Count(const std::string& text, const std::regex& re) {
  return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Reports spread over 30 Gids of 10 nodes with 5 master slots each: half the fleet is answered on every
// report, the other half never. The service's own lines say what it wrote; kiv-bench must agree.
TEST(BenchRun, LocalModeCountsEveryMasterAnswerAndTheSilenceOfSlaves) {
  // Redis is declared before the service because its host goes into the service's settings, and
  // because reverse destruction then ends the service first.
  RedisServer redis;
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host(), 1, 5)}}});
  WaitListening();
  auto r = RunBench({"report", "--mode", "local", "--quota", "5", "--conns", "300", "--groups", "30",
                     "--period", "1.5", "--duration", "5", "--drain", "5"});
  ASSERT_FALSE(r.empty());
  uint64_t sent = U(r, "reports_sent");
  EXPECT_EQ(U(r, "upgrades"), 300u);
  // Three reports from each of 300 nodes would be 900; the lower bound leaves room for a slow
  // machine.
  EXPECT_GT(sent, 600u) << "every node reports at least three times in five seconds";
  EXPECT_EQ(U(r, "lost"), 0u);
  EXPECT_EQ(U(r, "error_total"), 0u) << boost::json::serialize(r);
  // Every report must end in exactly one of two ways, so a report missing from the books or
  // counted twice breaks the sum.
  EXPECT_EQ(U(r, "answered") + U(r, "unanswered_slave"), sent);
  // In this mode only masters are answered, so both counters must agree.
  EXPECT_EQ(U(r, "role_master"), U(r, "answered"));
  EXPECT_EQ(U(r, "unsolicited"), 0u);
  EXPECT_GT(U(r, "unanswered_slave"), 0u);
  EXPECT_EQ(Timed(r), U(r, "answered")) << "without a warm-up every answer is timed";

  // One "write=" line per master answer and one "salve" line per unanswered report.
  std::regex wrote(
      "88888888 Gid=g[0-9]+, node id=n-[0-9]+, curMasterCount=[0-9]+, mSetHuiYuanNum=5, Fd=[^,]+, write=");
  std::regex silent("set is salve not send return msg");
  EXPECT_TRUE(
      WaitFor([&] { return Count(svc.Stdout(), wrote) >= U(r, "answered"); }, std::chrono::seconds(10)));
  // One snapshot serves both counts. The wait above ends as soon as enough lines are there; the
  // equality below then catches any surplus.
  std::string out = svc.Stdout();
  EXPECT_EQ(Count(out, wrote), U(r, "answered"));
  EXPECT_EQ(Count(out, silent), U(r, "unanswered_slave"));
  // An empty result means the process had not exited within the two seconds.
  EXPECT_FALSE(svc.Wait(std::chrono::seconds(2)).has_value())
      << "the service must outlive the fleet's departure";
}

// Redis-backed election with 3 masters per group: admission, confirmation, re-selection and the
// lock-period silence all occur; two worker processes split the fleet. The answers are also stamped on
// arrival by the kernel, which must time each of them no later than the client read it.
TEST(BenchRun, RedisModeLosesNoAnnouncementAndNamesEachConnectionConsistently) {
  RedisServer redis;
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host(), 0, 3)}}});
  WaitListening();
  auto r = RunBench({"report", "--mode",   "redis", "--quota",         "3", "--conns", "300", "--groups",
                     "30",     "--period", "1.5",   "--duration",      "6", "--drain", "5",   "--procs",
                     "2",      "--warmup", "1.5",   "--arrival-stamps"});
  ASSERT_FALSE(r.empty());
  uint64_t sent = U(r, "reports_sent");
  EXPECT_EQ(U(r, "upgrades"), 300u);
  EXPECT_GT(sent, 900u);
  EXPECT_EQ(U(r, "lost"), 0u) << boost::json::serialize(r);
  EXPECT_EQ(U(r, "error_total"), 0u) << boost::json::serialize(r);
  EXPECT_EQ(U(r, "answered") + U(r, "unanswered_lock"), sent);
  EXPECT_GT(U(r, "unanswered_lock"), 0u) << "full groups go quiet while a re-selection holds the lock";
  EXPECT_GT(U(r, "role_slave"), 0u) << "re-selection announces the nodes it did not choose";
  EXPECT_GT(U(r, "role_master"), 0u);
  // Reports of the first 1.5 s (each node's first, among them the admissions) are answered and counted
  // but not timed.
  EXPECT_GT(Timed(r), 0u);
  EXPECT_LT(Timed(r), U(r, "answered"));
  const auto& read = r.at("latency").as_object();
  const auto& arrival = r.at("latency_arrival").as_object();
  EXPECT_EQ(U(arrival, "count"), U(read, "count")) << "every timed answer carries the kernel's stamp";
  for (const char* key : {"p50_us", "p99_us", "max_us"}) {
    EXPECT_LE(U(arrival, key), U(read, key)) << key;
  }
  EXPECT_GT(U(arrival, "max_us"), 0u) << "stamps on the wall clock were carried over to the steady clock";
  EXPECT_FALSE(svc.Wait(std::chrono::seconds(2)).has_value())
      << "the service must outlive the fleet's departure";
}

}  // namespace
}  // namespace kiv::test
