// Node tokens: compact JSON Web Tokens signed with HMAC-SHA256 (HS256), so that any JWT library can mint
// them too. The claims are the node's group and identifier and an expiry; a verifier holds the current
// secret and, during a rotation, the previous one. Pure: no sockets, no files but the secret file's text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace kiv::auth {

// What a token says about its bearer.
struct Claims {
  std::string Gid;
  std::string Id;
  int64_t exp = 0;  // expiry, seconds since the Unix epoch; the token is refused from that second on
};

// Secrets shorter than this are refused: HS256 wants a key at least as long as its hash.
inline constexpr size_t kMinSecretBytes = 32;
// A longer token is refused without decoding: a real one is a few hundred bytes.
inline constexpr size_t kMaxTokenBytes = 4096;

// The current secret (signs and verifies) and, during a rotation, the previous one (verifies only).
struct Secrets {
  std::string current;
  std::optional<std::string> previous;
};

// The secret file's text: the current secret on the first line that is neither empty nor a comment
// ('#'), the previous one on the next such line, if any. Each line is the secret's bytes as written
// (trailing blanks and CR dropped). Errors never quote a secret.
Result<Secrets> ParseSecrets(std::string_view text);
// Reads and parses the secret file at path.
Result<Secrets> LoadSecrets(const std::string& path);

// Why a token was refused. Each has a short text for the 401 answer and a metric label.
enum class Refusal : uint8_t { kMissing, kMalformed, kBadSignature, kExpired, kBadClaims, kRefusals };
inline constexpr std::array<std::string_view, size_t(Refusal::kRefusals)> kRefusalNames = {
    "missing", "malformed", "bad_signature", "expired", "bad_claims"};
// "token missing", "token malformed", ...: what the 401 answer's body and the log say.
std::string_view RefusalText(Refusal r);

// Which secret verified a token.
enum class SignedWith : uint8_t { kCurrent, kPrevious };

struct Verdict {
  std::optional<Refusal> refusal;  // empty: the token is good
  SignedWith signed_with = SignedWith::kCurrent;
  Claims claims;  // only when good
};

// Checks token's form, signature (constant time, against each secret), and expiry at now (Unix seconds).
// The header must name HS256: a token that names another algorithm, "none" above all, is malformed.
Verdict Verify(std::string_view token, const Secrets& secrets, int64_t now);

// A token for claims, signed with secret.
std::string Issue(const Claims& claims, std::string_view secret);

// The token an upgrade request carries: the Authorization header's Bearer credentials, else the `token`
// parameter of the request target's query. Empty when there is neither.
std::string_view TokenOf(std::string_view authorization, std::string_view target);

}  // namespace kiv::auth
