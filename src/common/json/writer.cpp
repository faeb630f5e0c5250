// JSON string escaping and number writing.
#include "common/json/writer.h"

#include "common/base/escape.h"

#include <array>
#include <charconv>

namespace kiv::json {
namespace {

// Per byte: 0 copied as is, 1 ASCII that needs an escape, 2 start of a multi-byte (or broken) sequence.
constexpr std::array<uint8_t, 256> MakeByteClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  // DEL (0x7F) keeps class 0 and goes out unescaped, which JSON allows.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClass();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, sizeof buf);
    }
  }
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s) { return Utf8Length(s); }

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      // U+FFFD as its three UTF-8 bytes. Only one input byte is skipped, so a truncated E2 82 at
      // the end yields two replacements, and the output can outgrow the reserve.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(s.data() + start, i - start);
      AppendEscape(out, c);
      start = ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // A well-formed sequence joins the pending run, so start stays where it is.
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

}  // namespace kiv::json
