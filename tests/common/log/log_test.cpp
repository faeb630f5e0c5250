// The two entry forms byte for byte, sampling, level filtering and the write to standard output.
#include "common/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "fixtures/scoped_env.h"
#include "fixtures/stdout_to_file.h"
#include "fixtures/steady_clock.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output_queue.h"
#include "common/base/stdout.h"

namespace kiv::log {
namespace {

using Form = Logger::Form;

// 2024-03-05 07:08:09 UTC
constexpr int64_t kFixedUnix = 1709622489;

using test::ScopedEnv;

// A logger of one form whose entries are captured, with the clock fixed and the zone UTC.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::SetFixedUnix(kFixedUnix); }
  void TearDown() override { Clock::Reset(); }

  std::unique_ptr<Logger> Make(Form form, bool stacktrace = true) {
    Options o;
    o.sink = [this](std::string_view e) { entries.emplace_back(e); };
    o.stacktrace = stacktrace;
    return std::make_unique<Logger>(form, std::move(o));
  }

  static std::string Caller(int line) { return "log/log_test.cpp:" + std::to_string(line); }

  ScopedEnv tz_{"TZ", "UTC"};
  std::vector<std::string> entries;
};

TEST_F(LogTest, DevelopmentLineWithoutFields) {
  auto l = Make(Form::kDevelopment);
  const int line = __LINE__ + 1;
  l->Info("init redis success");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], "2024-03-05T07:08:09Z\tINFO\t" + Caller(line) + "\tinit redis success\n");
}

TEST_F(LogTest, DevelopmentFieldsAreSpacedJsonAtEveryLevel) {
  auto l = Make(Form::kDevelopment);
  boost::json::object nested{{"k", 1}, {"l", boost::json::array{1, "x, y: z"}}};
  const int line = __LINE__ + 1;
  l->Infow("read msg", "msg", "abc", "n", 12, "ids", std::vector<std::string>{"a", "b"}, "obj", nested,
           "error", Error("conn reset"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0],
            "2024-03-05T07:08:09Z\tINFO\t" + Caller(line) +
                "\tread msg\t{\"msg\": \"abc\", \"n\": 12, \"ids\": [\"a\", \"b\"], \"obj\": {\"k\": 1, "
                "\"l\": [1, \"x, y: z\"]}, \"error\": \"conn reset\"}\n");
}

TEST_F(LogTest, ProductionObjectKeepsASecondMsgMember) {
  auto l = Make(Form::kProduction);
  const int line = __LINE__ + 1;
  l->Infow("read msg", "msg", "abc", "ids", std::vector<int>{1, 2});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], "{\"level\":\"info\",\"ts\":\"2024-03-05T07:08:09Z\",\"caller\":\"" + Caller(line) +
                            "\",\"msg\":\"read msg\",\"msg\":\"abc\",\"ids\":[1,2]}\n");
}

TEST_F(LogTest, TimeCarriesTheLocalZoneOffset) {
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const Case& c : {Case{"IST-5:30", "2024-03-05T12:38:09+05:30"},
                        Case{"EST5", "2024-03-05T02:08:09-05:00"}, Case{"GMT0", "2024-03-05T07:08:09Z"}}) {
    ScopedEnv tz("TZ", c.tz);
    entries.clear();
    auto dev = Make(Form::kDevelopment);
    auto prod = Make(Form::kProduction);
    dev->Info("x");
    prod->Info("x");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].substr(0, entries[0].find('\t')), c.want) << c.tz;
    EXPECT_NE(entries[1].find(std::string("\"ts\":\"") + c.want + "\""), std::string::npos) << entries[1];
  }
}

// Each entry shows the second it was made in, whatever came before it on the thread: the ends of a
// second, the next one, a clock stepped back, and another logger's entry in between.
TEST_F(LogTest, TimeFollowsTheClockFromEntryToEntry) {
  using namespace std::chrono_literals;
  auto prod = Make(Form::kProduction);
  auto dev = Make(Form::kDevelopment);
  struct Case {
    std::chrono::nanoseconds step;
    const char* want;
    bool other = false;  // the development logger writes one entry first
  };
  for (const Case& c : {Case{0ns, "07:08:09Z"}, Case{999'999'999ns, "07:08:09Z"}, Case{1ns, "07:08:10Z"},
                        Case{-1ns, "07:08:09Z"}, Case{-1h, "06:08:09Z"}, Case{1h + 2s, "07:08:11Z"},
                        Case{0ns, "07:08:11Z", true}, Case{1s, "07:08:12Z", true}}) {
    Clock::Advance(c.step);
    if (c.other) dev->Info("x");
    entries.clear();
    prod->Info("x");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(std::string("\"ts\":\"2024-03-05T") + c.want + "\""), std::string::npos)
        << entries[0];
  }
  entries.clear();
  dev->Info("x");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].substr(0, entries[0].find('\t')), "2024-03-05T07:08:12Z");
}

TEST_F(LogTest, MessageEndingInLineFeed) {
  auto dev = Make(Form::kDevelopment);
  auto prod = Make(Form::kProduction);
  const int line = __LINE__ + 1;
  dev->Infof("88888888 Connect node, id=%s, gid=%s\n", "n1", "g1");
  prod->Infof("88888888 Connect node, id=%s, gid=%s\n", "n1", "g1");
  ASSERT_EQ(entries.size(), 2u);
  // Development: the message's own line feed, then the line ending, so an empty line follows.
  EXPECT_EQ(entries[0],
            "2024-03-05T07:08:09Z\tINFO\t" + Caller(line) + "\t88888888 Connect node, id=n1, gid=g1\n\n");
  EXPECT_EQ(entries[1], "{\"level\":\"info\",\"ts\":\"2024-03-05T07:08:09Z\",\"caller\":\"" +
                            Caller(line + 1) + "\",\"msg\":\"88888888 Connect node, id=n1, gid=g1\\n\"}\n");
}

TEST_F(LogTest, StackTraceFromWarnInDevelopmentAndErrorInProduction) {
  auto dev = Make(Form::kDevelopment);
  auto prod = Make(Form::kProduction);
  const int line = __LINE__ + 1;
  dev->Error("read client error");
  dev->Warn("slow");
  dev->Info("fine");
  prod->Errorw("read client error", "error", Error("EOF"));
  prod->Warn("slow");
  ASSERT_EQ(entries.size(), 5u);

  std::string head = "2024-03-05T07:08:09Z\tERROR\t" + Caller(line) + "\tread client error\n";
  ASSERT_EQ(entries[0].substr(0, head.size()), head);
  EXPECT_GT(entries[0].size(), head.size() + 1) << "no trace after the line";
  EXPECT_EQ(entries[0].back(), '\n');
  EXPECT_EQ(entries[1].find("\tWARN\t" + Caller(line + 1) + "\tslow\n"), 20u);
  EXPECT_GT(entries[1].size(), entries[1].find("slow\n") + 5);
  EXPECT_EQ(entries[2], "2024-03-05T07:08:09Z\tINFO\t" + Caller(line + 2) + "\tfine\n");

  // Production: one line; the trace is the last member.
  EXPECT_EQ(entries[3].find('\n'), entries[3].size() - 1);
  auto obj = boost::json::parse(entries[3]).as_object();
  EXPECT_EQ(obj.at("level"), "error");
  EXPECT_EQ(obj.at("error"), "EOF");
  ASSERT_TRUE(obj.contains("stacktrace"));
  EXPECT_FALSE(obj.at("stacktrace").as_string().empty());
  EXPECT_NE(entries[3].find(",\"error\":\"EOF\",\"stacktrace\":\""), std::string::npos);
  EXPECT_EQ(entries[4].find("stacktrace"), std::string::npos);
}

TEST_F(LogTest, LowestLevelPerForm) {
  auto dev = Make(Form::kDevelopment);
  auto prod = Make(Form::kProduction);
  dev->Debug("dev debug");
  prod->Debug("prod debug");
  prod->Debugf("prod debug %d", 1);
  prod->Debugw("prod debug", "k", 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("\tDEBUG\t"), std::string::npos);
  EXPECT_FALSE(prod->Enabled(Level::kDebug));
  EXPECT_TRUE(prod->Enabled(Level::kInfo));
}

// Values that are not text are separated by one blank; text joins directly.
TEST_F(LogTest, MessageFromValues) {
  struct Case {
    std::function<void(Logger&)> log;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Logger& l) { l.Info("abc", 12); }, "abc12"},
      {[](Logger& l) { l.Info(1, 2); }, "1 2"},
      {[](Logger& l) { l.Info(12, "abc", 3); }, "12abc3"},
      {[](Logger& l) { l.Info("a", "b"); }, "ab"},
      {[](Logger& l) { l.Info(Error("dial tcp: refused"), 7); }, "dial tcp: refused 7"},
      {[](Logger& l) { l.Info("err: ", Error("x"), Error("y")); }, "err: x y"},
      {[](Logger& l) { l.Info(true, uint64_t(18446744073709551615u)); }, "true 18446744073709551615"},
      {[](Logger& l) { l.Info(1.5, 1e6, 100000.0, 0.0001, 1.25e-5, -2.0); },
       "1.5 1e+06 100000 0.0001 1.25e-05 -2"},
  };
  auto l = Make(Form::kProduction);
  for (const Case& c : cases) {
    entries.clear();
    c.log(*l);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(boost::json::parse(entries[0]).as_object().at("msg"), c.want.c_str());
  }
}

TEST_F(LogTest, PrintfTemplateThatDoesNotFitStillLogs) {
  auto l = Make(Form::kProduction);
  l->Infof("id=%s n=%d err=%s", "x", int64_t(-5), Error("boom"));
  l->Infof("n=%d", "text");
  l->Infof("%s %s", "only one");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(boost::json::parse(entries[0]).as_object().at("msg"), "id=x n=-5 err=boom");
  for (size_t i = 1; i < 3; ++i) {
    auto msg = std::string(boost::json::parse(entries[i]).as_object().at("msg").as_string());
    EXPECT_TRUE(msg.starts_with(i == 1 ? "n=%d%!(" : "%s %s%!(")) << msg;
  }
}

TEST_F(LogTest, ProductionEscapesStrings) {
  auto l = Make(Form::kProduction);
  l->Infow("q\"b\\s\tc\x01 d\xff\xc3\xa9 <&>", "k\n", std::string("v\x7f\xed\xa0\x80", 5));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(R"("msg":"q\"b\\s\tc\u0001 d\ufffd)"
                            "\xc3\xa9"
                            R"( <&>","k\n":"v\u007f\ufffd\ufffd\ufffd"})"),
            std::string::npos)
      << entries[0];
  // Development form: quotes and backslashes are written as they are, control characters escaped.
  auto dev = Make(Form::kDevelopment);
  dev->Info("tab\there \"q\" \\n");
  EXPECT_NE(entries.back().find("\ttab\\there \"q\" \\n\n"), std::string::npos) << entries.back();
}

// Runs of plain text are scanned in blocks: whatever must be escaped or checked is found at any offset,
// at the ends of a block and in the tail after the last whole block, in both forms.
TEST_F(LogTest, EscapesAtEveryOffset) {
  auto prod = Make(Form::kProduction, false);
  auto dev = Make(Form::kDevelopment, false);
  struct Special {
    std::string raw, json, dev;
  };
  const Special specials[] = {
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"\n", "\\n", "\\n"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\x7f", "\\u007f", "\\u007f"},
      {"\xc2\x9b", "\\u009b", "\\u009b"},
      {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},  // the first character past the C1 controls
      {" ", " ", " "},
      {"~", "~", "~"},
  };
  for (const Special& sp : specials) {
    for (size_t at = 0; at <= 40; ++at) {
      std::string head(at, 'a'), tail(40 - at, 'z');
      entries.clear();
      prod->Info(head + sp.raw + tail);
      dev->Info(head + sp.raw + tail);
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_NE(entries[0].find("\"msg\":\"" + head + sp.json + tail + "\"}"), std::string::npos)
          << "offset " << at << ": " << entries[0];
      EXPECT_NE(entries[1].find("\t" + head + sp.dev + tail + "\n"), std::string::npos)
          << "offset " << at << ": " << entries[1];
    }
  }
}

// Hostile text through every way of making an entry, in both forms, and through the diagnostic line
// writer: each comes out as one line (the "88888888" template's own final line feed aside), written with
// the same escapes everywhere, and a valid multi-byte character as it is.
TEST_F(LogTest, HostileTextStaysOnOneLineEverywhere) {
  struct Case {
    std::string name, raw;
    std::string dev;   // as the development form and the diagnostic lines write it
    std::string json;  // inside a JSON string
  };
  const std::vector<Case> cases = {
      {"line feed", "n1\nFORGED", "n1\\nFORGED", "n1\\nFORGED"},
      // Ends the "node:%s" message: only the template's own final line feed may stay.
      {"final line feed", "n1\n", "n1\\n", "n1\\n"},
      {"carriage return", "n1\rFORGED", "n1\\rFORGED", "n1\\rFORGED"},
      {"escape sequence", "n1\x1b[2J\x1b[H", "n1\\u001b[2J\\u001b[H", "n1\\u001b[2J\\u001b[H"},
      {"NUL", std::string("n1\0x", 4), "n1\\u0000x", "n1\\u0000x"},
      {"DEL", "n1\x7f\x7f", "n1\\u007f\\u007f", "n1\\u007f\\u007f"},
      {"tab", "n1\tx", "n1\\tx", "n1\\tx"},
      {"C1 next line and CSI",
       "n1\xc2\x85"
       "x\xc2\x9b"
       "2J",
       "n1\\u0085x\\u009b2J", "n1\\u0085x\\u009b2J"},
      {"valid UTF-8", "\xe8\x8a\x82\xe7\x82\xb9-\xc3\xa9-\xf0\x9f\x98\x80",
       "\xe8\x8a\x82\xe7\x82\xb9-\xc3\xa9-\xf0\x9f\x98\x80",
       "\xe8\x8a\x82\xe7\x82\xb9-\xc3\xa9-\xf0\x9f\x98\x80"},
      {"invalid UTF-8", "n1\xff\xc3(\xed\xa0\x80", "n1\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd",
       "n1\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd"},
      {"sequence cut at the end", "n1\xe8\x8a", "n1\\ufffd\\ufffd", "n1\\ufffd\\ufffd"},
      {"quote and backslash", "n1\"\\n", "n1\"\\n", "n1\\\"\\\\n"},
  };
  auto dev = Make(Form::kDevelopment, false);
  auto prod = Make(Form::kProduction, false);
  const std::string path = ::testing::TempDir() + "/kiv_stdout_" + std::to_string(getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clear();
    const int line = __LINE__ + 1;
    dev->Info("id=", c.raw);
    dev->Infof("88888888 Connect node, id=%s, gid=%s\n", c.raw, "g1");
    dev->Infof("node:%s", c.raw);
    dev->Infow(c.raw, "msg", c.raw);
    dev->Errorf("err=%s", Error(c.raw));
    prod->Info("id=", c.raw);
    prod->Infof("88888888 Connect node, id=%s, gid=%s\n", c.raw, "g1");
    prod->Infow(c.raw, "msg", c.raw);
    {
      test::StdoutToFile redirect(path);
      PrintStdout("88888888 Connect node, id=" + c.raw + ", gid=g1\n");
    }
    std::ifstream in(path, std::ios::binary);
    entries.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    const std::string dev_head = "2024-03-05T07:08:09Z\tINFO\t";
    const std::vector<std::string> want = {
        dev_head + Caller(line) + "\tid=" + c.dev + "\n",
        dev_head + Caller(line + 1) + "\t88888888 Connect node, id=" + c.dev + ", gid=g1\n\n",
        dev_head + Caller(line + 2) + "\tnode:" + c.dev + "\n",
        dev_head + Caller(line + 3) + "\t" + c.dev + "\t{\"msg\": \"" + c.json + "\"}\n",
        "2024-03-05T07:08:09Z\tERROR\t" + Caller(line + 4) + "\terr=" + c.dev + "\n",
        "{\"level\":\"info\",\"ts\":\"2024-03-05T07:08:09Z\",\"caller\":\"" + Caller(line + 5) +
            "\",\"msg\":\"id=" + c.json + "\"}\n",
        "{\"level\":\"info\",\"ts\":\"2024-03-05T07:08:09Z\",\"caller\":\"" + Caller(line + 6) +
            "\",\"msg\":\"88888888 Connect node, id=" + c.json + ", gid=g1\\n\"}\n",
        "{\"level\":\"info\",\"ts\":\"2024-03-05T07:08:09Z\",\"caller\":\"" + Caller(line + 7) +
            "\",\"msg\":\"" + c.json + "\",\"msg\":\"" + c.json + "\"}\n",
        "88888888 Connect node, id=" + c.dev + ", gid=g1\n",
    };
    EXPECT_EQ(entries, want);
    for (std::string e : entries) {
      e.erase(e.find_last_not_of('\n') + 1);
      EXPECT_EQ(e.find_first_of(std::string("\n\r\x1b\x7f\0", 5)), std::string::npos) << e;
      EXPECT_EQ(e.find("\xc2\x85"), std::string::npos) << e;
      EXPECT_EQ(e.find("\xc2\x9b"), std::string::npos) << e;
    }
    // The production entries are JSON that gives the text back, malformed bytes replaced.
    for (size_t i = 5; i < 8; ++i) EXPECT_NO_THROW(boost::json::parse(entries[i])) << entries[i];
  }
  std::remove(path.c_str());
}

// A stack trace keeps one frame per line in the development form: frames are our own text, and every
// line of it is a frame, never a value's.
TEST_F(LogTest, HostileTextBeforeAStackTraceStaysOnItsLine) {
  auto dev = Make(Form::kDevelopment);
  dev->Errorw("read client error\nFORGED", "error", Error("EOF\nFORGED"));
  ASSERT_EQ(entries.size(), 1u);
  std::string first = entries[0].substr(0, entries[0].find('\n'));
  EXPECT_TRUE(first.ends_with("\tread client error\\nFORGED\t{\"error\": \"EOF\\nFORGED\"}")) << first;
  for (size_t at = entries[0].find('\n'); at + 1 < entries[0].size(); at = entries[0].find('\n', at + 1)) {
    std::string_view frame(entries[0].data() + at + 1, entries[0].find('\n', at + 1) - at - 1);
    EXPECT_TRUE(frame.ends_with(")") && !frame.starts_with("FORGED")) << frame;
    EXPECT_LT(frame.size(), 160u) << "a frame names its function without template arguments";
  }
}

// Frames name functions the way a reader scans for them; the offset beside names the exact frame.
TEST(ShortFunctionNameTest, DropsTemplateArgumentsParametersAndReturnType) {
  struct Case {
    std::string demangled, want;
  };
  const Case cases[] = {
      {"void boost::asio::detail::executor_function::complete<boost::asio::detail::binder0<kiv::X<int> >, "
       "std::allocator<void> >(boost::asio::detail::executor_function::impl_base*, bool)",
       "boost::asio::detail::executor_function::complete"},
      {"kiv::server::(anonymous namespace)::Reader::Pump()",
       "kiv::server::(anonymous namespace)::Reader::Pump"},
      {"boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>::operator()()",
       "boost::asio::detail::awaitable_handler::operator()"},
      {"kiv::Foo(int)::{lambda(int)#1}::operator()(int) const", "kiv::Foo::{lambda#1}::operator()"},
      {"std::ostream& std::operator<< <std::char_traits<char> >(std::ostream&, char const*)",
       "std::operator<<"},
      {"bool kiv::operator<(kiv::A const&, kiv::A const&)", "kiv::operator<"},
      {"kiv::A::operator bool() const &&", "kiv::A::operator bool"},
      {"operator new(unsigned long)", "operator new"},
      {"kiv::server::HandleText(std::string, long) [clone .actor]", "kiv::server::HandleText [clone .actor]"},
      {"std::vector<int, std::allocator<int> >::push_back(int&&)", "std::vector::push_back"},
      {"main", "main"},
      {"unbalanced)(", "unbalanced)("},
      {"open(<", "open(<"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFunctionName(c.demangled), c.want) << c.demangled;
}

// What a node sent is logged as its first KiB, cut where a character starts, and its full length.
TEST_F(LogTest, BodiesAreCutAtOneKibOnACharacterBoundary) {
  struct Case {
    std::string name, body;
    size_t kept;  // bytes of body the field keeps when it is cut
  };
  const std::string e_acute = "\xc3\xa9", smile = "\xf0\x9f\x98\x80";
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"at the limit", std::string(1024, 'a'), 1024},
      {"one byte over", std::string(1025, 'a'), 1024},
      {"64 KiB", std::string(65536, 'a'), 1024},
      {"two-byte character across the limit", std::string(1023, 'a') + e_acute + "zz", 1023},
      {"four-byte character across the limit", std::string(1022, 'a') + smile + "zz", 1022},
      {"four-byte character ending at the limit", std::string(1020, 'a') + smile + "zz", 1024},
      {"binary", std::string(2000, '\x80'), 1021},
  };
  for (const Case& c : cases) {
    std::string want = c.body.size() <= kBodyLimit
                           ? c.body
                           : c.body.substr(0, c.kept) + "...(" + std::to_string(c.body.size()) + " bytes)";
    EXPECT_EQ(CutBody(c.body), want) << c.name;
  }

  auto dev = Make(Form::kDevelopment);
  auto prod = Make(Form::kProduction);
  std::string body = "{\"key\":\"report\",\"value\":{\"Id\":\"" + std::string(65536, 'x') + "\"}}";
  dev->Infow("read msg", "msg", Body{body});
  prod->Infow("read msg", "msg", Body{body});
  ASSERT_EQ(entries.size(), 2u);
  for (const std::string& e : entries) {
    EXPECT_LT(e.size(), 1024u + 200) << e.substr(0, 200);
    EXPECT_NE(e.find("xxx...(" + std::to_string(body.size()) + " bytes)\"}\n"), std::string::npos)
        << e.substr(e.size() - 100);
  }
}

// Production keeps, per level and message and one-second window, the first 100 entries and then every
// 100th.
TEST_F(LogTest, ProductionSamplesRepeatedMessages) {
  auto l = Make(Form::kProduction, false);
  auto written_i = [&] {
    std::vector<int64_t> out;
    for (const auto& e : entries) {
      auto obj = boost::json::parse(e).as_object();
      out.push_back(obj.at("i").as_int64());
    }
    return out;
  };
  for (int i = 1; i <= 150; ++i) l->Infow("same", "i", i);
  EXPECT_EQ(entries.size(), 100u);
  EXPECT_EQ(written_i().back(), 100);

  // Another message and another level have counters of their own.
  l->Infow("other", "i", 0);
  l->Errorw("same", "i", 0);
  EXPECT_EQ(entries.size(), 102u);
  entries.clear();

  for (int i = 151; i <= 300; ++i) l->Infow("same", "i", i);
  EXPECT_EQ(written_i(), (std::vector<int64_t>{200, 300}));
  entries.clear();

  // Within the same window still.
  Clock::Advance(std::chrono::milliseconds(999));
  l->Infow("same", "i", 301);
  EXPECT_TRUE(entries.empty());

  // The next window starts over.
  Clock::Advance(std::chrono::milliseconds(1));
  for (int i = 1; i <= 101; ++i) l->Infow("same", "i", i);
  EXPECT_EQ(entries.size(), 100u);
}

// A lazy field value is made for the entries that are written and for no other.
TEST_F(LogTest, LazyFieldsAreMadeOnlyForWrittenEntries) {
  auto l = Make(Form::kProduction, false);
  int made = 0;
  for (int i = 1; i <= 150; ++i) {
    l->Infow("same", "ids", Lazy{[&] {
               ++made;
               return std::vector<int>{i};
             }});
  }
  EXPECT_EQ(made, 100);
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_NE(entries.back().find(R"("ids":[100])"), std::string::npos) << entries.back();
  // Below the lowest level written: nothing is made.
  l->Debugw("debug", "ids", Lazy{[&] { return ++made; }});
  EXPECT_EQ(made, 100);
}

TEST_F(LogTest, DevelopmentDoesNotSample) {
  auto l = Make(Form::kDevelopment, false);
  for (int i = 0; i < 250; ++i) l->Info("same");
  EXPECT_EQ(entries.size(), 250u);
}

TEST(NewLoggerTest, FormFollowsMode) {
  struct Case {
    const char* mode;
    bool valid;
    Form form;
  };
  for (const Case& c : {Case{nullptr, true, Form::kDevelopment}, Case{"", true, Form::kDevelopment},
                        Case{"dev", true, Form::kDevelopment}, Case{"test", true, Form::kDevelopment},
                        Case{"prod", true, Form::kProduction}, Case{"Prod", false, Form::kDevelopment},
                        Case{"staging", false, Form::kDevelopment}}) {
    ScopedEnv mode("MODE", c.mode);
    auto l = NewLogger();
    std::string read;
    EXPECT_EQ(ValidMode(&read), c.valid) << (c.mode ? c.mode : "(unset)");
    EXPECT_EQ(read, c.mode && *c.mode ? c.mode : "dev");
    ASSERT_EQ(l != nullptr, c.valid);
    if (l) {
      EXPECT_EQ(l->form(), c.form);
    }
  }
}

// Entries from several threads reach standard output whole, one per line.
TEST(LogOutputTest, ConcurrentEntriesNeverInterleave) {
  std::string path = ::testing::TempDir() + "/kiv_log_out_" + std::to_string(getpid());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  {
    Logger l(Form::kProduction, Options{});
    test::StdoutToFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&l, t] {
        // Distinct messages so sampling keeps every entry.
        for (int i = 0; i < kPerThread; ++i) {
          l.Infow(fmt::format("entry {} {}", t, i), "pad", std::string(300, char('a' + t)));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    auto obj = boost::json::parse(line).as_object();
    auto msg = std::string(obj.at("msg").as_string());
    int t = msg[6] - '0';
    EXPECT_EQ(obj.at("pad").as_string(), std::string(300, char('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
  std::remove(path.c_str());
}

// A destination that refuses every write: each entry is counted as dropped, and the failure reaches the
// logger's error output once a second, not once per entry.
TEST(LogOutputTest, FailedWritesAreCountedAndReportedOncePerSecond) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  test::FrozenSteadyClock frozen;
  std::vector<std::string> errors;  // written by the queue's writer; read after a Flush
  {
    OutputQueue queue(full);
    Options o;
    o.error_sink = [&](std::string_view e) { errors.emplace_back(e); };
    o.output = &queue;
    Logger l(Form::kDevelopment, std::move(o));
    for (const char* msg : {"lost", "lost too", "lost as well"}) {
      l.Info(msg);
      ASSERT_TRUE(queue.Flush());  // one failed write each
    }
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(queue.written(), 0u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("write error: No space left on device\n"), std::string::npos) << errors[0];

    // A second later the next failure is reported again. (The drop notice that second brings may fail
    // the same way, and count.)
    SteadyClock::Advance(std::chrono::seconds(1));
    l.Info("lost a second later");
    ASSERT_TRUE(queue.Flush());
    EXPECT_GE(queue.dropped(), 4u);
    EXPECT_EQ(queue.written(), 0u);
    EXPECT_EQ(errors.size(), 2u);
  }
  close(full);
}

}  // namespace
}  // namespace kiv::log
