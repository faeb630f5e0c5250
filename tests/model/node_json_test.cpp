// The JSON forms of node records, result lists, outbound role messages and master lists.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "model/node.h"

namespace kiv::model {
namespace {

// The values are given by position, so reordering the fields of Node would change what this record
// means.
Node Example() { return Node{"n-41", 3, "p2", 1700000000, "g7", 2, 800, "10.1.2.3:57"}; }

TEST(NodeJson, RecordHoldsAllEightFieldsInOrder) {
  auto r = Example().MarshalBinary();
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(
      r.value,
      R"({"Id":"n-41","Type":3,"Part":"p2","StartAt":1700000000,"Gid":"g7","Isp":2,"Pn":800,"Fd":"10.1.2.3:57"})");
  EXPECT_EQ(Node{}.MarshalBinary().value,
            R"({"Id":"","Type":0,"Part":"","StartAt":0,"Gid":"","Isp":0,"Pn":0,"Fd":""})");
  // The 64-bit limits must come out digit for digit. A detour through double would round
  // 9223372036854775807.
  Node neg{"a", 255, "p1", -1, "b", INT64_MIN, INT64_MAX, "c"};
  EXPECT_EQ(neg.MarshalBinary().value,
            R"({"Id":"a","Type":255,"Part":"p1","StartAt":-1,"Gid":"b","Isp":-9223372036854775808,)"
            R"("Pn":9223372036854775807,"Fd":"c"})");
}

TEST(NodeJson, StringsAreEscapedAndStayValidJson) {
  Node n = Example();
  n.Id = "<b>&\"\\";
  n.Gid = "tab\there\x01";
  n.Fd = "bad\xff utf8 \xe2\x80\xa8";
  std::string text = n.MarshalBinary().value;
  EXPECT_EQ(
      text,
      R"({"Id":"\u003cb\u003e\u0026\"\\","Type":3,"Part":"p2","StartAt":1700000000,"Gid":"tab\there\u0001",)"
      R"("Isp":2,"Pn":800,"Fd":"bad\ufffd utf8 \u2028"})");

  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(v.at("Fd").as_string(), "bad\xef\xbf\xbd utf8 \xe2\x80\xa8");

  // The round trip is exact except for the invalid byte: it was already replaced when writing, so
  // Fd comes back with the three UTF-8 bytes of U+FFFD in its place.
  Node back;
  ASSERT_TRUE(back.UnmarshalBinary(text).Ok());
  Node want = n;
  want.Fd = "bad\xef\xbf\xbd utf8 \xe2\x80\xa8";
  EXPECT_EQ(back, want);
}

// Names match without regard to case, unknown members are skipped and absent ones leave the field
// as it was. A value of the wrong kind or range gives an error but does not stop the reading: with
// "Pn":"800" first, Pn stays 0 and the Id after it is still stored.
TEST(NodeJson, ReadsAnyObjectWithTheseNames) {
  struct C {
    std::string text;
    Node want;
    bool ok;
  };
  const C cases[] = {
      {R"({"Id":"n-41","Type":3,"Part":"p2","StartAt":1700000000,"Gid":"g7","Isp":2,"Pn":800,"Fd":"10.1.2.3:57"})",
       Example(), true},
      {R"({"fd":"x","ID":"y","pn":-3,"Other":[1,2]})", Node{"y", 0, "", 0, "", 0, -3, "x"}, true},
      {R"({})", Node{}, true},
      {R"({"Pn":"800","Id":"a"})", Node{"a", 0, "", 0, "", 0, 0, ""}, false},
      {R"({"Type":300,"Id":"a"})", Node{"a", 0, "", 0, "", 0, 0, ""}, false},
      {R"({"Type":3.5,"Gid":"g"})", Node{"", 0, "", 0, "g", 0, 0, ""}, false},
      {R"([1])", Node{}, false},
  };
  for (const auto& c : cases) {
    // A new record for each case, so a zero or empty field in want means that the text did not set
    // it.
    Node got;
    Error err = got.UnmarshalBinary(c.text);
    EXPECT_EQ(err.Ok(), c.ok) << c.text << " " << err.Text();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Unlike a value of the wrong type, a syntax fault must change nothing. In the third text the Id
// is complete before the fault, yet the record keeps "n-41", so no field may be stored until the
// whole text has parsed.
TEST(NodeJson, TextThatIsNotJsonLeavesTheRecordAlone) {
  for (std::string text : {"", "{", R"({"Id":"changed","Pn":)", "not json", R"({"Id":"changed"} trailing)"}) {
    Node n = Example();
    Error err = n.UnmarshalBinary(text);
    EXPECT_FALSE(err.Ok()) << text;
    EXPECT_EQ(n, Example()) << text;
  }
}

// Strings are printed without quotes, so an empty one leaves nothing after its colon.
TEST(NodeJson, DebugStringNamesFieldsInOrder) {
  EXPECT_EQ(Example().DebugString(),
            "{Id:n-41 Type:3 Part:p2 StartAt:1700000000 Gid:g7 Isp:2 Pn:800 Fd:10.1.2.3:57}");
  EXPECT_EQ(Node{}.DebugString(), "{Id: Type:0 Part: StartAt:0 Gid: Isp:0 Pn:0 Fd:}");
}

// Only levels 1 and 2 have a key of their own. The others share "unknown", but the number still
// travels in the value, so level 0 and level 3 remain distinguishable.
TEST(NodeJson, RoleMessageKeyFollowsLevel) {
  struct C {
    NodeLevel level;
    std::string want;
  };
  const C cases[] = {
      {1, R"({"key":"master","value":{"Fd":"10.1.2.3:57","Level":1}})"},
      {2, R"({"key":"slave","value":{"Fd":"10.1.2.3:57","Level":2}})"},
      {3, R"({"key":"unknown","value":{"Fd":"10.1.2.3:57","Level":3}})"},
      {0, R"({"key":"unknown","value":{"Fd":"10.1.2.3:57","Level":0}})"},
      {255, R"({"key":"unknown","value":{"Fd":"10.1.2.3:57","Level":255}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeRoleMessage(NodePublish{"10.1.2.3:57", c.level}), c.want);
  EXPECT_EQ(EncodeRoleMessage(NodePublish{"<&>", 1}),
            R"({"key":"master","value":{"Fd":"\u003c\u0026\u003e","Level":1}})");
}

// The list carries levels as they are: 7, which has no role key, survives the round trip. An empty
// list is written as "[]", not as null.
TEST(NodeJson, PublishListRoundTrips) {
  std::vector<NodePublish> list = {{"10.1.2.3:57", 1}, {"10.1.2.9:12", 2}, {"a\"<", 7}};
  std::string text = EncodeNodePublishList(list);
  EXPECT_EQ(
      text,
      R"([{"Fd":"10.1.2.3:57","Level":1},{"Fd":"10.1.2.9:12","Level":2},{"Fd":"a\"\u003c","Level":7}])");
  auto back = DecodeNodePublishList(text);
  EXPECT_TRUE(back.Ok());
  EXPECT_EQ(back.value, list);
  EXPECT_EQ(EncodeNodePublishList({}), "[]");
}

// The text breaks off inside a member name of the second entry. The result then carries both an
// error and the first entry, so a caller must check Ok() before taking the list as complete.
TEST(NodeJson, PublishListKeepsEntriesBeforeAFault) {
  auto cut = DecodeNodePublishList(R"([{"Fd":"10.1.2.3:57","Level":1},{"Fd":"10.1.2.9:12","Le)");
  EXPECT_FALSE(cut.Ok());
  EXPECT_EQ(cut.value, (std::vector<NodePublish>{{"10.1.2.3:57", 1}}));

  auto junk = DecodeNodePublishList("not json");
  EXPECT_FALSE(junk.Ok());
  EXPECT_TRUE(junk.value.empty());

  auto empty = DecodeNodePublishList("[]");
  EXPECT_TRUE(empty.Ok());
  EXPECT_TRUE(empty.value.empty());
}

// An entry is dropped whole when one of its members has the wrong type or range, such as Level 300
// or a numeric Fd, and the entries after it are still read. A missing Level is no fault and
// becomes 0. Only the resulting list is compared here, not whether an error is reported.
TEST(NodeJson, PublishListLeavesOutEntriesThatDoNotBind) {
  const struct {
    std::string text;
    std::vector<NodePublish> want;
  } cases[] = {
      {R"([{"Fd":"a","Level":"1"},{"Fd":"b","Level":2}])", {{"b", 2}}},
      {R"([{"Fd":5,"Level":"x"}])", {}},
      {R"([{"Fd":"a:1","Level":1},{"Fd":7}])", {{"a:1", 1}}},
      {R"([{"Fd":"a:1","Level":300},{"Fd":"b:2","Level":2}])", {{"b:2", 2}}},
      {R"([1,null,"x",[],{"Fd":"a:1","Level":2},true])", {{"a:1", 2}}},
      // Members nobody reads, and missing ones, bind as before.
      {R"([{"Fd":"a:1","Level":1,"Extra":[1]},{"Fd":"b:2"}])", {{"a:1", 1}, {"b:2", 0}}},
      // A syntax fault still keeps the good entries before it.
      {R"([{"Fd":5},{"Fd":"a:1","Level":1},{"Fd")", {{"a:1", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeNodePublishList(c.text).value, c.want) << c.text;
}

TEST(NodeJson, MasterListRoundTrips) {
  std::vector<std::string> list = {"10.1.2.3:57", "10.1.2.9:12", "<x>"};
  std::string text = EncodeStringList(list);
  EXPECT_EQ(text, R"(["10.1.2.3:57","10.1.2.9:12","\u003cx\u003e"])");
  auto back = DecodeStringList(text);
  EXPECT_TRUE(back.Ok());
  EXPECT_EQ(back.value, list);

  // A string list must be an array of strings throughout: the single 1 after "a" is enough for an
  // error. What value holds in that case is not checked.
  EXPECT_FALSE(DecodeStringList(R"({"a":1})").Ok());
  EXPECT_FALSE(DecodeStringList("garbage").Ok());
  EXPECT_FALSE(DecodeStringList(R"(["a",1])").Ok());
}

}  // namespace
}  // namespace kiv::model
