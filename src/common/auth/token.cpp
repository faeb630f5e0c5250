/*
 * Issues and verifies HS256 JSON Web Tokens and reads the secrets they are signed with.
 * LoadSecrets passes a file's text to ParseSecrets, which yields a current and an optional
 * previous secret. TokenOf finds the token in a request, and Verify takes a token with the secrets
 * and the time and answers with claims or a refusal. Issue builds the same three-part form and
 * shares the signing code with Verify. The functions keep no state between calls.
 */
#include "common/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace kiv::auth {
namespace {

namespace json = boost::json;

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters of six bits each, and no padding is written: one byte left
// over gives two characters, two give three. The single byte 'M' (77) gives 77 >> 2 = 19, which is
// T, then its last two bits followed by four zeros, 16, which is Q.
std::string Base64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&bytes](size_t k) { return uint32_t(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url only; nullopt for anything else.
std::optional<std::string> FromBase64Url(std::string_view text) {
  // One character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    // TQ gives 19 * 64 + 16 = 1232 in 12 bits: the upper eight are 77, 'M', and the four left are
    // zero. TR leaves a 1 there and is refused below. Bits already written may shift out of the
    // top of acc without effect.
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // The bits past the last byte must be zero: one token, one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

using Mac = std::array<unsigned char, 32>;

Mac Sign(std::string_view signing_input, std::string_view secret) {
  Mac mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac.data(), &n);
  return mac;
}

// CRYPTO_memcmp reads 32 bytes from both sides, so the length has to match first. Its running time
// does not depend on where the bytes differ.
bool SameMac(const Mac& mac, std::string_view sig) {
  return sig.size() == mac.size() && CRYPTO_memcmp(mac.data(), sig.data(), mac.size()) == 0;
}

std::optional<json::object> ObjectOf(std::string_view b64) {
  std::optional<std::string> text = FromBase64Url(b64);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A missing key and a value of another type look the same to the caller, so Verify refuses a
// numeric Id as it does an absent one.
std::optional<std::string> TextAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// A JWT NumericDate: whole seconds, though the format allows fractions (cut to the second before).
std::optional<int64_t> TimeAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const json::value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.get_uint64());
  if (v.is_double() && v.get_double() > -9.2e18 && v.get_double() < 9.2e18) return int64_t(v.get_double());
  return std::nullopt;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Secrets> ParseSecrets(std::string_view text) {
  std::vector<std::string> found;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; npos + 1 would be 0, and the loop would never advance.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // Lines are trimmed only at the end, so leading blanks count as part of a secret, and a secret
    // cannot start with #.
    if (line.empty() || line.front() == '#') continue;
    if (line.size() < kMinSecretBytes) {
      return {{},
              Error("line " + std::to_string(line_no) + " holds a secret of " + std::to_string(line.size()) +
                    " bytes; at least " + std::to_string(kMinSecretBytes) + " are needed")};
    }
    found.emplace_back(line);
  }
  if (found.empty()) return {{}, Error("no secret in it")};
  if (found.size() > 2) {
    return {
        {},
        Error(std::to_string(found.size()) + " secrets in it; at most two (the current and the previous)")};
  }
  Secrets s;
  s.current = std::move(found[0]);
  if (found.size() == 2) s.previous = std::move(found[1]);
  return {std::move(s), Error()};
}

Result<Secrets> LoadSecrets(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error("token secret file " + path + ": cannot be read")};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {{}, Error("token secret file " + path + ": cannot be read")};
  Result<Secrets> r = ParseSecrets(text.str());
  if (!r.Ok()) r.err = Error("token secret file " + path + ": " + r.err.Text());
  return r;
}

std::string_view RefusalText(Refusal r) {
  switch (r) {
    case Refusal::kMissing:
      return "token missing";
    case Refusal::kMalformed:
      return "token malformed";
    case Refusal::kBadSignature:
      return "token signature invalid";
    case Refusal::kExpired:
      return "token expired";
    case Refusal::kBadClaims:
      return "token claims invalid";
    case Refusal::kRefusals:
      break;
  }
  return "token refused";
}

Verdict Verify(std::string_view token, const Secrets& secrets, int64_t now) {
  Verdict v;
  // Returns a copy of v, so a refusal after the signature check still carries signed_with. claims
  // is filled in only on success.
  auto refuse = [&v](Refusal r) {
    v.refusal = r;
    return v;
  };
  if (token.empty()) return refuse(Refusal::kMissing);
  if (token.size() > kMaxTokenBytes) return refuse(Refusal::kMalformed);
  size_t dot1 = token.find('.');
  // In a.b.c the dots are at 1 and 3, so the payload below is substr(2, 1). Without the npos test,
  // dot1 + 1 would wrap to 0.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return refuse(Refusal::kMalformed);
  }
  std::optional<json::object> header = ObjectOf(token.substr(0, dot1));
  std::optional<std::string> sig = FromBase64Url(token.substr(dot2 + 1));
  if (!header || !sig) return refuse(Refusal::kMalformed);
  // A missing alg compares unequal too. Sign knows only this algorithm, so the token's header
  // cannot choose another.
  if (TextAt(*header, "alg") != "HS256") return refuse(Refusal::kMalformed);

  // The signature is checked before anything the payload says is believed.
  std::string_view signing_input = token.substr(0, dot2);
  // The MAC covers the characters as received, not a re-serialized form. Trying the previous
  // secret second lets tokens outlive a change of secret.
  if (SameMac(Sign(signing_input, secrets.current), *sig)) {
    v.signed_with = SignedWith::kCurrent;
  } else if (secrets.previous && SameMac(Sign(signing_input, *secrets.previous), *sig)) {
    v.signed_with = SignedWith::kPrevious;
  } else {
    return refuse(Refusal::kBadSignature);
  }

  std::optional<json::object> payload = ObjectOf(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return refuse(Refusal::kBadClaims);
  std::optional<std::string> gid = TextAt(*payload, "Gid");
  std::optional<std::string> id = TextAt(*payload, "Id");
  std::optional<int64_t> exp = TimeAt(*payload, "exp");
  if (!gid || !id || !exp || gid->empty() || id->empty()) return refuse(Refusal::kBadClaims);
  // exp is the first second that is refused: with exp 100, a now of 99 passes and 100 does not.
  // There is no leeway.
  if (now >= *exp) return refuse(Refusal::kExpired);
  v.claims = Claims{std::move(*gid), std::move(*id), *exp};
  return v;
}

std::string Issue(const Claims& claims, std::string_view secret) {
  json::object payload;
  payload["Gid"] = claims.Gid;
  payload["Id"] = claims.Id;
  payload["exp"] = claims.exp;
  std::string input = Base64Url(kHeader) + "." + Base64Url(json::serialize(payload));
  Mac mac = Sign(input, secret);
  return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// The Authorization value goes first, its scheme matched in any letter case; another scheme or a
// bare Bearer falls through to the query. The result is a view into one of the arguments, which
// must outlive it. It is empty when nothing is found, which Verify reports as kMissing.
std::string_view TokenOf(std::string_view authorization, std::string_view target) {
  std::string_view auth = TrimBlanks(authorization);
  constexpr std::string_view kScheme = "bearer";
  if (auth.size() > kScheme.size() && (auth[kScheme.size()] == ' ' || auth[kScheme.size()] == '\t')) {
    bool scheme = true;
    for (size_t i = 0; i < kScheme.size(); ++i) {
      scheme = scheme && std::tolower(static_cast<unsigned char>(auth[i])) == kScheme[i];
    }
    if (scheme) return TrimBlanks(auth.substr(kScheme.size()));
  }
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // The first token parameter wins and is taken as it stands, without percent-decoding;
    // base64url characters and dots need none. A target ending in ?a=1&token=x.y.z#f gives x.y.z.
    if (param.starts_with("token=")) return param.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace kiv::auth
