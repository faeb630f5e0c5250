// Text messages: the envelope and report decoding, and where a report goes.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <optional>

#include "common/base/clock.h"
#include "fixtures/io.h"
#include "server/handler.h"
#include "server/handler_capture.h"
#include "server/local.h"
#include "server/service.h"

namespace kiv::server {
namespace {

// Feeds JSON texts to DecodeTextMessage, HandleText and HandleTextNow and checks what comes out:
// the decoded key and Node, the two errors, the logged lines and the records in mNodeInfos. The
// decoding test is a plain table whose expected Node values are built here. The HandleTextLocal
// tests share a fixture with a settings file for mode 1 and quota 5, a pinned clock and an event
// loop. The first report given to HandleText loads those settings, and HandleTextNow returns
// nullopt until they are loaded.
Node Report(std::string id, std::string gid, int32_t isp, int32_t pn, int64_t startAt, std::string sourceGid,
            int32_t nodeType) {
  Node n;
  n.set_id(std::move(id));
  n.set_gid(std::move(gid));
  n.set_isp(isp);
  n.set_pn(pn);
  n.set_startat(startAt);
  n.set_sourcegid(std::move(sourceGid));
  n.set_nodetype(nodeType);
  return n;
}

// The two errors are kept apart because a bad field spoils only report_err, while a text that
// isn't an object, or a key of the wrong type, sets both.
struct Case {
  const char* name;
  std::string text;
  std::string key;
  Node report;
  std::string envelope_err = "";  // "" none, "*" any, else exact
  std::string report_err = "";
};

void ExpectErr(const Error& got, const std::string& want, const char* name, const char* which) {
  if (want.empty()) {
    EXPECT_TRUE(got.Ok()) << name << ": " << which << " " << got.Text();
  } else if (want == "*") {
    EXPECT_FALSE(got.Ok()) << name << ": " << which;
  } else {
    EXPECT_EQ(got.Text(), want) << name << ": " << which;
  }
}

TEST(TextMessage, DecodesEnvelopeAndReport) {
  // A field that doesn't fit is left at its default and the others are still decoded: Isp "2"
  // gives isp 0 but pn 800, with an error that names the field. A null counts as absent, without
  // an error. Pn 8.5 is refused, not rounded.
  const Case cases[] = {
      {"full report",
       R"({"key":"report","value":{"Id":"n-41","Gid":"g7","Isp":2,"Pn":800,"StartAt":1700000000,"SourceGid":"s","NodeType":16}})",
       "report", Report("n-41", "g7", 2, 800, 1700000000, "s", 16)},
      {"names in any case", R"({"KEY":"report","Value":{"id":"a","gid":"g","NODETYPE":17,"startat":-5}})",
       "report", Report("a", "g", 0, 0, -5, "", 17)},
      {"exact name wins over folded", R"({"key":"report","value":{"ID":"x","Id":"y"}})", "report",
       Report("y", "", 0, 0, 0, "", 0)},
      {"other members ignored", R"({"key":"report","ts":1,"value":{"Id":"a","Extra":{"Id":"b"},"Role":[1]}})",
       "report", Report("a", "", 0, 0, 0, "", 0)},
      {"Isp as a string", R"({"key":"report","value":{"Id":"a","Gid":"g","Isp":"2","Pn":800}})", "report",
       Report("a", "g", 0, 800, 0, "", 0), "",
       "json: cannot unmarshal string into field Msg.value.Isp of type int32"},
      {"Pn with a fraction", R"({"key":"report","value":{"Id":"a","Pn":8.5,"Isp":1}})", "report",
       Report("a", "", 1, 0, 0, "", 0), "",
       "json: cannot unmarshal number 8.5 into field Msg.value.Pn of type int32"},
      {"NodeType beyond int32", R"({"key":"report","value":{"Id":"a","NodeType":2147483648}})", "report",
       Report("a", "", 0, 0, 0, "", 0), "",
       "json: cannot unmarshal number 2147483648 into field Msg.value.NodeType of type int32"},
      {"StartAt takes int64", R"({"key":"report","value":{"StartAt":9223372036854775807,"Pn":-2147483648}})",
       "report", Report("", "", 0, -2147483648, INT64_MAX, "", 0)},
      {"value an array", R"({"key":"report","value":[{"Id":"a"}]})", "report", Node(), "",
       "json: cannot unmarshal array into field Msg.value of type Node"},
      {"value a string", R"({"value":"x","key":"report"})", "report", Node(), "",
       "json: cannot unmarshal string into field Msg.value of type Node"},
      {"value null", R"({"key":"report","value":null})", "report", Node()},
      {"value missing", R"({"key":"report"})", "report", Node()},
      {"null members", R"({"key":"report","value":{"Id":null,"Gid":"g","Isp":null}})", "report",
       Report("", "g", 0, 0, 0, "", 0)},
      {"key in another case", R"({"key":"Report","value":{"Id":"a"}})", "Report",
       Report("a", "", 0, 0, 0, "", 0)},
      {"key not a string", R"({"key":1,"value":{"Id":"a"}})", "", Report("a", "", 0, 0, 0, "", 0),
       "json: cannot unmarshal number into field Msg.key of type string",
       "json: cannot unmarshal number into field Msg.key of type string"},
      {"not an object", R"(["report"])", "", Node(), "json: cannot unmarshal array into value of type Msg",
       "json: cannot unmarshal array into value of type Msg"},
      {"not JSON", "report", "", Node(), "*", "*"},
      {"cut short", R"({"key":"report","value":{"Id":"a"})", "", Node(), "json: unexpected end of JSON input",
       "json: unexpected end of JSON input"},
      {"trailing text", R"({"key":"report","value":{"Id":"a"}} {})", "", Node(), "*", "*"},
  };
  for (const auto& c : cases) {
    TextMessage m = DecodeTextMessage(c.text);
    EXPECT_EQ(m.Key, c.key) << c.name;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m.Report, c.report))
        << c.name << ": got " << m.Report.ShortDebugString() << " want " << c.report.ShortDebugString();
    ExpectErr(m.envelopeErr, c.envelope_err, c.name, "envelope");
    ExpectErr(m.reportErr, c.report_err, c.name, "report");
  }
}

// HandleText in local mode: the report reaches the local election, or does not.
class HandleTextLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is in place before any report, but nothing reads it until the first one arrives.
    dir_.Write("server-dev.yaml", "local:\n  mode: 1\n  huiyuanNum: 5\n");
    // With the clock pinned, no record ages out between two reports of a test.
    Clock::SetFixedUnix(1700000000);
  }
  // The answers go out on the event loop after HandleText returns; they finish before the state they
  // read goes, and not in whichever later test runs that loop next (whose log they would join).
  void TearDown() override {
    test::Drain();
    Clock::Reset();
  }

  // An empty group table, with the settings not loaded yet.
  void FreshState() {
    // Answers still queued read the state that emplace destroys, so they have to finish first.
    test::Drain();
    service_.emplace();
  }

  // Runs the coroutine to its end and returns its Error; the answer may still be queued on the
  // event loop by then.
  Error Handle(std::string text) { return test::Await(HandleText(std::move(text), 7)); }

  test::TempWorkDir dir_;
  std::optional<Service> service_{std::in_place};
  // Declared last, hence destroyed first, while the service and the directory still exist.
  test::IoThread io_;
};

TEST_F(HandleTextLocal, ReportReachesLocalElection) {
  test::StdoutCapture out;
  Error err = Handle(R"({"KEY":"report","Value":{"id":"n-1","gid":"g1"}})");
  std::string text = out.Stop();

  EXPECT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(mSetHuiYuanNum->load(), 5);
  EXPECT_EQ(mMode->load(), 1);
  auto rec = mNodeInfos->Find("g1", "n-1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Master, 1);
  EXPECT_EQ(test::CountOf(text, "88888888 HandleText(), mSetHuiYuanNum=5, mMode=1\n"), 1u) << text;
}

// The election needs only Gid and Id, so a bad Isp is logged and the report still makes a record;
// the caller gets no error.
TEST_F(HandleTextLocal, FieldErrorIsLoggedAndTheReportGoesOn) {
  test::StdoutCapture out;
  Error err = Handle(R"({"key":"report","value":{"Id":"n-1","Gid":"g1","Isp":"2"}})");
  std::string text = out.Stop();

  EXPECT_TRUE(err.Ok()) << err.Text();
  EXPECT_TRUE(mNodeInfos->Find("g1", "n-1").has_value());
  EXPECT_EQ(test::CountOf(text, "json: cannot unmarshal string into field Msg.value.Isp of type int32"), 1u)
      << text;
}

TEST_F(HandleTextLocal, EmptyReportIsRefusedByLocalElection) {
  Error err = Handle(R"({"key":"report","value":{}})");
  EXPECT_EQ(err.Text(), "gid and id can not be empty");
  // A missing value decodes to an empty Node without a decoding error, so the refusal comes from
  // the election's own check and is returned, not just logged.
  err = Handle(R"({"key":"report"})");
  EXPECT_EQ(err.Text(), "gid and id can not be empty");
}

TEST_F(HandleTextLocal, OverlongIdentifiersAreRefusedOnBothPaths) {
  // Pastes its arguments into the JSON unescaped, so they must hold no quotes or backslashes.
  auto report = [](const std::string& id, const std::string& gid, const std::string& source) {
    return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid + R"(","SourceGid":")" + source +
           R"("}})";
  };
  const std::string at_limit(256, 'a'), over(257, 'b');
  struct C {
    std::string text;
    std::string err;
  };
  // The first case sits exactly on the limit: "g-" plus the 254 characters left by substr(2) make
  // a Gid of 256. One byte more in a single field is refused, and the error names that field.
  const C cases[] = {
      {report(at_limit, "g-" + at_limit.substr(2), at_limit), ""},
      {report(over, "g1", ""), "Id is 257 bytes long; at most 256 bytes are accepted"},
      {report("n-1", over, ""), "Gid is 257 bytes long; at most 256 bytes are accepted"},
      {report("n-1", "g1", over), "SourceGid is 257 bytes long; at most 256 bytes are accepted"},
  };
  for (const auto& c : cases) {
    FreshState();
    EXPECT_EQ(Handle(c.text).Text(), c.err);  // the first report loads the settings, the others go direct
    std::optional<Error> direct = HandleTextNow(c.text, 7);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->Text(), c.err);
    // Holds for the accepted case because its Gid is another one, and for the refused ones because
    // they add no record.
    EXPECT_EQ(mNodeInfos->GroupSize("g1"), std::nullopt) << c.err;
  }
}

TEST_F(HandleTextLocal, OtherTextsDoNotReachTheElectionNorLoad) {
  struct C {
    const char* text;
    bool logs_error;
  };
  // Member names may differ in case, but the key's value may not: "Report" is not "report" and is
  // passed over without an error line.
  const C cases[] = {
      {R"({"key":"Report","value":{"Id":"n-1","Gid":"g1"}})", false},
      {R"({"key":"ping","value":{"Id":"n-1","Gid":"g1"}})", false},
      {R"({"value":{"Id":"n-1","Gid":"g1"}})", false},
      {R"({"key":"report","value":{"Id":"n-1","Gid":"g1"})", true},
      {"not json", true},
      {R"({"key":7,"value":{"Id":"n-1","Gid":"g1"}})", true},
  };
  for (const auto& c : cases) {
    test::StdoutCapture out;
    Error err = Handle(c.text);
    std::string text = out.Stop();
    EXPECT_TRUE(err.Ok()) << c.text;
    EXPECT_EQ(mNodeInfos->GroupSize("g1"), std::nullopt) << c.text;
    EXPECT_EQ(mSetHuiYuanNum->load(), 0) << c.text;  // no report got as far as the load
    // One line even for key 7, where decoding sets both the envelope and the report error.
    EXPECT_EQ(test::CountOf(text, "json: "), c.logs_error ? 1u : 0u) << c.text << "\n" << text;
  }
}

// The reader's direct path gives what HandleText gives, and stands aside until it may: before the local
// settings are loaded and in Redis mode.
TEST_F(HandleTextLocal, DirectPathOnlyOnceLoadedAndInLocalMode) {
  const std::string report = R"({"key":"report","value":{"Id":"n-1","Gid":"g1"}})";
  // nullopt means untouched: no settings loaded and no record made, so the same text can still go
  // through HandleText.
  EXPECT_FALSE(HandleTextNow(report, 7).has_value());
  EXPECT_EQ(mSetHuiYuanNum->load(), 0);
  EXPECT_EQ(mNodeInfos->GroupSize("g1"), std::nullopt);

  // Loads the settings through a different Gid, so the sizes of g1 below start from nothing.
  ASSERT_TRUE(Handle(R"({"key":"report","value":{"Id":"n-0","Gid":"g0"}})").Ok());
  struct C {
    const char* text;
    const char* err;
    size_t g1_size;
    size_t json_errors;
  };
  // The group table is shared by all cases, so g1_size runs on: n-1 makes 1, n-2 with its bad Isp
  // makes 2, and the rest add nothing.
  const C cases[] = {
      {R"({"key":"report","value":{"Id":"n-1","Gid":"g1"}})", "", 1, 0},
      {R"({"key":"report","value":{"Id":"n-2","Gid":"g1","Isp":"2"}})", "", 2, 1},
      {R"({"key":"report","value":{"Gid":"g1"}})", "gid and id can not be empty", 2, 0},
      {R"({"key":"ping","value":{"Id":"n-3","Gid":"g1"}})", "", 2, 0},
      {"not json", "", 2, 1},
  };
  for (const auto& c : cases) {
    test::StdoutCapture out;
    std::optional<Error> err = HandleTextNow(c.text, 7);
    std::string text = out.Stop();
    // Even "not json" yields a value: the text has been dealt with here, which nullopt would deny.
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->Text(), c.err) << c.text;
    EXPECT_EQ(mNodeInfos->GroupSize("g1"), c.g1_size) << c.text;
    EXPECT_EQ(test::CountOf(text, "json: "), c.json_errors) << c.text << "\n" << text;
  }

  dir_.Write("server-dev.yaml", "local:\n  mode: 0\n");
  FreshState();
  // Loads mode 0, so the nullopt below comes from the mode and not from settings that are still
  // unloaded.
  EnsureLocalConfig();
  EXPECT_FALSE(HandleTextNow(report, 7).has_value());
}

}  // namespace
}  // namespace kiv::server
