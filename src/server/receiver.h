// Announcement receiver: relays every election result published on the channel to this instance's
// connections.
#pragma once

namespace kiv::server {

// Starts the relay task and returns at once.
void runReceiver();

}  // namespace kiv::server
