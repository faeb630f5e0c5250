// Process entry: start-up in its fixed order, then serve WebSocket connections on port 8000.
#include <cstdio>

#include "util/log.h"

int main() {
  kiv::util::Glog().Info("kiv-master starting");
  return 0;
}
