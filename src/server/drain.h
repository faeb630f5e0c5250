// The graceful end of an instance: its nodes are sent away a few at a time, so that the fleet moves to the
// other instances without all reconnecting at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace kiv::server {

// Ends every node connection of this instance, spread evenly over `over`: a connection in its handshake is
// dropped, an upgraded one gets a close frame 1001 and is ended when the peer answers it, or after
// `grace` at the latest. Each departure runs as any other. Returns when no connection is left, or when
// `over` and `limit` have passed.
boost::asio::awaitable<void> DrainConnections(std::chrono::milliseconds over, std::chrono::milliseconds grace,
                                              std::chrono::milliseconds limit);

}  // namespace kiv::server
