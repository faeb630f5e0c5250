/*
 * Checks the conversion of text to int64_t and the quoting of arbitrary bytes for messages.
 * ParseInt reports through its return value whether the text was malformed or out of range, and
 * writes the result only on success. Quote keeps printable text and valid UTF-8 and escapes the
 * rest, so its output can be shown whatever the input held.
 */
#include "common/base/strconv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kiv {
namespace {

struct IntCase {
  std::string text;
  int base;
  IntError want;
  // Left at 0 in the failing cases, where it isn't read.
  int64_t value = 0;
};

TEST(ParseIntTest, Table) {
  const IntCase cases[] = {
      {"0", 10, IntError::kNone, 0},
      {"-42", 10, IntError::kNone, -42},
      {"+42", 10, IntError::kNone, 42},
      {"0123", 10, IntError::kNone, 123},  // base 10 given: a leading 0 is just a digit
      {"9223372036854775807", 10, IntError::kNone, INT64_MAX},
      {"-9223372036854775808", 10, IntError::kNone, INT64_MIN},
      {"9223372036854775808", 10, IntError::kRange},
      {"-9223372036854775809", 10, IntError::kRange},
      // The first fault decides: overflow before the junk, junk before the overflow.
      {"99999999999999999999x", 10, IntError::kRange},
      {"9x9999999999999999999", 10, IntError::kSyntax},
      {"", 10, IntError::kSyntax},
      {"-", 10, IntError::kSyntax},
      {" 7", 10, IntError::kSyntax},
      {"7 ", 10, IntError::kSyntax},
      {"1_0", 10, IntError::kSyntax},
      {"0x10", 10, IntError::kSyntax},
      {"ff", 16, IntError::kNone, 255},
      {"FF", 16, IntError::kNone, 255},
      {"g", 16, IntError::kSyntax},
      // Base 0: the prefix decides.
      {"0x1F", 0, IntError::kNone, 31},
      {"0X1f", 0, IntError::kNone, 31},
      {"-0x10", 0, IntError::kNone, -16},
      {"0o17", 0, IntError::kNone, 15},
      {"017", 0, IntError::kNone, 15},
      {"08", 0, IntError::kSyntax},
      {"0b101", 0, IntError::kNone, 5},
      {"0b102", 0, IntError::kSyntax},
      {"0x_1", 0, IntError::kSyntax},
      {"0x1_", 0, IntError::kSyntax},
      {"0x1__0", 0, IntError::kSyntax},
      {"0x1_0", 0, IntError::kNone, 16},
      {"1_000", 0, IntError::kSyntax},  // "_" only after a prefix
      {"0x", 0, IntError::kSyntax},
      {"0", 0, IntError::kNone, 0},
      {"10", 0, IntError::kNone, 10},
      {"0x8000000000000000", 0, IntError::kRange},
      {"-0x8000000000000000", 0, IntError::kNone, INT64_MIN},
  };
  for (const IntCase& c : cases) {
    // No case expects -1, so finding it afterwards proves that a failed parse wrote nothing.
    int64_t got = -1;
    EXPECT_EQ(ParseInt(c.text, c.base, &got), c.want) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(got, c.want == IntError::kNone ? c.value : -1) << '"' << c.text << "\" (untouched on failure)";
  }
}

TEST(QuoteTest, EscapesLikeAStringLiteral) {
  EXPECT_EQ(Quote("server"), "\"server\"");
  EXPECT_EQ(Quote("[/a b /c]"), "\"[/a b /c]\"");
  // Control characters with a short escape use it; the others become \x and two lower-case hex
  // digits.
  EXPECT_EQ(Quote("q\"\\\n\t\x01\x7f\a\b\f\v\r"), "\"q\\\"\\\\\\n\\t\\x01\\x7f\\a\\b\\f\\v\\r\"");
  // Well-formed UTF-8 stays; a byte outside it, a surrogate's encoding and an overlong form do not.
  EXPECT_EQ(Quote("h\xc3\xa9\xff"), "\"h\xc3\xa9\\xff\"");
  EXPECT_EQ(Quote("\xe4\xb8\xad"), "\"\xe4\xb8\xad\"");
  // These bytes would decode to U+D800, a surrogate, which UTF-8 may not encode. Each byte is
  // escaped on its own.
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");
  // An overlong form of '/', 0x2f, which must be written as one byte.
  EXPECT_EQ(Quote("\xc0\xaf"), "\"\\xc0\\xaf\"");
  EXPECT_EQ(Quote("\xe4\xb8"), "\"\\xe4\\xb8\"") << "a sequence cut short";
}

}  // namespace
}  // namespace kiv
