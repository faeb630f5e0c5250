#include "server/receiver.h"

namespace kiv::server {

void runReceiver() {}

}  // namespace kiv::server
