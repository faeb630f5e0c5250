// The diagnostic line writer.
#include "common/base/stdout.h"

#include <unistd.h>

#include <cerrno>

#include "common/base/escape.h"

namespace kiv {
namespace {

std::string_view Body(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

void WriteAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(size_t(n));
  }
}

}  // namespace

std::string SafeLine(std::string_view line) {
  std::string_view body = Body(line);
  if (!NeedsEscape(body)) return std::string(line);
  std::string out;
  out.reserve(line.size() + 16);
  AppendEscaped(out, body);
  out.append(line.substr(body.size()));
  return out;
}

void PrintStdout(std::string_view line) {
  if (!NeedsEscape(Body(line))) {
    WriteAll(line);
    return;
  }
  WriteAll(SafeLine(line));
}

}  // namespace kiv
