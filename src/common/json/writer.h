// The JSON writer every stored record and outbound message goes through: append-to-string primitives,
// so an encoder builds its text in one buffer without a document tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::json {

// Appends s as a quoted JSON string. Escapes: " and \ as \" and \\; \b \f \n \r \t in their short
// forms and every other control character as \u00XX; <, > and & as \u003c, \u003e, \u0026 so the text
// can sit inside HTML; U+2028 and U+2029 as \u2028 and \u2029 (line ends to JavaScript). Each byte
// that is not part of a well-formed UTF-8 sequence becomes \ufffd, so the output is always valid JSON.
void AppendString(std::string& out, std::string_view s);

// Appends v in decimal.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// AppendString into a new text.
std::string Quote(std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when the first byte does
// not start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
size_t Utf8SequenceLength(std::string_view s);

// Copy of s with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s);

}  // namespace kiv::json
