// Text made safe for a line of output read on a terminal: whatever a value brings cannot end the line,
// start another or move the cursor, since control characters and malformed UTF-8 are written as escapes.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Whether s holds anything AppendEscaped changes: a C0 control character (tab included), DEL, a C1 control
// (U+0080..U+009F, which some terminals obey as they do ESC sequences) or a byte that is not part of
// well-formed UTF-8. Printable ASCII is scanned sixteen bytes at a time, so the common clean text costs
// about one pass at memory speed.
bool NeedsEscape(std::string_view s);

// Appends s with every such character escaped as a JSON string would have it, without the quotes: \n, \r
// and \t, \u00XX for the other controls and DEL, and \ufffd for each byte that is not part of well-formed
// UTF-8. Everything else is copied as it is, backslashes and valid multi-byte characters included.
void AppendEscaped(std::string& out, std::string_view s);

// s itself when nothing in it needs escaping; otherwise its escaped form, kept in buf.
std::string_view Escaped(std::string_view s, std::string& buf);

// The length of the well-formed UTF-8 sequence s starts with (1 for ASCII), 0 when it is malformed
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8Length(std::string_view s);

}  // namespace kiv
