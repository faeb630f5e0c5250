#include "server/writer.h"

#include <limits>
#include <string>

#include "model/conn.h"
#include "util/net.h"

namespace kiv::server {
namespace {

// Double-quoted with escapes, as error texts quote the input they refuse.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          q += "\\x";
          q.push_back(kHex[c >> 4]);
          q.push_back(kHex[c & 0xF]);
        } else {
          q.push_back(char(c));
        }
    }
  }
  q.push_back('"');
  return q;
}

// Base-10 signed 64-bit integer: an optional sign, then at least one digit, nothing else. The digits are
// read as an unsigned 64-bit number first, so a run too long even for that is out of range at once, while
// a bad character before that point makes the text invalid.
Result<int64_t> ParseInt(std::string_view s) {
  Result<int64_t> r;
  auto fail = [&](const char* why) {
    r.err = Error("strconv.ParseInt: parsing " + Quote(s) + ": " + why);
    return r;
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    unsigned d = unsigned(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  const uint64_t cutoff = uint64_t(1) << 63;
  if ((!negative && v >= cutoff) || (negative && v > cutoff)) return fail("value out of range");
  r.value = negative ? int64_t(0 - v) : int64_t(v);
  return r;
}

}  // namespace

Error WriteMsg(int64_t fd, std::string_view msg) {
  model::ConnPtr conn = model::ConnPool.Get(fd);
  if (!conn) return Error();
  return conn->WriteText(msg);
}

Error handleWrite(std::string_view fd, std::string_view msg) {
  size_t colon = fd.find(':');
  if (colon == std::string_view::npos || fd.find(':', colon + 1) != std::string_view::npos) {
    return Error("address error");
  }
  if (fd.substr(0, colon) != util::GetNodeIp()) return Error();
  auto n = ParseInt(fd.substr(colon + 1));
  if (!n.Ok()) return n.err;
  return WriteMsg(n.value, msg);
}

}  // namespace kiv::server
