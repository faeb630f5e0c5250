// Escaping for lines of output: a scan that finds nothing to do in clean text at little cost, and the
// escapes themselves, which only hostile or broken text ever needs.
#include "common/base/escape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the leading run of p[0, n) that is printable ASCII. Sixteen bytes at a time where the CPU
// allows: nearly every byte of a log line is such a byte.
size_t PrintableRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  // Bit k set: byte k of the sixteen at q is not printable ASCII. Signed compare: bytes from 0x80 up
  // compare below 0x20 as well, and are looked at one by one.
  auto special = [&](const char* q) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del))));
  };
  for (; i + 16 <= n; i += 16) {
    if (unsigned mask = special(p + i)) return i + size_t(__builtin_ctz(mask));
  }
  if (i < n && n >= 16) {
    // The tail as the last sixteen bytes, overlapping bytes already scanned.
    size_t at = n - 16;
    unsigned mask = special(p + at) >> (i - at);
    return mask != 0 ? i + size_t(__builtin_ctz(mask)) : n;
  }
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x7f) break;
  }
  return i;
}

// For s[0], which is not printable ASCII: the length of the character it starts when that goes over as
// it is (well-formed, not a C1 control), else 0.
size_t KeptLength(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 0;
  size_t n = Utf8Length(s);
  if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) return 0;
  return n;
}

void AppendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Appends the escape for the character at s[0], for which KeptLength gave 0; returns the bytes it stands for.
size_t AppendEscape(std::string& out, std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  switch (c) {
    case '\n':
      out += "\\n";
      return 1;
    case '\r':
      out += "\\r";
      return 1;
    case '\t':
      out += "\\t";
      return 1;
    default:
      break;
  }
  if (c < 0x80) {
    AppendU00(out, c);
    return 1;
  }
  if (c == 0xC2 && s.size() >= 2 && Utf8Length(s) == 2) {  // a C1 control
    AppendU00(out, static_cast<unsigned char>(s[1]));
    return 2;
  }
  out += "\\ufffd";
  return 1;
}

}  // namespace

size_t Utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or the lead of an overlong two-byte form
  if (c < 0xE0) return s.size() >= 2 && IsContinuation(b(1)) ? 2 : 0;
  if (c < 0xF0) {
    if (s.size() < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
    return b(1) >= lo && b(1) <= hi && IsContinuation(b(2)) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (s.size() < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    return b(1) >= lo && b(1) <= hi && IsContinuation(b(2)) && IsContinuation(b(3)) ? 4 : 0;
  }
  return 0;
}

// The position of the first character from i on that must be escaped, or s.size(). Runs of printable
// ASCII go to the block scan; characters past ASCII are taken one after another while they last, which
// keeps text in other scripts from paying for a block scan per character.
size_t NextEscape(std::string_view s, size_t i) {
  while (i < s.size()) {
    i += PrintableRun(s.data() + i, s.size() - i);
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) {
      size_t n = KeptLength(s.substr(i));
      if (n == 0) return i;
      i += n;
    }
    if (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7f) return i;
    }
  }
  return s.size();
}

bool NeedsEscape(std::string_view s) { return NextEscape(s, 0) != s.size(); }

void AppendEscaped(std::string& out, std::string_view s) {
  size_t copied = 0;  // s[copied, i) goes over as it is
  for (size_t i = NextEscape(s, 0); i < s.size(); i = NextEscape(s, copied)) {
    out.append(s.data() + copied, i - copied);
    copied = i + AppendEscape(out, s.substr(i));
  }
  out.append(s.data() + copied, s.size() - copied);
}

std::string_view Escaped(std::string_view s, std::string& buf) {
  if (!NeedsEscape(s)) return s;
  buf.clear();
  buf.reserve(s.size() + 16);
  AppendEscaped(buf, s);
  return buf;
}

}  // namespace kiv
