// The service's start-up load of the server configuration into cfg.
#pragma once

#include "common/base/error.h"
#include "common/config/server.h"

namespace kiv::util {

using config::GetServerConfig;

// The server configuration as loaded at start-up. Nothing reads it afterwards: loading it is the
// start-up check that the configuration can be had.
extern config::ConfigPtr cfg;

// cfg <- GetServerConfig(); the error, if any, is for start-up to stop with.
Error LoadServerConfig();

}  // namespace kiv::util
