// Node tokens against tokens made by other means (a JWT written out by hand with another HMAC), and every
// way a token can be wrong.
#include "common/auth/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace kiv::auth {
namespace {

// Both secrets are 32 bytes long, the least that ParseSecrets takes. A token signed with kOther is
// a forgery where only kSecret is configured, and good where kOther is listed too.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";
// Verify takes the time as an argument, so results don't depend on the day the tests run. This
// moment is 100,000,000 seconds before 2000000000, when the foreign tokens expire.
constexpr int64_t kNow = 1900000000;

// Made with Python's hmac and base64 modules, not with the code under test.
constexpr std::string_view kForeign =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJHaWQiOiJnMCIsIklkIjoibjEiLCJleHAiOjIwMDAwMDAwMDB9."
    "1KJiPayVMvwMcmwb-PkZJhEa4NR_lfPvPI5oUOIwt8c";
// The same claims in another order, a fractional expiry, an extra claim, and spaces in the JSON.
constexpr std::string_view kForeignLoose =
    "eyJ0eXAiOiAiSldUIiwgImFsZyI6ICJIUzI1NiJ9."
    "eyJJZCI6ICJuMSIsICJHaWQiOiAiZzAiLCAiZXhwIjogMjAwMDAwMDAwMC41LCAiaWF0IjogMX0."
    "dGewNQkJFdz3FrR6DJzpR4umPlCfQPwMa54NfUfQgIQ";

std::string B64(std::string_view bytes) {
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
  // extra 1. A 32-byte MAC needs 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  // The returned length leaves out the NUL: 44 for a MAC, and 43 once its single '=' of padding is
  // dropped.
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // JWTs use the URL alphabet, which differs from plain base64 in these two characters.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token with any header and payload, properly signed with secret.
std::string Signed(std::string_view header, std::string_view payload, const std::string& secret = kSecret) {
  // The MAC covers the encoded parts and the dot between them, not the raw JSON, so even another
  // spacing of the same claims needs a new signature.
  std::string input = B64(header) + "." + B64(payload);
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &n);
  return input + "." + B64(std::string_view(reinterpret_cast<const char*>(mac), n));
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Equality of the whole string pins the order of the claims and the absence of spaces in what
// Issue writes, since either would change the payload and with it the signature.
TEST(Token, IssuedTokensMatchAForeignEncoderByteForByte) {
  EXPECT_EQ(Issue({"g0", "n1", 2000000000}, kSecret), kForeign);
}

TEST(Token, GoodTokensYieldTheirClaimsAndTheSecretThatSignedThem) {
  // The current secret comes first, the previous second. The foreign tokens are signed with
  // kSecret, so here they stand for tokens issued before a rotation.
  Secrets rotating{kOther, kSecret};
  for (std::string_view token : {kForeign, kForeignLoose}) {
    Verdict v = Verify(token, Secrets{kSecret, std::nullopt}, kNow);
    ASSERT_FALSE(v.refusal) << token;
    EXPECT_EQ(v.claims.Gid, "g0");
    EXPECT_EQ(v.claims.Id, "n1");
    // Holds for kForeignLoose as well: its fractional expiry comes back as whole seconds.
    EXPECT_EQ(v.claims.exp, 2000000000);
    EXPECT_EQ(v.signed_with, SignedWith::kCurrent);

    Verdict old = Verify(token, rotating, kNow);
    ASSERT_FALSE(old.refusal);
    EXPECT_EQ(old.signed_with, SignedWith::kPrevious);
  }
  // The counterpart after a rotation: a token signed with the new secret is reported as current
  // although a previous one is configured.
  Verdict fresh = Verify(Issue({"grp", "node-7", kNow + 60}, kOther), rotating, kNow);
  ASSERT_FALSE(fresh.refusal);
  EXPECT_EQ(fresh.signed_with, SignedWith::kCurrent);
  EXPECT_EQ(fresh.claims.Id, "node-7");
}

TEST(Token, EveryWrongTokenIsRefusedForItsReason) {
  const std::string good = std::string(kForeign);
  std::string flipped = good;  // one bit of the signature
  // The 43 characters carry 258 bits, 2 more than the 32 bytes fill. 'c' is 28, ending in bits 00,
  // and 'd' is 29, ending in 01, so both stand for the same bytes. Verify has to refuse spare bits
  // that aren't zero as malformed, or one signature would have several spellings.
  flipped.back() = 'd';        // 'c' and 'd' differ only in bits past the signature's last byte
  std::string other_bit = good;
  // The last character but one has no spare bits, so this token still decodes but to another MAC.
  // It therefore reaches the signature check, unlike the one above.
  other_bit[other_bit.size() - 2] = other_bit[other_bit.size() - 2] == '8' ? '9' : '8';
  std::string other_claims = good;  // claims swapped under the old signature
  // Replaces just what lies between the two dots; the header and the signature stay as they were.
  other_claims.replace(other_claims.find('.') + 1, other_claims.rfind('.') - other_claims.find('.') - 1,
                       B64(R"({"Gid":"g0","Id":"n2","exp":2000000000})"));
  const struct {
    std::string token;
    Refusal want;
  } cases[] = {
      {"", Refusal::kMissing},
      {"abc", Refusal::kMalformed},
      {"a.b", Refusal::kMalformed},
      {good + ".x", Refusal::kMalformed},
      {"%%%." + good.substr(good.find('.') + 1), Refusal::kMalformed},                // not base64url
      {B64(R"({"alg":"none"})") + good.substr(good.find('.')), Refusal::kMalformed},  // alg none
      {B64(R"({"alg":"none"})") + good.substr(good.find('.'), good.rfind('.') - good.find('.')) + ".",
       Refusal::kMalformed},
      {Signed(R"({"alg":"HS512"})", R"({"Gid":"g0","Id":"n1","exp":2000000000})"), Refusal::kMalformed},
      {Signed("[1]", R"({"Gid":"g0","Id":"n1","exp":2000000000})"), Refusal::kMalformed},
      {std::string(5000, 'a') + "." + good, Refusal::kMalformed},
      {flipped, Refusal::kMalformed},
      {other_bit, Refusal::kBadSignature},
      {other_claims, Refusal::kBadSignature},
      {Issue({"g0", "n1", 2000000000}, kOther), Refusal::kBadSignature},  // forged: another secret
      {Issue({"g0", "n1", kNow}, kSecret), Refusal::kExpired},            // expires at this second
      {Issue({"g0", "n1", kNow - 1}, kSecret), Refusal::kExpired},
      {Signed(kHs256, R"({"Gid":"g0","exp":2000000000})"), Refusal::kBadClaims},
      {Signed(kHs256, R"({"Gid":"g0","Id":"","exp":2000000000})"), Refusal::kBadClaims},
      {Signed(kHs256, R"({"Gid":"g0","Id":7,"exp":2000000000})"), Refusal::kBadClaims},
      {Signed(kHs256, R"({"Gid":"g0","Id":"n1","exp":"2000000000"})"), Refusal::kBadClaims},
      {Signed(kHs256, R"({"Gid":"g0","Id":"n1"})"), Refusal::kBadClaims},
      {Signed(kHs256, R"(["g0","n1"])"), Refusal::kBadClaims},
  };
  for (const auto& c : cases) {
    // With no previous secret, kOther signs nothing that counts. The cases for bad claims and
    // expiry are signed with kSecret, so the signature can't be what refuses them. An expiry equal
    // to kNow is already too late: a token is good only while exp is greater than now.
    Verdict v = Verify(c.token, Secrets{kSecret, std::nullopt}, kNow);
    // Has to be an ASSERT, because the next line dereferences the refusal.
    ASSERT_TRUE(v.refusal) << c.token;
    EXPECT_EQ(RefusalText(*v.refusal), RefusalText(c.want)) << c.token;
  }
}

// A bearer token in the header wins over one in the query, as zzz losing to abc shows. Spaces or a
// tab may follow the scheme, and trailing spaces are cut. The query's key must be exactly "token",
// and its value ends at '&' or '#'.
TEST(Token, TheHeaderComesBeforeTheQueryAndSchemesMatchWithoutCase) {
  const struct {
    std::string_view authorization, target, want;
  } cases[] = {
      {"Bearer abc.def.ghi", "/", "abc.def.ghi"},
      {"bearer   abc ", "/?token=zzz", "abc"},
      {"BEARER\tabc", "/", "abc"},
      {"", "/ws?a=1&token=t.o.k&b=2", "t.o.k"},
      {"", "/?token=t#frag", "t"},
      {"Basic dXNlcjpwdw==", "/?token=q", "q"},  // not a bearer token: the query still counts
      {"Bearer", "/", ""},
      {"", "/?mytoken=x&tokens=y", ""},
      {"", "/", ""},
  };
  // An empty result means that no token was found, which Verify refuses as kMissing.
  for (const auto& c : cases) {
    EXPECT_EQ(TokenOf(c.authorization, c.target), c.want) << c.authorization << " " << c.target;
  }
}

TEST(Token, SecretFilesHoldOneOrTwoSecretsAndErrorsNeverQuoteThem) {
  // b has exactly the minimum length, so it also checks that the limit itself is allowed.
  const std::string a(40, 'a'), b(32, 'b');
  // Comment lines and blank lines are skipped, and the carriage return of a CRLF ending isn't
  // taken into the secret.
  Result<Secrets> one = ParseSecrets("# rotated 2026-12-01\n\n" + a + "\r\n");
  ASSERT_TRUE(one.Ok()) << one.err.Text();
  EXPECT_EQ(one.value.current, a);
  EXPECT_FALSE(one.value.previous);

  // The order in the file decides the role: first the current secret, then the previous. Trailing
  // spaces are cut, and the last line needs no line feed.
  Result<Secrets> two = ParseSecrets(a + "  \n" + b);
  ASSERT_TRUE(two.Ok()) << two.err.Text();
  EXPECT_EQ(two.value.current, a);
  EXPECT_EQ(two.value.previous, b);

  // Line numbers in the errors count from 1 and include each line of the file. The message gives
  // the length of a short secret, 12 bytes here, but not its text, since errors tend to end up in
  // logs.
  const struct {
    std::string text, error;
  } bad[] = {
      {"", "no secret in it"},
      {"# only a comment\n\n", "no secret in it"},
      {a + "\n" + b + "\n" + a + "\n", "3 secrets in it; at most two (the current and the previous)"},
      {a + "\nshort-secret\n", "line 2 holds a secret of 12 bytes; at least 32 are needed"},
  };
  for (const auto& c : bad) {
    Result<Secrets> r = ParseSecrets(c.text);
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_EQ(r.err.Text().find("short-secret"), std::string::npos);
  }
  // A file that can't be read is an error that names the path, not an empty set of secrets.
  EXPECT_EQ(LoadSecrets("/nonexistent/kiv-secret").err.Text(),
            "token secret file /nonexistent/kiv-secret: cannot be read");
}

}  // namespace
}  // namespace kiv::auth
