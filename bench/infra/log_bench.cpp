// Cost of one log entry in each form, written to /dev/null with one write(2) per entry through a sink, and
// through the service's own standard output path (the BM_Stdout cases).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/base/escape.h"
#include "common/base/stdout.h"
#include "common/log/log.h"

namespace {

using kiv::log::Logger;

std::unique_ptr<Logger> Make(Logger::Form form) {
  static int devnull = open("/dev/null", O_WRONLY);
  kiv::log::Options o;
  o.sink = [](std::string_view e) { (void)!::write(devnull, e.data(), e.size()); };
  return std::make_unique<Logger>(form, std::move(o));
}

void BM_DevInfo(benchmark::State& state) {
  auto l = Make(Logger::Form::kDevelopment);
  for (auto _ : state) l->Info("init redis success");
}
BENCHMARK(BM_DevInfo);

void BM_DevInfowTwoFields(benchmark::State& state) {
  auto l = Make(Logger::Form::kDevelopment);
  std::string msg = "{\"key\":\"report\",\"value\":{\"Id\":\"n1\",\"Gid\":\"g1\"}}";
  for (auto _ : state) l->Infow("read msg", "msg", msg, "name", "cluster1");
}
BENCHMARK(BM_DevInfowTwoFields);

// Distinct messages so sampling lets every entry through.
void BM_ProdInfowTwoFields(benchmark::State& state) {
  auto l = Make(Logger::Form::kProduction);
  std::string msg = "{\"key\":\"report\",\"value\":{\"Id\":\"n1\",\"Gid\":\"g1\"}}";
  uint64_t i = 0;
  std::string text = "read msg 0000000000";
  for (auto _ : state) {
    text.replace(9, 10, std::to_string(1000000000 + (i++ % 1000000000)));
    l->Infow(text, "msg", msg, "name", "cluster1");
  }
}
BENCHMARK(BM_ProdInfowTwoFields);

void BM_ProdInfofLineFeed(benchmark::State& state) {
  auto l = Make(Logger::Form::kProduction);
  int64_t i = 0;
  for (auto _ : state) l->Infof("88888888 Connect node, id=%s, gid=%s, n=%d\n", "node-1", "group-1", i++);
}
BENCHMARK(BM_ProdInfofLineFeed);

// The "read msg" entry as the gateway makes it: the body goes through the 1 KiB cut.
void BM_ProdInfowReadMsg(benchmark::State& state) {
  auto l = Make(Logger::Form::kProduction);
  std::string msg = "{\"key\":\"report\",\"value\":{\"Id\":\"n1\",\"Gid\":\"g1\"}}";
  uint64_t i = 0;
  std::string text = "read msg 0000000000";
  for (auto _ : state) {
    text.replace(9, 10, std::to_string(1000000000 + (i++ % 1000000000)));
    l->Infow(text, "msg", kiv::log::Body{msg});
  }
}
BENCHMARK(BM_ProdInfowReadMsg);

// The development form escapes a printf template's text values before formatting: the scan is what a
// clean value costs.
void BM_DevInfofLineFeed(benchmark::State& state) {
  auto l = Make(Logger::Form::kDevelopment);
  int64_t i = 0;
  for (auto _ : state) l->Infof("88888888 Connect node, id=%s, gid=%s, n=%d\n", "node-1", "group-1", i++);
}
BENCHMARK(BM_DevInfofLineFeed);

// The scan alone over clean text of a report's size and of a 1 KiB body, ASCII and with multi-byte text.
void BM_NeedsEscape(benchmark::State& state) {
  std::string text;
  while (text.size() < size_t(state.range(0))) {
    text += state.range(1) ? "\xe8\x8a\x82\xe7\x82\xb9-" : "{\"Id\":\"n1\",\"Gid\":\"g1\"}";
  }
  text.resize(size_t(state.range(0)));
  if (state.range(1)) text.resize(text.size() - text.size() % 7);
  for (auto _ : state) benchmark::DoNotOptimize(kiv::NeedsEscape(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_NeedsEscape)->Args({120, 0})->Args({1024, 0})->Args({120, 1});

// The same message over and over: after the first 100 in a second, entries are sampled out.
void BM_ProdSampledOut(benchmark::State& state) {
  auto l = Make(Logger::Form::kProduction);
  for (auto _ : state) l->Info("read msg");
}
BENCHMARK(BM_ProdSampledOut)->Threads(1)->Threads(2);

void BM_ProdDebugFiltered(benchmark::State& state) {
  auto l = Make(Logger::Form::kProduction);
  for (auto _ : state) l->Debugf("never formatted %s %d", "x", 1);
}
BENCHMARK(BM_ProdDebugFiltered);

void BM_ProdErrorWithStack(benchmark::State& state) {
  auto l = Make(Logger::Form::kProduction);
  uint64_t i = 0;
  for (auto _ : state) l->Errorw("read client error " + std::to_string(i++), "error", kiv::Error("EOF"));
}
BENCHMARK(BM_ProdErrorWithStack);

// The path the service takes: no sink, entries go to standard output. Run with standard output where the
// service's goes (a file on disk, or /dev/null for the caller's cost alone) and the results elsewhere
// (bench/README.md has the command).
// One logger shared by the threads, as the I/O threads share the service's.
Logger& StdoutLogger(Logger::Form form) {
  static Logger dev(Logger::Form::kDevelopment, {});
  static Logger prod(Logger::Form::kProduction, {});
  return form == Logger::Form::kDevelopment ? dev : prod;
}

void BM_StdoutDevInfowTwoFields(benchmark::State& state) {
  Logger& l = StdoutLogger(Logger::Form::kDevelopment);
  std::string msg = "{\"key\":\"report\",\"value\":{\"Id\":\"n1\",\"Gid\":\"g1\"}}";
  for (auto _ : state) l.Infow("read msg", "msg", msg, "name", "cluster1");
}
BENCHMARK(BM_StdoutDevInfowTwoFields)->Threads(1)->Threads(2);

void BM_StdoutPrintStdout(benchmark::State& state) {
  for (auto _ : state) kiv::PrintStdout("88888888 Connect node, id=node-1, gid=group-1\n");
}
BENCHMARK(BM_StdoutPrintStdout)->Threads(1)->Threads(2);

}  // namespace
