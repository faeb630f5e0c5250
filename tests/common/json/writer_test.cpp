// The JSON writer: exact escapes, and output that any JSON reader takes back to the same text.
#include "common/json/writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace kiv::json {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(JsonWriter, QuotesAndEscapes) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"n-41", R"("n-41")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and slash are left alone
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2028|\\u2029|\xe2\x80\xa7\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // é € 😀 stay as they are
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays raw
      // Every byte outside a well-formed sequence becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated at the end
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x80<", R"("\ufffd\ufffd\u003c")"},               // cut U+2028 before an escape
      {"\x80\xbf", R"("\ufffd\ufffd")"},                      // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(JsonWriter, AppendsToExistingText) {
  std::string out = "x=";
  AppendString(out, "<");
  out += ",";
  AppendInt(out, -15);
  out += ",";
  AppendUint(out, 255);
  EXPECT_EQ(out, R"(x="\u003c",-15,255)");
}

TEST(JsonWriter, IntegersInDecimal) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1700000000, "1700000000"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    AppendInt(out, v);
    EXPECT_EQ(out, want);
  }
  std::string out;
  AppendUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

// Whatever bytes go in, an independent parser reads the output back as the input with the broken bytes
// replaced by U+FFFD.
TEST(JsonWriter, OutputIsValidJsonThatReadsBack) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(char(c));
  const std::string inputs[] = {
      all_bytes,
      "plain",
      "mixed \xe4\xb8\xad\xe6\x96\x87 <tag> & \"quotes\" \\ \x01 \xff\xfe \xe2\x80\xa8",
      std::string("\0nul inside", 11),
      "\xf0\x9f\x98",  // a four-byte sequence cut short
  };
  for (const auto& in : inputs) {
    std::string text = Quote(in);
    boost::json::error_code ec;
    auto v = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << ec.message() << " for " << text;
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(std::string(v.as_string()), SanitizeUtf8(in));
  }
}

TEST(JsonWriter, SequenceLengthFollowsUtf8) {
  EXPECT_EQ(Utf8SequenceLength("a"), 1u);
  EXPECT_EQ(Utf8SequenceLength("\xc3\xa9"), 2u);
  EXPECT_EQ(Utf8SequenceLength("\xe2\x82\xac"), 3u);
  EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(Utf8SequenceLength("\xf4\x8f\xbf\xbf"), 4u);  // U+10FFFF
  EXPECT_EQ(Utf8SequenceLength("\xee\x80\x80"), 3u);      // U+E000, just past the surrogates
  EXPECT_EQ(Utf8SequenceLength("\xed\x9f\xbf"), 3u);      // U+D7FF, just before them
  EXPECT_EQ(Utf8SequenceLength(""), 0u);
  EXPECT_EQ(Utf8SequenceLength("\xc1\xbf"), 0u);
  EXPECT_EQ(Utf8SequenceLength("\xf5\x80\x80\x80"), 0u);
  EXPECT_EQ(Utf8SequenceLength("\xe2\x28\xa1"), 0u);
}

}  // namespace
}  // namespace kiv::json
