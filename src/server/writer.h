// Delivery of outbound text messages to connections of this instance.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/error.h"

namespace kiv::server {

// Queues msg as one text frame on the registered connection fd. No error and nothing written when fd
// is not registered. Returns at once: the frame goes out behind earlier frames of the connection; the
// error is that of a connection already failed or over its outbound bound.
Error WriteMsg(int64_t fd, std::string_view msg);

// fd is a connection address "<node address>:<descriptor>"; writes only when the node address is ours.
// "address error" when the address does not split into exactly two parts; the parse error of the
// descriptor; else the result of WriteMsg.
Error handleWrite(std::string_view fd, std::string_view msg);

}  // namespace kiv::server
