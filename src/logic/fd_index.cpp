/*
 * Builds a connection's address from this node's IP and its descriptor.
 */
#include "logic/fd_index.h"

#include "util/net.h"

namespace kiv::logic {

std::string GetFDIndex(int64_t fd) { return util::GetNodeIp() + ":" + std::to_string(fd); }

}  // namespace kiv::logic
