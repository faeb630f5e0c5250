// The byte cache under the update lock's use: one entry per group, read and rewritten.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/db/local.h"

namespace {

kiv::db::ByteCache& Cache() {
  static kiv::db::ByteCache c = kiv::db::NewByteCache(std::chrono::hours(1));
  return c;
}

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) keys.push_back("lock:group-" + std::to_string(i) + ":p1");
  return keys;
}

void BM_CacheGetSet(benchmark::State& state) {
  static const std::vector<std::string> keys = Keys();
  auto& c = Cache();
  size_t i = size_t(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string& k = keys[i++ % keys.size()];
    auto r = c.Get(k);
    benchmark::DoNotOptimize(r);
    c.Set(k, "1700000000");
  }
}
BENCHMARK(BM_CacheGetSet)->Threads(1)->Threads(2);

}  // namespace
