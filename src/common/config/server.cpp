// GetServerConfig and the package values env and region.
#include "common/config/server.h"

#include <mutex>

#include "common/base/env.h"
#include "common/config/file.h"

namespace kiv::config {
namespace {

struct PackageEnv {
  std::string env;
  std::string region;
};

PackageEnv& Package() {
  static PackageEnv p;
  return p;
}

std::once_flag& InitOnce() {
  static std::once_flag once;
  return once;
}

void ReadPackageEnv() {
  Package().env = GetEnv("MODE", "dev");
  Package().region = GetEnv("REGION", "cn");
}

}  // namespace

std::function<Result<ConfigPtr>()> NacosServerConfigSource;

void InitEnv() {
  // Uses up the flag with an empty call, so a later Env() or Region() does not read the
  // environment again. The read below is outside the flag and therefore happens on every
  // InitEnv().
  std::call_once(InitOnce(), [] {});
  ReadPackageEnv();
}

const std::string& Env() {
  // Env() and Region() share one flag: whichever is asked first reads both values.
  std::call_once(InitOnce(), ReadPackageEnv);
  return Package().env;
}

const std::string& Region() {
  std::call_once(InitOnce(), ReadPackageEnv);
  return Package().region;
}

Result<ConfigPtr> GetServerConfig() {
  Result<ConfigPtr> out;
  std::string type = GetEnv("CONFIG_TYPE", "file");
  if (type == "file") {
    // MODE comes from the environment, not from Env(), so a change after the first Env() call
    // still selects the file.
    Result<Configuration> file = LoadFileConfig("server-" + GetEnv("MODE", "dev") + ".yaml");
    if (!file.Ok()) {
      out.err = file.err;
      return out;
    }
    out.value = std::make_shared<const Configuration>(std::move(file.value));
    return out;
  }
  if (type == "nacos") {
    // Calling an empty std::function would throw, so the unset source is turned into an error
    // here.
    if (!NacosServerConfigSource) {
      out.err = Error("nacos configuration source not available");
      return out;
    }
    return NacosServerConfigSource();
  }
  out.err = Error("not support config type");
  return out;
}

}  // namespace kiv::config
