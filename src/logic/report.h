// Registration and departure of nodes in the shared (Redis-backed) election.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "common/base/error.h"
#include "report.pb.h"

namespace kiv::logic {

// Stores the report as the node record of connection fd, ranks it, and starts its election task.
boost::asio::awaitable<Error> Connect(Node report, int64_t fd);

// Removes the record and rank of connection fd and starts its departure task; the error of reading the
// record, or none.
boost::asio::awaitable<Error> DisConnect(int64_t fd);

}  // namespace kiv::logic
