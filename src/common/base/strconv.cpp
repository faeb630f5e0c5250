/*
 * Turns text into signed 64-bit integers and turns text into double-quoted literals, two
 * independent jobs that share no state. The integer reader settles sign, base and prefix first,
 * then accumulates an unsigned magnitude and applies the sign last. The quoting pass walks the
 * bytes once, copying, naming or hex-escaping each.
 */
#include "common/base/strconv.h"

#include <limits>

#include "common/base/escape.h"

namespace kiv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escapes of a double-quoted literal that name their character; nullptr for any other byte.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

void AppendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// 99 lies above every base, so the caller's single d >= base test rejects punctuation and digits
// too large for the base alike.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

IntError ParseInt(std::string_view s, int base, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool underscores = false;
  if (base == 0) {
    base = 10;
    // A bare "0x" is too short to be a prefix; it falls to the octal branch below, where "x" is a
    // bad digit.
    if (s.size() > 2 && s[0] == '0') {
      char p = s[1];
      int prefixed = (p == 'x' || p == 'X')   ? 16
                     : (p == 'o' || p == 'O') ? 8
                     : (p == 'b' || p == 'B') ? 2
                                              : 0;
      if (prefixed != 0) {
        base = prefixed;
        underscores = true;
        s.remove_prefix(2);
      }
    }
    // "010" is read as 8, while a lone "0" stays decimal.
    if (base == 10 && s.size() > 1 && s[0] == '0') {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty() || base < 2 || base > 36) return IntError::kSyntax;
  const uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (underscores && s[i] == '_') {
      // Only between two digits.
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return IntError::kSyntax;
      continue;
    }
    int d = DigitValue(s[i]);
    if (d >= base) return IntError::kSyntax;
    // Tests v * base + d against limit without computing it, which could wrap. In base 10, after
    // 922337203685477580 a 7 still fits the positive limit and an 8 does not.
    if (v > (limit - uint64_t(d)) / uint64_t(base)) return IntError::kRange;
    v = v * uint64_t(base) + uint64_t(d);
  }
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return IntError::kNone;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(s.substr(i));
      if (n > 0) {
        out.append(s.data() + i, n);
        i += n;
      } else {
        // Only one byte is consumed, so a well-formed sequence starting at the next byte is still
        // kept whole.
        AppendHex(out, c);
        ++i;
      }
      continue;
    }
    if (const char* e = ShortEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, c);
    } else {
      out.push_back(char(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace kiv
