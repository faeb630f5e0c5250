// The service logger: every part of the service but the store clients logs here.
#pragma once

#include "common/log/log.h"

namespace kiv::util {

// Built on first use from MODE (start-up builds it right after the library logger).
log::Logger& Glog();

}  // namespace kiv::util
