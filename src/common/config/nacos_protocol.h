// The I/O-free half of the Nacos configuration client: server addresses, form and query encoding, the
// long-poll listener's request and answer formats, the login answer and content digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace kiv::config {

// One Nacos server as the client reaches it: http://host:port<context_path>/v1/...
struct NacosServer {
  std::string host;
  uint16_t port = 8848;
  std::string context_path = "/nacos";

  friend bool operator==(const NacosServer&, const NacosServer&) = default;
};

// One entry of NACOS_HOSTS: "host" (port 8848) or "host:port"; an IPv6 host with a port is written
// "[::1]:8848", a bare IPv6 host takes port 8848. The empty text is a server with an empty host.
Result<NacosServer> ParseNacosServer(std::string_view part);

// Percent-encoding of a form or query value: everything but ALPHA / DIGIT / "-" / "." / "_" / "~".
std::string UrlEncode(std::string_view s);
// Inverse of UrlEncode; "+" reads as a space as in HTML forms. Malformed escapes are an error.
Result<std::string> UrlDecode(std::string_view s);

struct FormField {
  std::string name;
  std::string value;
};
// name=value&name=value, both sides encoded; fields with an empty value are kept.
std::string EncodeForm(const std::vector<FormField>& fields);

// The key of one configuration on a server.
struct NacosConfigKey {
  std::string data_id;
  std::string group;
  std::string tenant;  // the namespace id; empty for the public namespace

  friend bool operator==(const NacosConfigKey&, const NacosConfigKey&) = default;
  friend auto operator<=>(const NacosConfigKey&, const NacosConfigKey&) = default;
};

// Field and record separators of the listener's formats (characters 2 and 1).
inline constexpr char kFieldSep = '\x02';
inline constexpr char kRecordSep = '\x01';

// One listened configuration and the digest of the content the client holds ("" for none).
struct ListenedConfig {
  NacosConfigKey key;
  std::string content_md5;
};

// The value of the Listening-Configs form field (before form encoding):
// dataId ^2 group ^2 md5 ^2 tenant ^1 per entry; without the tenant field when the tenant is empty.
std::string EncodeListeningConfigs(const std::vector<ListenedConfig>& configs);

// The listener's answer: percent-encoded records dataId ^2 group [^2 tenant] ^1, one per changed
// configuration; the empty body means nothing changed.
Result<std::vector<NacosConfigKey>> ParseChangedConfigs(std::string_view body);

// The login answer: {"accessToken": "...", "tokenTtl": seconds, ...}.
struct NacosToken {
  std::string access_token;
  int64_t ttl_seconds = 0;
};
Result<NacosToken> ParseLoginAnswer(std::string_view body);

// Lower-case hexadecimal MD5 of the content, as the server digests it.
std::string ContentMd5(std::string_view content);

// Replaces every occurrence of secret in text with "***" (nothing when secret is empty). Every text the
// client lets out (errors, log lines) passes through this with the password, whatever the server sent.
std::string Redact(std::string text, std::string_view secret);

}  // namespace kiv::config
