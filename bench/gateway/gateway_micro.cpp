// Micro benchmarks of the gateway's per-message paths: the node address lookup that every delivery does,
// delivery by connection address, and frame decoding and encoding.
#include <benchmark/benchmark.h>

#include <string>

#include "common/ws/frame.h"
#include "server/writer.h"
#include "util/net.h"

namespace {

void BM_GetNodeIp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::util::GetNodeIp());
}
BENCHMARK(BM_GetNodeIp);

// An announcement entry for another instance: the common case on a fleet of many instances.
void BM_HandleWriteOtherInstance(benchmark::State& state) {
  const std::string msg = R"({"key":"master","value":{"Fd":"203.0.113.9:57","Level":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(kiv::server::handleWrite("203.0.113.9:57", msg));
}
BENCHMARK(BM_HandleWriteOtherInstance);

void BM_HandleWriteOwnUnregistered(benchmark::State& state) {
  const std::string address = kiv::util::GetNodeIp() + ":1000000";
  const std::string msg = R"({"key":"master","value":{"Fd":"x","Level":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(kiv::server::handleWrite(address, msg));
}
BENCHMARK(BM_HandleWriteOwnUnregistered);

std::string MaskedText(size_t n) {
  std::string f;
  f.push_back(char(0x81));
  if (n <= 125) {
    f.push_back(char(0x80 | n));
  } else {
    f.push_back(char(0x80 | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n));
  }
  f.append("\x11\x22\x33\x44");
  for (size_t i = 0; i < n; ++i) f.push_back(char('a' ^ "\x11\x22\x33\x44"[i % 4]));
  return f;
}

void BM_DecodeTextMessage(benchmark::State& state) {
  const std::string frame = MaskedText(size_t(state.range(0)));
  kiv::ws::MessageDecoder decoder(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(decoder.Next(frame));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_DecodeTextMessage)->Arg(100)->Arg(4096);

void BM_EncodeTextFrame(benchmark::State& state) {
  const std::string msg(size_t(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(kiv::ws::EncodeFrame(kiv::ws::Opcode::kText, msg));
}
BENCHMARK(BM_EncodeTextFrame)->Arg(60)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
