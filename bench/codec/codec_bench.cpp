// The codecs on the hot paths: every text report is decoded (envelope and report in one pass), every
// answer and announcement entry encoded, every node record encoded for Redis and read back.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "model/node.h"
#include "server/handler.h"

namespace {

// A typical report as nodes send it (about 120 bytes).
const std::string kReport =
    R"({"key":"report","value":{"Id":"n-41c7e2a9","Gid":"g-7f3a","Isp":2,"Pn":800,"StartAt":1700000000,)"
    R"("SourceGid":"","NodeType":16}})";

// Decodes the same constant text on every pass, so the input costs nothing to prepare inside the
// timed loop.
void BM_DecodeReport(benchmark::State& state) {
  for (auto _ : state) {
    kiv::server::TextMessage m = kiv::server::DecodeTextMessage(kReport);
    // Without this the compiler could drop a decode whose result nobody reads.
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kReport.size()));
}
BENCHMARK(BM_DecodeReport);

// Peer: Boost.JSON parsing the same text into a document tree on a stack buffer, binding nothing.
void BM_BoostJsonDomParseOnly(benchmark::State& state) {
  unsigned char buf[4096];
  for (auto _ : state) {
    // A monotonic resource releases memory only as a whole. A fresh one per pass starts again at
    // the front of buf, where a shared one would soon use up the 4096 bytes and move to the heap.
    // It must be declared before v, whose storage it holds, so that it is destroyed after it.
    boost::json::monotonic_resource mr(buf, sizeof buf);
    boost::json::value v = boost::json::parse(kReport, &mr);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kReport.size()));
}
BENCHMARK(BM_BoostJsonDomParseOnly);

void BM_EncodeRoleMessage(benchmark::State& state) {
  kiv::model::NodePublish np{"10.1.2.3:5713", kiv::model::NodeLevelMaster};
  for (auto _ : state) {
    std::string s = kiv::model::EncodeRoleMessage(np);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRoleMessage);

// The marshal and unmarshal benchmarks share this record. Its values are positional, so they must
// follow the order of Node's members.
kiv::model::Node TypicalNode() {
  return kiv::model::Node{"n-41c7e2a9", 3, "p2", 1700000000, "g-7f3a", 2, 800, "10.1.2.3:5713"};
}

void BM_MarshalNode(benchmark::State& state) {
  kiv::model::Node n = TypicalNode();
  for (auto _ : state) {
    auto r = n.MarshalBinary();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalNode);

void BM_UnmarshalNode(benchmark::State& state) {
  // Encoded once before timing, so the input follows whatever format MarshalBinary writes.
  std::string text = TypicalNode().MarshalBinary().value;
  for (auto _ : state) {
    // A new Node per pass keeps strings from the last decode from being reused; its construction
    // and destruction are timed too.
    kiv::model::Node n;
    kiv::Error err = n.UnmarshalBinary(text);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnmarshalNode);

void BM_EncodeNodePublishList(benchmark::State& state) {
  std::vector<kiv::model::NodePublish> list;
  for (int i = 0; i < state.range(0); ++i) list.push_back({"10.1.2.3:" + std::to_string(5000 + i), 1});
  for (auto _ : state) {
    std::string s = kiv::model::EncodeNodePublishList(list);
    benchmark::DoNotOptimize(s);
  }
  // Items are entries, not lists: 1000 passes with 30 entries count as 30000, which makes the two
  // sizes comparable per entry.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeNodePublishList)->Arg(1)->Arg(30);

void BM_DecodeNodePublishList(benchmark::State& state) {
  std::vector<kiv::model::NodePublish> list;
  // Addresses differ by port, 5000 to 5029 for 30 entries.
  for (int i = 0; i < state.range(0); ++i) list.push_back({"10.1.2.3:" + std::to_string(5000 + i), 1});
  std::string text = kiv::model::EncodeNodePublishList(list);
  for (auto _ : state) {
    auto r = kiv::model::DecodeNodePublishList(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeNodePublishList)->Arg(1)->Arg(30);

}  // namespace
