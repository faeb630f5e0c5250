// What the process writes to standard output: the loggers' entries and the diagnostic lines, through one
// queue (common/base/output_queue.h) so that they keep their order, each whole, and so that a destination
// that cannot keep up costs the I/O threads nothing but dropped lines.
#pragma once

#include <string>
#include <string_view>

#include "common/base/output_queue.h"

namespace kiv {

// line as PrintStdout writes it: everything before its final line feed escaped (common/base/escape.h), so
// what the values formatted into it bring can neither break it nor move the cursor; the final line feed,
// which the line's format writes, stays. The line itself when nothing needs escaping.
std::string SafeLine(std::string_view line);

// Queues SafeLine(line) for standard output, in order with the loggers' entries. Clean text, the usual
// case, is queued from line without a copy of its own.
void PrintStdout(std::string_view line);

// The process's standard output queue. Made on first use and never destroyed, since entries may be logged
// until the last moment; flushed at exit (std::exit) by an exit handler. Entries still queued when the
// process is killed are lost: the writer keeps up within microseconds unless the destination stalls.
OutputQueue& StdoutQueue();

// StdoutQueue().Flush(): before standard output is pointed elsewhere (dup2), and before a process ends
// without exit handlers (std::_Exit).
bool FlushStdout();

}  // namespace kiv
