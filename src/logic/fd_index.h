// Connection addresses: "<node address>:<descriptor>" names one connection across all instances.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::logic {

std::string GetFDIndex(int64_t fd);

}  // namespace kiv::logic
