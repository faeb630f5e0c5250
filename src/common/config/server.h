// The service's server configuration: from a file named after MODE, or from a Nacos server, chosen by
// CONFIG_TYPE. Also the package values env (MODE) and region (REGION).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/base/error.h"
#include "common/config/config.h"

namespace kiv::config {

using ConfigPtr = std::shared_ptr<const Configuration>;

// The deployment mode: MODE, "dev" when unset. Read once when first asked (start-up asks first).
const std::string& Env();
// The deployment region: REGION, "cn" when unset.
const std::string& Region();
// Reads MODE and REGION again; for start-up ordering and tests, never while other threads read them.
void InitEnv();

// Builds the server configuration anew on every call; nothing is cached between calls.
//  CONFIG_TYPE unset or "file": the file "server-<MODE>.yaml" (MODE read afresh, "dev" when unset). A
//    file that cannot be found or parsed is returned as the error, so start-up can stop with it.
//  "nacos": NacosServerConfigSource; "nacos configuration source not available" while it is unset.
//  anything else (compared exactly): "not support config type".
Result<ConfigPtr> GetServerConfig();

// Filled in by the Nacos source at start-up, before GetServerConfig is first called.
extern std::function<Result<ConfigPtr>()> NacosServerConfigSource;

}  // namespace kiv::config
