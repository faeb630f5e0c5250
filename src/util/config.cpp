/*
 * Fetches the server configuration into cfg; on failure cfg keeps its earlier value.
 */
#include "util/config.h"

namespace kiv::util {

config::ConfigPtr cfg;

Error LoadServerConfig() {
  Result<config::ConfigPtr> r = GetServerConfig();
  if (!r.Ok()) return r.err;
  cfg = std::move(r.value);
  return {};
}

}  // namespace kiv::util
