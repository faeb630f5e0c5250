// The Nacos client's formats: server addresses, encodings, the listener's request and answer, login.
#include <gtest/gtest.h>

#include "common/config/nacos_protocol.h"

namespace kiv::config {
namespace {

TEST(NacosServerAddress, PartsOfNacosHosts) {
  struct Case {
    std::string part;
    std::string host;
    uint16_t port;
  };
  // A part without a port gets 8848. A port after an IPv6 address needs brackets; without them, as
  // in fe80::2, the colons belong to the address and the whole part is the host. An empty part is
  // accepted here and gives an empty host.
  const Case cases[] = {
      {"nacos.internal", "nacos.internal", 8848},
      {"", "", 8848},
      {"10.0.0.7:9848", "10.0.0.7", 9848},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::1]:8849", "::1", 8849},
      {"[fe80::2]", "fe80::2", 8848},
      {"fe80::2", "fe80::2", 8848},
  };
  for (const auto& c : cases) {
    auto s = ParseNacosServer(c.part);
    ASSERT_TRUE(s.Ok()) << c.part << ": " << s.err.Text();
    EXPECT_EQ(s.value, (NacosServer{c.host, c.port, "/nacos"})) << c.part;
  }
}

TEST(NacosServerAddress, MalformedPortsAreRefused) {
  // Ports run from 1 to 65535, so 0 and 65536 fall just outside. The others have an empty or
  // non-numeric port, trailing text or an unclosed bracket.
  for (std::string part : {"a:", "a:x", "a:0", "a:65536", "a:80x", "[::1]x", "[::1", "[::1]:"}) {
    auto s = ParseNacosServer(part);
    EXPECT_FALSE(s.Ok()) << part;
    EXPECT_NE(s.err.Text().find(part), std::string::npos) << s.err.Text();
  }
}

TEST(NacosEncoding, FormValuesSurviveEncodingAndDecoding) {
  const std::string tricky = "a b&c=d+e%f/\x01\x02\xff~._-";
  // A space becomes %20 and a plus %2B, so neither can be mistaken for the other when decoded. The
  // byte 0xff must come out as %FF, which needs it treated as unsigned.
  EXPECT_EQ(UrlEncode(tricky), "a%20b%26c%3Dd%2Be%25f%2F%01%02%FF~._-");
  auto back = UrlDecode(UrlEncode(tricky));
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back.value, tricky);
  // The decoder also takes a plus as a space, a form the encoder does not write.
  EXPECT_EQ(UrlDecode("a+b%41").value, "a bA");
  // Fields keep their order, and an empty value still sends its name and equals sign.
  EXPECT_EQ(EncodeForm({{"username", "u@x"}, {"password", ""}}), "username=u%40x&password=");
}

TEST(NacosEncoding, MalformedEscapesAreErrors) {
  // The first two end before both hex digits are there; the others have a character that is not a
  // hex digit.
  for (std::string bad : {"%", "%4", "abc%zz", "%g1"}) EXPECT_FALSE(UrlDecode(bad).Ok()) << bad;
}

TEST(NacosListener, ListeningConfigsCarryTenantOnlyWhenSet) {
  std::vector<ListenedConfig> configs = {
      {{"server", "server", "cn-dev-"}, "0123abcd"},
      {{"app", "DEFAULT_GROUP", ""}, ""},
  };
  // The literal is split because a hex escape in C++ takes every hex digit that follows: "\x02"
  // joined to "0123abcd" would be one oversized escape. The second entry has an empty digest and
  // no tenant, so its separator is followed directly by the \x01 that ends the entry.
  EXPECT_EQ(EncodeListeningConfigs(configs),
            "server\x02server\x02"
            "0123abcd\x02"
            "cn-dev-\x01"
            "app\x02"
            "DEFAULT_GROUP\x02\x01");
}

TEST(NacosListener, ChangedConfigsAreDecodedFromTheAnswer) {
  // The answer is percent-encoded and ends in a newline, which must not turn into a third entry.
  // Two fields mean an empty tenant.
  auto changed = ParseChangedConfigs("server%02server%02cn-dev-%01app%02DEFAULT_GROUP%01\n");
  ASSERT_TRUE(changed.Ok()) << changed.err.Text();
  std::vector<NacosConfigKey> want = {{"server", "server", "cn-dev-"}, {"app", "DEFAULT_GROUP", ""}};
  EXPECT_EQ(changed.value, want);

  auto none = ParseChangedConfigs("");
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none.value.empty());

  // An entry has two or three fields; one or four is an error.
  EXPECT_FALSE(ParseChangedConfigs("only-one-field%01").Ok());
  EXPECT_FALSE(ParseChangedConfigs("a%02b%02c%02d%01").Ok());
}

TEST(NacosLogin, AnswerGivesTokenAndLifetime) {
  auto t = ParseLoginAnswer(R"({"accessToken":"eyJ.x.y","tokenTtl":18000,"globalAdmin":true})");
  ASSERT_TRUE(t.Ok()) << t.err.Text();
  EXPECT_EQ(t.value.access_token, "eyJ.x.y");
  EXPECT_EQ(t.value.ttl_seconds, 18000);

  // An empty token or one of the wrong JSON type is refused just like a missing one.
  for (std::string bad : {"", "[]", "{}", R"({"accessToken":""})", R"({"accessToken":5})", "not json"}) {
    EXPECT_FALSE(ParseLoginAnswer(bad).Ok()) << bad;
  }
}

TEST(NacosDigest, Md5IsLowerCaseHex) {
  EXPECT_EQ(ContentMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ContentMd5("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(NacosRedact, EveryOccurrenceGoes) {
  EXPECT_EQ(Redact("pw=hunter2 and again hunter2", "hunter2"), "pw=*** and again ***");
  // An empty secret would match at every position, so it has to leave the text alone.
  EXPECT_EQ(Redact("nothing to hide", ""), "nothing to hide");
  // Two matches that do not overlap, each replaced by three stars, give six.
  EXPECT_EQ(Redact("aaaa", "aa"), "******");
}

}  // namespace
}  // namespace kiv::config
