// Diagnostic lines printed straight to standard output, one write each, so lines of different threads
// never interleave and nothing waits in a buffer when the process is killed.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// line as PrintStdout writes it: everything before its final line feed escaped (common/base/escape.h), so
// what the values formatted into it bring can neither break it nor move the cursor; the final line feed,
// which the line's format writes, stays. The line itself when nothing needs escaping.
std::string SafeLine(std::string_view line);

// Writes SafeLine(line) with one write. Clean text, the usual case, is written from line without a copy.
void PrintStdout(std::string_view line);

}  // namespace kiv
