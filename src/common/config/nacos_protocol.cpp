// Formats of the Nacos v1 open HTTP API as the configuration client uses them.
#include "common/config/nacos_protocol.h"

#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "common/base/strconv.h"

namespace kiv::config {
namespace {

// Spelled out as ASCII ranges instead of isalnum, so the encoding does not change with the process
// locale.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n separators give n + 1 pieces, empty ones included, so "a,b," split at ',' yields "a", "b" and
// "". The pieces are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Accepts 1 to 65535. Requiring a leading digit rules out "+80" and "-1" as well as the empty text
// left by "host:". part is the whole address and only serves the error text.
Result<uint16_t> ParsePort(std::string_view text, std::string_view part) {
  int64_t value = 0;
  bool digits = !text.empty() && text[0] >= '0' && text[0] <= '9';  // no sign
  if (!digits || ParseInt(text, 10, &value) != IntError::kNone || value == 0 || value > 65535) {
    return {0, Error(fmt::format("nacos: invalid server address \"{}\": bad port", part))};
  }
  return {uint16_t(value), {}};
}

}  // namespace

Result<NacosServer> ParseNacosServer(std::string_view part) {
  NacosServer server;
  if (part.starts_with('[')) {
    size_t close = part.find(']');
    if (close == std::string_view::npos) {
      return {{}, Error(fmt::format("nacos: invalid server address \"{}\": unclosed '['", part))};
    }
    // For "[::1]:8848" close is 4, so the host is the three characters "::1" and rest is ":8848".
    // With nothing after the bracket the default port of NacosServer stands.
    server.host = std::string(part.substr(1, close - 1));
    std::string_view rest = part.substr(close + 1);
    if (rest.empty()) return {server, {}};
    if (!rest.starts_with(':')) {
      return {{}, Error(fmt::format("nacos: invalid server address \"{}\": text after ']'", part))};
    }
    auto port = ParsePort(rest.substr(1), part);
    if (!port.Ok()) return {{}, port.err};
    server.port = port.value;
    return {server, {}};
  }
  size_t colon = part.find(':');
  if (colon == std::string_view::npos || part.find(':', colon + 1) != std::string_view::npos) {
    // No port, or a bare IPv6 address: the whole part is the host.
    server.host = std::string(part);
    return {server, {}};
  }
  // Exactly one colon is left at this point, so it separates host and port. ":80" passes with an
  // empty host, which HttpRoundTrip later refuses.
  server.host = std::string(part.substr(0, colon));
  auto port = ParsePort(part.substr(colon + 1), part);
  if (!port.Ok()) return {{}, port.err};
  server.port = port.value;
  return {server, {}};
}

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps c >> 4 within 0 to 15. Byte 0xE4 gives indexes 14 and 4,
  // hence "%E4"; a negative char would index outside kHex.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2 and
      // fails.
      if (i + 2 >= s.size()) {
        return {{}, Error("nacos: malformed percent-encoding")};
      }
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return {{}, Error("nacos: malformed percent-encoding")};
      out.push_back(char(hi * 16 + lo));
      // Moves to the second digit; the loop's own increment then steps past it.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return {std::move(out), {}};
}

std::string EncodeForm(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    // After the first field out holds at least its '=', so the test works even for a field whose
    // name and value are both empty.
    if (!out.empty()) out.push_back('&');
    out += UrlEncode(f.name);
    out.push_back('=');
    out += UrlEncode(f.value);
  }
  return out;
}

std::string EncodeListeningConfigs(const std::vector<ListenedConfig>& configs) {
  std::string out;
  for (const auto& c : configs) {
    out += c.key.data_id;
    out.push_back(kFieldSep);
    out += c.key.group;
    out.push_back(kFieldSep);
    // An empty digest still takes its place between two separators, so a tenant that follows
    // remains the fourth field.
    out += c.content_md5;
    if (!c.key.tenant.empty()) {
      out.push_back(kFieldSep);
      out += c.key.tenant;
    }
    out.push_back(kRecordSep);
  }
  return out;
}

Result<std::vector<NacosConfigKey>> ParseChangedConfigs(std::string_view body) {
  // Decoding comes before splitting because the separators themselves arrive escaped, as %02 and
  // %01.
  auto decoded = UrlDecode(body);
  if (!decoded.Ok()) return {{}, decoded.err};
  std::vector<NacosConfigKey> out;
  // text and the pieces split from it point into decoded.value, so the keys copy their fields into
  // strings of their own.
  std::string_view text = decoded.value;
  // Servers end the answer with a line feed at times; it is not part of any record.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return {std::move(out), {}};
  for (std::string_view record : Split(text, kRecordSep)) {
    // Each record ends with a separator, so the split leaves an empty piece after the last one.
    if (record.empty()) continue;
    auto fields = Split(record, kFieldSep);
    // Two fields mean the public namespace, and the key's tenant stays empty. One odd record fails
    // the whole answer, dropping the keys read so far.
    if (fields.size() != 2 && fields.size() != 3) {
      return {{}, Error("nacos: malformed listener answer")};
    }
    NacosConfigKey key{std::string(fields[0]), std::string(fields[1]),
                       fields.size() == 3 ? std::string(fields[2]) : std::string()};
    out.push_back(std::move(key));
  }
  return {std::move(out), {}};
}

Result<NacosToken> ParseLoginAnswer(std::string_view body) {
  boost::system::error_code ec;
  // This overload reports malformed JSON through ec instead of throwing.
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {{}, Error("nacos: login answer is not a JSON object")};
  const auto& obj = v.get_object();
  const auto* token = obj.if_contains("accessToken");
  if (token == nullptr || !token->is_string() || token->get_string().empty()) {
    return {{}, Error("nacos: login answer has no accessToken")};
  }
  NacosToken out;
  out.access_token = std::string(token->get_string());
  // The lifetime is optional: when it is absent or not a number, ttl_seconds stays 0 and the token
  // is still returned.
  if (const auto* ttl = obj.if_contains("tokenTtl")) {
    if (ttl->is_int64()) {
      out.ttl_seconds = ttl->get_int64();
    } else if (ttl->is_uint64()) {
      // The parser picks uint64 only for whole numbers too large for int64, so the clamp yields
      // INT64_MAX where a plain cast would turn negative.
      out.ttl_seconds = int64_t(std::min<uint64_t>(ttl->get_uint64(), INT64_MAX));
    } else if (ttl->is_double()) {
      out.ttl_seconds = int64_t(ttl->get_double());
    }
  }
  return {std::move(out), {}};
}

std::string ContentMd5(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives "", the same text ListenedConfig uses for holding no content. Success
  // gives 16 bytes, hence 32 characters.
  if (EVP_Digest(content.data(), content.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string Redact(std::string text, std::string_view secret) {
  // An empty secret would match at every position, and since each match inserts three characters
  // the loop would never reach the end.
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    // Resumes behind the mask; otherwise a secret such as "*" would be found again in its own
    // replacement forever.
    pos += 3;
  }
  return text;
}

}  // namespace kiv::config
