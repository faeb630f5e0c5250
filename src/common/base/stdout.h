// Diagnostic lines printed straight to standard output, one write each, so lines of different threads
// never interleave and nothing waits in a buffer when the process is killed.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kiv {

inline void PrintStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(size_t(n));
  }
}

}  // namespace kiv
