// The timer of every deadline and period the service waits for: an asio timer on SteadyClock, so a test
// that freezes or advances that clock moves these timers with it.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include "common/base/clock.h"

namespace kiv {

using SteadyTimer = boost::asio::basic_waitable_timer<SteadyClock>;

}  // namespace kiv
