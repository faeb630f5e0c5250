// The diagnostic line writer and the process's standard output queue.
#include "common/base/stdout.h"

#include <unistd.h>

#include <cstdlib>

#include "common/base/escape.h"

namespace kiv {
namespace {

std::string_view Body(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string SafeLine(std::string_view line) {
  std::string_view body = Body(line);
  // The test sees the body without its final line feed, and a clean line is returned as it came,
  // line feed included.
  if (!NeedsEscape(body)) return std::string(line);
  std::string out;
  out.reserve(line.size() + 16);
  AppendEscaped(out, body);
  // The tail past the body is one line feed or nothing: "a\n" gets its own back unescaped, "a"
  // gains none.
  out.append(line.substr(body.size()));
  return out;
}

void PrintStdout(std::string_view line) {
  if (!NeedsEscape(Body(line))) {
    StdoutQueue().Push(line);
    return;
  }
  StdoutQueue().Push(SafeLine(line));
}

OutputQueue& StdoutQueue() {
  static OutputQueue* queue = [] {
    auto* q = new OutputQueue(STDOUT_FILENO);
    // Registered inside the static's initializer, which runs once even when threads race to the
    // first call.
    std::atexit([] { (void)FlushStdout(); });
    return q;
  }();
  return *queue;
}

bool FlushStdout() { return StdoutQueue().Flush(); }

}  // namespace kiv
