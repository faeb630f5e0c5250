// Numbers and quoted text in the forms error messages and settings use: one reader of integers for every
// place that takes one from outside, and one way to quote a value inside an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

enum class IntError : uint8_t { kNone, kSyntax, kRange };

// Reads a signed 64-bit integer: an optional sign, then digits of base (2 to 36), and nothing else. Base 0
// takes the base from a prefix: 0x/0X hexadecimal, 0o/0O octal, 0b/0B binary (with "_" allowed between
// digits after the prefix), a leading 0 octal, otherwise decimal. Digits are read left to right and the
// first fault decides: a bad character is kSyntax, a value past the int64 range kRange, so a long run of
// digits is out of range even when junk follows it. *out is set only on success.
IntError ParseInt(std::string_view s, int base, int64_t* out);

// s as a double-quoted literal: quote and backslash escaped, \a \b \f \n \r \t \v, other control bytes and
// DEL as \xNN, well-formed UTF-8 kept as it is and every byte outside it as \xNN.
std::string Quote(std::string_view s);

}  // namespace kiv
