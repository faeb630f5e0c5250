// The JSON binding rules: member matching, per-field errors that leave the other fields bound, and
// texts that are not JSON at all.
#include "common/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::json {
namespace {

// Feeds JSON texts to DecodeRecord, DecodeRecordList and DecodeStringList, then compares both the
// bound values and the returned Status with what is expected. Constexpr Field tables tie JSON
// member names to struct members, and a Record joins such a table to the type name that error
// texts use. Most tests are tables of a text with its wanted value and error, run by a loop at the
// end. A decode can report an error and still bind other fields, so values and errors are asserted
// separately. Each decode starts from a fresh target, so a zero or empty value in an expectation
// means the field was left at its default.
struct Inner {
  std::string Name;
  int32_t N = 0;
  // Outer's defaulted comparison relies on this one for its Value member.
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string Key;
  Inner Value;
  int64_t Big = 0;
  uint8_t Small = 0;
  friend bool operator==(const Outer&, const Outer&) = default;
};

// GoogleTest finds this through the namespace of Outer when an EXPECT_EQ fails. Small is cast to
// int because a uint8_t streams as a character: 2 would print as a control byte.
void PrintTo(const Outer& o, std::ostream* os) {
  *os << "{Key:" << o.Key << " Value:{Name:" << o.Value.Name << " N:" << o.Value.N << "} Big:" << o.Big
      << " Small:" << int(o.Small) << "}";
}

constexpr Field kInnerFields[] = {StringField<&Inner::Name>("Name"), IntField<&Inner::N>("N")};
constexpr Record kInner{"Inner", kInnerFields};
// Names are matched and reported in the spelling given here, not the C++ one: the member Key
// appears in errors as "Outer.key". The second argument on Small replaces the type name, so its
// errors say "of type Level" where an IntField without it says "uint8".
constexpr Field kOuterFields[] = {
    StringField<&Outer::Key>("key"),
    RecordField<&Outer::Value>("value", kInner),
    IntField<&Outer::Big>("Big"),
    IntField<&Outer::Small>("Small", "Level"),
};
constexpr Record kOuter{"Outer", kOuterFields};

// Both error texts default to empty, so a case that gives only a text and a value also asserts
// that nothing was reported.
struct Case {
  std::string text;
  Outer want;
  std::string err = "";        // "" = no error
  std::string outer_err = "";  // "" = no error outside nested records
};

// For well-formed JSON only: syntax_ok must hold even where an error is wanted, since a value of
// the wrong type is not a syntax error. The checks are EXPECTs so that one bad case shows its
// value and both error texts together.
void Check(const Case& c) {
  Outer got;
  Status st = DecodeRecord(c.text, kOuter, &got);
  EXPECT_TRUE(st.syntax_ok) << c.text;
  EXPECT_EQ(got, c.want) << c.text;
  EXPECT_EQ(st.err.Text(), c.err) << c.text;
  EXPECT_EQ(st.outer_err.Text(), c.outer_err) << c.text;
}

TEST(JsonReader, BindsMembersByNameExactlyThenIgnoringCase) {
  const Case cases[] = {
      {R"({"key":"report","value":{"Name":"n-41","N":7},"Big":1700000000,"Small":2})",
       {"report", {"n-41", 7}, 1700000000, 2}},
      {R"({"KEY":"report","Value":{"name":"a","n":3},"big":-5,"SMALL":255})", {"report", {"a", 3}, -5, 255}},
      // Unknown members are skipped whatever they hold.
      {R"({"zz":{"a":[1,{"b":[2,"x"]}],"c":null},"key":"k","extra":[{"key":"no"}],"value":{"Other":{"N":9},"N":4}})",
       {"k", {"", 4}, 0, 0}},
      // A member given twice binds twice; the later one stays, whichever spelling it used.
      {R"({"key":"a","KEY":"b","value":{"N":1},"value":{"Name":"c"}})", {"b", {"c", 1}, 0, 0}},
      // null leaves the field alone.
      {R"({"key":null,"value":null,"Big":null,"Small":null})", {}},
      {R"({"value":{"Name":null,"N":null}})", {}},
      {"{}", {}},
      {"null", {}},
      {R"(  {"Big":-0}  )", {}},
      {R"({"Big":-9223372036854775808,"value":{"N":-2147483648}})", {"", {"", -2147483648}, INT64_MIN, 0}},
      {R"({"Big":9223372036854775807,"value":{"N":2147483647}})", {"", {"", 2147483647}, INT64_MAX, 0}},
      {R"({"key":"a\"\u00e9\n\ud83d\ude00\/"})", {"a\"\xc3\xa9\n\xf0\x9f\x98\x80/", {}, 0, 0}},
      // Broken UTF-8 inside a string is taken with U+FFFD in place of each bad byte.
      {"{\"key\":\"a\xff\xc3\"}", {"a\xef\xbf\xbd\xef\xbf\xbd", {}, 0, 0}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(JsonReader, FieldErrorsKeepEveryOtherField) {
  // A number error quotes the number only when the target is an integer: 5 into a string is just
  // "number", 1.5 into int32 is "number 1.5". Spelling counts as well as value, so 1.0 and 1e2 are
  // refused although both are whole. The range cases lie one step past each limit, such as 256 and
  // -1 for uint8. A refused field keeps its zero: "12" leaves Big at 0 while Small after it still
  // becomes 1.
  const Case cases[] = {
      {R"({"key":"k","Big":"12","Small":1})",
       {"k", {}, 0, 1},
       "json: cannot unmarshal string into field Outer.Big of type int64",
       "json: cannot unmarshal string into field Outer.Big of type int64"},
      {R"({"key":5,"Big":1})",
       {"", {}, 1, 0},
       "json: cannot unmarshal number into field Outer.key of type string",
       "json: cannot unmarshal number into field Outer.key of type string"},
      {R"({"key":{"a":1},"Big":1})",
       {"", {}, 1, 0},
       "json: cannot unmarshal object into field Outer.key of type string",
       "json: cannot unmarshal object into field Outer.key of type string"},
      {R"({"key":["a"],"Big":true})",
       {},
       "json: cannot unmarshal array into field Outer.key of type string",
       "json: cannot unmarshal array into field Outer.key of type string"},
      // Errors inside the nested record are not errors of a decode that takes it as any value.
      {R"({"key":"k","value":{"Name":"x","N":"3"}})",
       {"k", {"x", 0}, 0, 0},
       "json: cannot unmarshal string into field Outer.value.N of type int32",
       ""},
      {R"({"value":{"N":1.5,"Name":"x"},"key":"k"})",
       {"k", {"x", 0}, 0, 0},
       "json: cannot unmarshal number 1.5 into field Outer.value.N of type int32",
       ""},
      {R"({"value":{"N":1.0}})",
       {},
       "json: cannot unmarshal number 1.0 into field Outer.value.N of type int32",
       ""},
      {R"({"value":{"N":1e2}})",
       {},
       "json: cannot unmarshal number 1e2 into field Outer.value.N of type int32",
       ""},
      {R"({"value":{"N":2147483648}})",
       {},
       "json: cannot unmarshal number 2147483648 into field Outer.value.N of type int32",
       ""},
      {R"({"value":{"N":-2147483649}})",
       {},
       "json: cannot unmarshal number -2147483649 into field Outer.value.N of type int32",
       ""},
      {R"({"Small":256})",
       {},
       "json: cannot unmarshal number 256 into field Outer.Small of type Level",
       "json: cannot unmarshal number 256 into field Outer.Small of type Level"},
      {R"({"Small":-1})",
       {},
       "json: cannot unmarshal number -1 into field Outer.Small of type Level",
       "json: cannot unmarshal number -1 into field Outer.Small of type Level"},
      {R"({"Big":9223372036854775808})",
       {},
       "json: cannot unmarshal number 9223372036854775808 into field Outer.Big of type int64",
       "json: cannot unmarshal number 9223372036854775808 into field Outer.Big of type int64"},
      {R"({"Big":123456789012345678901234567890})",
       {},
       "json: cannot unmarshal number 123456789012345678901234567890 into field Outer.Big of type int64",
       "json: cannot unmarshal number 123456789012345678901234567890 into field Outer.Big of type int64"},
      // A nested record that is not an object.
      {R"({"key":"k","value":[1,{"N":2}],"Big":3})",
       {"k", {}, 3, 0},
       "json: cannot unmarshal array into field Outer.value of type Inner",
       ""},
      {R"({"key":"k","value":"v"})",
       {"k", {}, 0, 0},
       "json: cannot unmarshal string into field Outer.value of type Inner",
       ""},
      {R"({"value":false})", {}, "json: cannot unmarshal bool into field Outer.value of type Inner", ""},
      // The first error is the one reported; the outer one is tracked apart.
      {R"({"Big":"x","Small":"y"})",
       {},
       "json: cannot unmarshal string into field Outer.Big of type int64",
       "json: cannot unmarshal string into field Outer.Big of type int64"},
      {R"({"value":{"N":"x"},"Big":"y","key":"k"})",
       {"k", {}, 0, 0},
       "json: cannot unmarshal string into field Outer.value.N of type int32",
       "json: cannot unmarshal string into field Outer.Big of type int64"},
      // The whole value is not an object: nothing binds.
      {R"([{"key":"k"}])",
       {},
       "json: cannot unmarshal array into value of type Outer",
       "json: cannot unmarshal array into value of type Outer"},
      {R"("key")",
       {},
       "json: cannot unmarshal string into value of type Outer",
       "json: cannot unmarshal string into value of type Outer"},
      {"12",
       {},
       "json: cannot unmarshal number into value of type Outer",
       "json: cannot unmarshal number into value of type Outer"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(JsonReader, TextThatIsNotJsonIsASyntaxError) {
  // Besides cut and malformed texts, this covers text after a complete value: one object followed
  // by "x" or by a second object is refused, while trailing blanks are accepted in the binding
  // cases above.
  const std::string texts[] = {
      "",
      "   ",
      "not json",
      R"({"key":"report")",
      R"({"key":"report","value":{"Name":"x"})",
      R"({"key":"report"} x)",
      R"({"key":"report"}{})",
      R"({"key":"report",})",
      R"({/*c*/"key":"report"})",
      R"({'key':'report'})",
      R"({"key":"a\x"})",
      R"({"key":"\ud800"})",  // a lone surrogate escape
      "{\"key\":\"a\nb\"}",   // raw control character inside a string
      R"({"Big":01})",
      R"({"Big":+1})",
  };
  for (const auto& text : texts) {
    Outer got;
    // The contents of got are left unasserted, so this test promises nothing about fields that
    // stood before the fault.
    Status st = DecodeRecord(text, kOuter, &got);
    EXPECT_FALSE(st.syntax_ok) << text;
    EXPECT_FALSE(st.err.Ok()) << text;
    // A syntax error spoils the whole text, so it must show in outer_err too, unlike an error
    // confined to a nested record.
    EXPECT_EQ(st.err, st.outer_err) << text;
    // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
    EXPECT_EQ(st.err.Text().rfind("json: ", 0), 0u) << st.err.Text();
  }
}

TEST(JsonReader, CaseFoldingIsAsciiLettersOnly) {
  struct R {
    std::string ab, AB, br;
  };
  // Static storage gives the table an address that a constexpr object may hold. The names "ab" and
  // "AB" differ only in case, so their order here decides which one a folded match takes.
  static constexpr Field fields[] = {StringField<&R::ab>("ab"), StringField<&R::AB>("AB"),
                                     StringField<&R::br>("x[")};
  static constexpr Record rec{"R", fields};
  R got;
  // "AB" is an exact name; "Ab" folds to the first of the two; "x{" differs from "x[" only in bit 0x20.
  Status st = DecodeRecord(R"({"AB":"1","Ab":"2","x{":"3","\u00c1b":"4"})", rec, &got);
  // Names that match nothing are ignored without an error, so a wrong match would show only in the
  // values below.
  EXPECT_TRUE(st.err.Ok());
  EXPECT_EQ(got.ab, "2");
  EXPECT_EQ(got.AB, "1");
  EXPECT_EQ(got.br, "");
}

// Long and escaped values reach the binder in pieces; deep values in ignored members are skipped whole.
TEST(JsonReader, LongEscapedValuesAndDeepIgnoredMembers) {
  // The expected value grows beside the text: each round adds 10 bytes of JSON but 5 decoded
  // bytes, so 50000 bytes of input must give a 25000-byte name.
  std::string name;
  std::string text = R"({"value":{"Name":")";
  for (int i = 0; i < 5000; ++i) {
    text += "ab\\n\\u00e9";
    name += "ab\n\xc3\xa9";
  }
  text += R"(","N":12345678},"Big":)";
  // A 1 and 17 zeros make 10^17, which is long in digits but still fits an int64.
  std::string digits = "1";
  for (int i = 0; i < 17; ++i) digits += "0";
  // "zz" matches no field, so its 500 nested arrays must be passed over without a depth error, and
  // the closing brace after them must still end the outer object.
  text += digits + R"(,"zz":)" + std::string(500, '[') + std::string(500, ']') + "}";
  Outer got;
  Status st = DecodeRecord(text, kOuter, &got);
  // Stops here on failure, since the values below mean nothing if the text did not parse.
  ASSERT_TRUE(st.syntax_ok) << st.err.Text();
  EXPECT_TRUE(st.err.Ok()) << st.err.Text();
  EXPECT_EQ(got.Value.Name, name);
  EXPECT_EQ(got.Value.N, 12345678);
  EXPECT_EQ(got.Big, 100000000000000000);

  // The key decodes to 3000 letters and an exclamation mark, the last written as an escape. It
  // must be ignored as a whole, and the short "key" after it must still match from its own first
  // character.
  std::string long_key = R"({")" + std::string(3000, 'k') + R"(\u0021":"x","key":"y"})";
  Outer other;
  EXPECT_TRUE(DecodeRecord(long_key, kOuter, &other).err.Ok());
  EXPECT_EQ(other.Key, "y");
}

struct Entry {
  std::string Fd;
  uint8_t Level = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// Also used for the elements when GoogleTest prints a vector of entries; the cast keeps Level from
// printing as a character.
void PrintTo(const Entry& e, std::ostream* os) { *os << "{" << e.Fd << " " << int(e.Level) << "}"; }
constexpr Field kEntryFields[] = {StringField<&Entry::Fd>("Fd"), IntField<&Entry::Level>("Level")};
constexpr Record kEntry{"Entry", kEntryFields};

struct ListCase {
  std::string text;
  std::vector<Entry> want;
  std::string err = "";          // "" none, "syntax" any syntax error, else the exact text
  // Indices count from zero in the JSON array, not in want. In the case that ends inside [1,2 the
  // broken element is reported as 1 although only one entry was kept, so an index can equal the
  // size of the result.
  std::vector<size_t> bad = {};  // elements that did not bind whole
};

TEST(JsonReader, RecordListsKeepTheEntriesBeforeAFault) {
  // An element the text cuts short is dropped, while those completed before it stay, even without
  // the closing bracket. null depends on its place: as the whole text it is an empty list without
  // error, as an element it is a zero entry listed in bad. Error texts carry no index, and only
  // the first error is reported, so bad_elements alone tells which entries are incomplete; an
  // element with two bad fields is listed once.
  const ListCase cases[] = {
      {R"([{"Fd":"10.1.2.3:57","Level":1},{"Fd":"10.1.2.9:12","Level":2}])",
       {{"10.1.2.3:57", 1}, {"10.1.2.9:12", 2}}},
      {"[]", {}},
      {"null", {}},
      {R"( [ {"fd":"a","LEVEL":1} ] )", {{"a", 1}}},
      {R"([{"Fd":"a","Level":1},{"Fd":)", {{"a", 1}}, "syntax"},
      {R"([{"Fd":"a","Level":1},{"Fd":"b","Level":2})", {{"a", 1}, {"b", 2}}, "syntax"},
      {R"([{"Fd":"a","Level":1},[1,2)", {{"a", 1}}, "syntax", {1}},
      {"garbage", {}, "syntax"},
      // A field error keeps its entry (with that field zero) and the entries after it.
      {R"([{"Fd":"a","Level":"1"},{"Fd":"b","Level":2}])",
       {{"a", 0}, {"b", 2}},
       "json: cannot unmarshal string into field Entry.Level of type uint8",
       {0}},
      {R"([{"Fd":"a","Level":300}])",
       {{"a", 0}},
       "json: cannot unmarshal number 300 into field Entry.Level of type uint8",
       {0}},
      {R"([{"Fd":1,"Level":"x"},{"Fd":"b"},{"Fd":{}}])",
       {{"", 0}, {"b", 0}, {}},
       "json: cannot unmarshal number into field Entry.Fd of type string",
       {0, 2}},
      // Elements that are not objects are zero entries.
      {R"([5,null,{"Fd":"c"},[{"Fd":"d"}],"e"])",
       {{}, {}, {"c", 0}, {}, {}},
       "json: cannot unmarshal number into value of type Entry",
       {0, 1, 3, 4}},
      {R"({"Fd":"a","Level":1})", {}, "json: cannot unmarshal object into value of type []Entry"},
  };
  for (const auto& c : cases) {
    std::vector<Entry> got;
    Status st = DecodeRecordList(c.text, kEntry, got);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(st.bad_elements, c.bad) << c.text;
    // Only the flag is checked for syntax errors, so their wording can change without breaking
    // these cases.
    if (c.err == "syntax") {
      EXPECT_FALSE(st.syntax_ok) << c.text;
    } else {
      EXPECT_TRUE(st.syntax_ok) << c.text;
      EXPECT_EQ(st.err.Text(), c.err) << c.text;
    }
  }
}

TEST(JsonReader, StringLists) {
  struct C {
    std::string text;
    std::vector<std::string> want;
    // False for a syntax error and for an element or whole value of the wrong type alike.
    bool ok;
  };
  // Elements that are not strings become empty strings, so later ones keep their positions: "c"
  // stays at index 4 after 5, an object and null. The "y" nested in that object is not collected.
  const C cases[] = {
      {R"(["10.1.2.3:57","10.1.2.9:12"])", {"10.1.2.3:57", "10.1.2.9:12"}, true},
      {"[]", {}, true},
      {"null", {}, true},
      {R"(["a",5,{"x":["y"]},null,"c"])", {"a", "", "", "", "c"}, false},
      {R"(["a","b")", {"a", "b"}, false},
      {R"({"a":"b"})", {}, false},
      {R"("a")", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    Status st = DecodeStringList(c.text, got);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(st.err.Ok(), c.ok) << c.text << " " << st.err.Text();
  }
}

}  // namespace
}  // namespace kiv::json
