#include "logic/report.h"

namespace kiv::logic {

boost::asio::awaitable<Error> Connect(Node, int64_t) { co_return Error(); }
boost::asio::awaitable<Error> DisConnect(int64_t) { co_return Error(); }

}  // namespace kiv::logic
