// The key tree: YAML scalars, case-insensitive dotted lookup, and decoding a key into records.
#include "common/config/config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>
#include <vector>

namespace kiv::config {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so don't compile in a
// function that returns one. After a failure the test goes on with whatever was read.
Configuration FromText(std::string_view text) {
  Configuration c;
  Error err = c.ReadConfig(text);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

TEST(ConfigurationTest, KeysAreLowerCasedAndMatchedWithoutRegardToCase) {
  Configuration c = FromText(R"(
Local:
  Mode: 1
  huiyuanNum: 25
  empty:
Redis:
  - Name: cluster1
    Host: 127.0.0.1:6379
"a.b":
  c: dotted
)");
  // The keys come out sorted, not in file order. Maps are walked down to their leaves, but a list
  // counts as one leaf: "redis" is there and "redis.0.name" isn't. A key holding null is listed
  // too.
  EXPECT_EQ(c.AllKeys(),
            (std::vector<std::string>{"a.b.c", "local.empty", "local.huiyuannum", "local.mode", "redis"}));
  for (std::string_view path : {"local.huiyuanNum", "LOCAL.HUIYUANNUM", "Local.HuiYuanNum"}) {
    const Value* v = c.Get(path);
    ASSERT_NE(v, nullptr) << path;
    EXPECT_EQ(v->kind(), Value::Kind::kInt);
    EXPECT_EQ(v->AsInt(), 25);
  }
  EXPECT_TRUE(c.IsSet("local.mode"));
  EXPECT_FALSE(c.IsSet("local.missing"));
  // A path that goes on below a scalar finds nothing; it is no error.
  EXPECT_FALSE(c.IsSet("local.mode.deeper"));
  EXPECT_FALSE(c.IsSet("local.empty")) << "a key holding null is not set";
  // Get tells null from absent where IsSet doesn't: a null value still gives a pointer.
  EXPECT_NE(c.Get("local.empty"), nullptr);
  EXPECT_FALSE(c.IsSet(""));

  // A list element is reached by its index; its keys are stored in lower case too.
  const Value* host = c.Get("redis.0.HOST");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->AsString(), "127.0.0.1:6379");
  // The members of a map keep the order of the file; sorted, "host" would come before "name".
  EXPECT_EQ(c.Get("redis.0")->members().front().first, "name");
  EXPECT_EQ(c.Get("redis.1"), nullptr);

  // A key holding the delimiter is still found.
  ASSERT_NE(c.Get("A.B.c"), nullptr);
  EXPECT_EQ(c.Get("a.b.C")->AsString(), "dotted");
}

// The empty key is a key like any other: what is under it keeps its place in the path, so every listed key
// is found again. Only the empty path itself names nothing.
TEST(ConfigurationTest, KeysUnderTheEmptyKeyKeepTheirPath) {
  Configuration c = FromText("\"\": {c: 1}\nc2: 2\nx: {\"\": 3}\n");
  // The path is joined even when a part is empty: "" and "c" give ".c", "x" and "" give "x.".
  // Dropping empty parts would list "c", which the lookup below must not find.
  EXPECT_EQ(c.AllKeys(), (std::vector<std::string>{".c", "c2", "x."}));
  for (const std::string& key : c.AllKeys()) EXPECT_NE(c.Get(key), nullptr) << key;
  EXPECT_EQ(c.Get(".c")->AsInt(), 1);
  EXPECT_EQ(c.Get("c"), nullptr) << "not at the top";
  EXPECT_EQ(c.Get(""), nullptr);
}

// Both spellings are stored as "host", so the second takes the place of the first and leaves a
// single entry.
TEST(ConfigurationTest, LaterKeyEqualWithoutCaseReplacesEarlier) {
  Configuration c = FromText("Host: a\nHOST: b\n");
  EXPECT_EQ(c.AllKeys(), std::vector<std::string>{"host"});
  EXPECT_EQ(c.Get("host")->AsString(), "b");
}

TEST(ConfigurationTest, ScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* yaml;
    Value::Kind kind;
    std::string text;  // expected value as text
  };
  // Quotes or a !!str tag keep a number a string, and "yes" is a string, not a boolean. An integer
  // too large for int64_t becomes a float: twenty nines round to 1e+20 as a double.
  const std::vector<Case> cases = {
      {"12", Value::Kind::kInt, "12"},
      {"-7", Value::Kind::kInt, "-7"},
      {"0x1f", Value::Kind::kInt, "31"},
      {"0o17", Value::Kind::kInt, "15"},
      {"'12'", Value::Kind::kString, "12"},
      {"\"12\"", Value::Kind::kString, "12"},
      {"!!str 12", Value::Kind::kString, "12"},
      {"1.5", Value::Kind::kFloat, "1.5"},
      {"1e3", Value::Kind::kFloat, "1000"},
      {".inf", Value::Kind::kFloat, "inf"},
      {"true", Value::Kind::kBool, "true"},
      {"False", Value::Kind::kBool, "false"},
      {"yes", Value::Kind::kString, "yes"},
      {"~", Value::Kind::kNull, ""},
      {"null", Value::Kind::kNull, ""},
      {"", Value::Kind::kNull, ""},
      {"'null'", Value::Kind::kString, "null"},
      {"127.0.0.1:6379", Value::Kind::kString, "127.0.0.1:6379"},
      {"99999999999999999999", Value::Kind::kFloat, "1e+20"},
  };
  for (const Case& tc : cases) {
    Configuration c = FromText(std::string("k: ") + tc.yaml + "\n");
    const Value* v = c.Get("k");
    ASSERT_NE(v, nullptr) << tc.yaml;
    EXPECT_EQ(v->kind(), tc.kind) << tc.yaml;
    std::string got;
    // Goes by the kind found, not the one expected, so that the accessor fits the value even after
    // the check above has failed.
    switch (v->kind()) {
      case Value::Kind::kInt:
        got = std::to_string(v->AsInt());
        break;
      case Value::Kind::kFloat:
        // fmt writes the shortest text that reads back as the same double, so 1e3 gives "1000";
        // std::to_string would add six decimals.
        got = fmt::format("{}", v->AsFloat());
        break;
      case Value::Kind::kString:
        got = v->AsString();
        break;
      case Value::Kind::kBool:
        got = v->AsBool() ? "true" : "false";
        break;
      // Null has no text, so got stays empty, as the table expects.
      default:
        break;
    }
    EXPECT_EQ(got, tc.text) << tc.yaml;
  }
}

TEST(ConfigurationTest, ParseFailuresNameTheParser) {
  Configuration c;
  Error err = c.ReadConfig("a: [1, 2\nb: }\n");
  ASSERT_TRUE(err);
  // Only the start is compared; the position and the reason after it are yaml-cpp's own wording.
  EXPECT_TRUE(err.Text().starts_with("While parsing config: yaml-cpp: error at line")) << err.Text();
  EXPECT_TRUE(c.AllKeys().empty());

  // Valid YAML, but the top level has to be a map, since keys are looked up by name.
  err = c.ReadConfig("- a\n- b\n");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("While parsing config: ")) << err.Text();

  // An empty document is an empty configuration.
  EXPECT_FALSE(c.ReadConfig(""));
  EXPECT_TRUE(c.AllKeys().empty());
}

// ---- decoding into records ----

struct Entry {
  std::string Name;
  int64_t Size = 0;
  bool On = false;
};

Result<std::vector<Entry>> DecodeEntries(const Configuration& c, std::string_view key) {
  return DecodeList<Entry>(
      c, key, [](const Value& m, const std::string& path, Entry* e, std::vector<std::string>* errors) {
        // Collects the error and goes on, so that one pass reports every bad field of a record.
        auto note = [&](Error err) {
          if (err) errors->push_back(err.Text());
        };
        // Find gets the lower-case name because keys are stored that way, while the path carries
        // the record's own spelling, which is what the error messages show.
        if (const Value* v = m.Find("name")) note(DecodeString(*v, path + ".Name", &e->Name));
        if (const Value* v = m.Find("size")) note(DecodeInt(*v, path + ".Size", &e->Size));
        if (const Value* v = m.Find("on")) note(DecodeBool(*v, path + ".On", &e->On));
      });
}

TEST(DecodeListTest, ListOfRecordsWithWeakConversions) {
  Configuration c = FromText(R"(
entries:
  - NAME: a
    size: "12"
    on: "true"
  - name: 6379
    Size: 3.9
    ON: 1
  - name: b
    size: ""
    on: ""
  -
  - name: c
    extra: ignored
)");
  auto r = DecodeEntries(c, "Entries");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  // The bare "-" is null but still counts as a record, with its fields at their initial values.
  ASSERT_EQ(r.value.size(), 5u);
  EXPECT_EQ(r.value[0].Name, "a");
  EXPECT_EQ(r.value[0].Size, 12);
  EXPECT_TRUE(r.value[0].On);
  EXPECT_EQ(r.value[1].Name, "6379");
  // A float is cut, not rounded: 3.9 gives 3.
  EXPECT_EQ(r.value[1].Size, 3);
  EXPECT_TRUE(r.value[1].On);
  // Empty text decodes as 0 and as false, not as an error.
  EXPECT_EQ(r.value[2].Size, 0);
  EXPECT_FALSE(r.value[2].On);
  EXPECT_EQ(r.value[3].Name, "");
  EXPECT_EQ(r.value[4].Name, "c");
}

TEST(DecodeListTest, ShapesOtherThanAList) {
  Configuration c = FromText("single:\n  name: one\nempty: {}\nnothing:\nscalar: abc\n");
  auto single = DecodeEntries(c, "single");
  ASSERT_TRUE(single.Ok());
  // A map in place of the list is taken as a list with that one record.
  ASSERT_EQ(single.value.size(), 1u);
  EXPECT_EQ(single.value[0].Name, "one");
  // An empty map, null and a missing key all mean no records. None of them is an error, so a
  // caller can't tell them apart by the result.
  for (std::string_view key : {"empty", "nothing", "absent"}) {
    auto r = DecodeEntries(c, key);
    EXPECT_TRUE(r.Ok()) << key;
    EXPECT_TRUE(r.value.empty()) << key;
  }
  auto scalar = DecodeEntries(c, "scalar");
  ASSERT_FALSE(scalar.Ok());
  // A scalar is also taken as a list of one, which is why the message speaks of element [0].
  EXPECT_EQ(scalar.err.Text(), "1 error(s) decoding:\n\n* '[0]' expected a map, got 'string'");
}

TEST(DecodeListTest, FieldErrorsAreGathered) {
  Configuration c = FromText(R"(
entries:
  - name: a
    size: twelve
  - name: [x]
    on: yes
)");
  auto r = DecodeEntries(c, "entries");
  ASSERT_FALSE(r.Ok());
  // One bad field is enough to withhold the whole list; the good records aren't handed out.
  EXPECT_TRUE(r.value.empty());
  // The messages are sorted by their text, not by record: the one that starts with a quote mark
  // comes before those that start with "cannot", so [1].Name precedes [0].Size.
  EXPECT_EQ(r.err.Text(),
            "3 error(s) decoding:\n\n"
            "* '[1].Name' expected type 'string', got unconvertible type 'list'\n"
            "* cannot parse '[0].Size' as int: \"twelve\" is not an integer\n"
            "* cannot parse '[1].On' as bool: \"yes\" is not a boolean");
}

TEST(DecodeTest, IntegersWrittenAsText) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  // Text is read like ParseInt with base 0: the prefix picks the base, so "017" is 15. "1.5" as
  // text is refused, although a YAML float is cut to an integer.
  for (const Case& tc : std::vector<Case>{{"42", true, 42},
                                          {"-42", true, -42},
                                          {"+7", true, 7},
                                          {"0x1F", true, 31},
                                          {"0b101", true, 5},
                                          {"0o17", true, 15},
                                          {"017", true, 15},
                                          {"1_000", false, 0},
                                          {"0x_1F", false, 0},
                                          {"9223372036854775807", true, INT64_MAX},
                                          {"-9223372036854775808", true, INT64_MIN},
                                          {"9223372036854775808", false, 0},
                                          {"1.5", false, 0},
                                          {" 1", false, 0}}) {
    int64_t got = 0;
    Error err = DecodeInt(Value::String(tc.text), "f", &got);
    EXPECT_EQ(!err, tc.ok) << tc.text << ": " << err.Text();
    if (tc.ok) {
      EXPECT_EQ(got, tc.want) << tc.text;
    }
  }
  // Starts at 5 rather than 0, so that a null wrongly decoded as zero would show.
  int64_t got = 5;
  EXPECT_FALSE(DecodeInt(Value::Null(), "f", &got));
  EXPECT_EQ(got, 5) << "null leaves the field as it was";
}

}  // namespace
}  // namespace kiv::config
