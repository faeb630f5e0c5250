// Fuzz target: the YAML configuration as the service reads it in dev mode, where server-dev.yaml holds
// both the Redis list and the local election settings. The text is parsed into a Configuration, its
// `redis` entries decoded and `cluster1` chosen; then the same text is the local settings file (read from
// the working directory, so this target works in a private temporary one).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/db/redis_config.h"
#include "fuzz_util.h"
#include "util/local_settings.h"

namespace {

constexpr const char* kLocalFile = kiv::util::kLocalSettingsFile;
std::string work_dir;

void RemoveWorkDir() {
  (void)std::remove((work_dir + "/" + kLocalFile).c_str());
  (void)::rmdir(work_dir.c_str());
}

void WriteLocalFile(std::string_view text) {
  std::FILE* f = std::fopen(kLocalFile, "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where possible: the file is written and read again on every run.
  for (std::string dir : {"/dev/shm/kiv-fuzz-config-XXXXXX", "/tmp/kiv-fuzz-config-XXXXXX"}) {
    if (::mkdtemp(dir.data()) != nullptr && ::chdir(dir.c_str()) == 0) {
      work_dir = dir;
      break;
    }
  }
  if (work_dir.empty()) {
    std::perror("fuzz_config: private working directory");
    std::exit(1);
  }
  std::atexit(RemoveWorkDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  kiv::config::Configuration c;
  if (!c.ReadConfig(in)) {
    // A top-level key may be the empty text, but the empty path names nothing.
    for (const std::string& key : c.AllKeys()) FUZZ_CHECK(key.empty() || c.Get(key) != nullptr);
    (void)kiv::db::DecodeRedisConfigs(c);
    kiv::Result<kiv::db::RedisOptions> opts = kiv::db::ChooseRedisOptions(c, "cluster1");
    if (opts.Ok()) {
      FUZZ_CHECK(!opts.value.host.empty());
      FUZZ_CHECK(opts.value.pool_size > 0 && opts.value.min_idle_conns >= 0);
    }
  }

  WriteLocalFile(in);
  (void)kiv::util::ReadLocalSettings();
  return 0;
}
