// `kiv-admin token`: issues a node token from the secret file the service reads, without Redis.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/base/error.h"
#include "options.h"

namespace kiv::admin {

// Prints the token (with --json, an object with the token and its claims). now: Unix seconds. The
// secret is read from the file and used, never printed.
Result<int> RunToken(const Options& opts, int64_t now, std::FILE* out);

}  // namespace kiv::admin
