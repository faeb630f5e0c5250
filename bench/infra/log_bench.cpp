// Cost of one log entry in each form, written to /dev/null with one write(2) per entry through a sink, and
// through the service's own standard output path (the BM_Stdout cases).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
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
// (bench/README.md has the command). "CPU" is the calling threads' own time; process_us is the whole
// process's CPU per entry, the output queue's writer thread included. dropped counts entries the queue
// turned away (its cap reached while the destination lagged): a run with drops measured some drops.
// One logger shared by the threads, as the I/O threads share the service's.
Logger& StdoutLogger() {
  static Logger dev(Logger::Form::kDevelopment, {});
  return dev;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs body per iteration and sets the counters. A tight loop makes entries far faster than a service
// does (a report costs tens of microseconds and makes two), faster than the writer can write: the loop
// waits for the writer whenever a quarter of the queue's cap is queued, so that it measures entries
// written, not dropped. The queue is flushed after each run so that the next starts empty.
template <class Body>
void StdoutCase(benchmark::State& state, Body body) {
  kiv::OutputQueue& queue = kiv::StdoutQueue();
  uint64_t dropped = queue.dropped();
  double cpu = ProcessCpuSeconds();
  uint64_t n = 0;
  for (auto _ : state) {
    body();
    if ((++n & 255) == 0 && queue.queued_bytes() > queue.cap() / 4) kiv::FlushStdout();
  }
  if (state.thread_index() != 0) return;
  kiv::FlushStdout();
  state.counters["process_us"] = benchmark::Counter((ProcessCpuSeconds() - cpu) * 1e6 /
                                                    double(state.iterations()) / double(state.threads()));
  state.counters["dropped"] = double(kiv::StdoutQueue().dropped() - dropped);
}

void BM_StdoutDevInfowTwoFields(benchmark::State& state) {
  Logger& l = StdoutLogger();
  std::string msg = "{\"key\":\"report\",\"value\":{\"Id\":\"n1\",\"Gid\":\"g1\"}}";
  StdoutCase(state, [&] { l.Infow("read msg", "msg", msg, "name", "cluster1"); });
}
BENCHMARK(BM_StdoutDevInfowTwoFields)->Threads(1)->Threads(2);

void BM_StdoutPrintStdout(benchmark::State& state) {
  StdoutCase(state, [] { kiv::PrintStdout("88888888 Connect node, id=node-1, gid=group-1\n"); });
}
BENCHMARK(BM_StdoutPrintStdout)->Threads(1)->Threads(2);

// Entries at a service's pace: each after 20 us of work (a report costs tens of microseconds and makes two
// entries), so that the output goes idle between entries and every wake-up of its writer shows.
// process_us is the process's CPU per iteration; less BM_PacedWorkOnly's, it is what an entry costs.
void Work20us() {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
}

void BM_PacedWorkOnly(benchmark::State& state) {
  double cpu = ProcessCpuSeconds();
  for (auto _ : state) Work20us();
  state.counters["process_us"] = (ProcessCpuSeconds() - cpu) * 1e6 / double(state.iterations());
}
BENCHMARK(BM_PacedWorkOnly);

void BM_PacedPrintStdout(benchmark::State& state) {
  double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    Work20us();
    kiv::PrintStdout("88888888 Connect node, id=node-1, gid=group-1\n");
  }
  kiv::FlushStdout();
  state.counters["process_us"] = (ProcessCpuSeconds() - cpu) * 1e6 / double(state.iterations());
}
BENCHMARK(BM_PacedPrintStdout);

}  // namespace
