// RESP without sockets: the command bytes against hiredis's own formatter, and the reply reader fed
// replies whole, byte by byte and broken.
#include "common/db/resp.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

namespace kiv::db {
namespace {

std::string HiredisFormat(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* out = nullptr;
  int n = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv.data(), lens.data());
  std::string s(out, static_cast<size_t>(n));
  redisFreeCommand(out);
  return s;
}

TEST(AppendCommand, WritesTheSameBytesAsHiredis) {
  const std::vector<std::vector<std::string>> cases = {
      {"PING"},
      {"SET", "info:10.0.0.1:7", "{\"Id\":\"n1\"}", "EX", "60"},
      {"SET", "", ""},                            // empty arguments
      {"SET", "k", std::string("a\r\nb\0c", 6)},  // CR LF and NUL inside a value
      {"MGET", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
      {"SET", "big", std::string(100000, 'x')},
  };
  for (const auto& args : cases) {
    std::string out = "prefix";
    AppendCommand(out, args);
    EXPECT_EQ(out, "prefix" + HiredisFormat(args)) << args[0];
  }
}

// Reads every reply from the bytes, fed in pieces of the given size.
std::vector<Result<Reply>> ReadAll(const std::string& bytes, size_t piece) {
  ReplyReader reader;
  std::vector<Result<Reply>> out;
  for (size_t off = 0; off < bytes.size(); off += piece) {
    reader.Feed(bytes.data() + off, std::min(piece, bytes.size() - off));
    Reply r;
    ReplyReader::Status st;
    while ((st = reader.Next(&r)) == ReplyReader::Status::kReply) out.push_back(ToResult(std::move(r)));
    EXPECT_NE(st, ReplyReader::Status::kProtocolError) << reader.error();
  }
  return out;
}

TEST(ReplyReader, ReadsEveryKindWholeOrByteByByte) {
  const std::string bytes =
      "+OK\r\n"
      "$-1\r\n"
      ":-42\r\n"
      "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"
      "$5\r\nhe\r\no\r\n"
      "*3\r\n$1\r\na\r\n$-1\r\n*2\r\n:1\r\n-ERR inner\r\n"
      "*0\r\n"
      "*-1\r\n";
  for (size_t piece : {bytes.size(), size_t(1), size_t(3)}) {
    auto rs = ReadAll(bytes, piece);
    ASSERT_EQ(rs.size(), 8u) << "piece " << piece;
    EXPECT_EQ(rs[0].value.type, Reply::Type::kStatus);
    EXPECT_EQ(rs[0].value.str, "OK");
    EXPECT_TRUE(rs[1].Ok());
    EXPECT_TRUE(rs[1].value.IsNil());
    EXPECT_EQ(rs[2].value.type, Reply::Type::kInteger);
    EXPECT_EQ(rs[2].value.integer, -42);
    EXPECT_FALSE(rs[3].Ok());
    EXPECT_EQ(rs[3].err.Text(), "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(rs[4].value.type, Reply::Type::kString);
    EXPECT_EQ(rs[4].value.str, "he\r\no");
    const Reply& arr = rs[5].value;
    ASSERT_EQ(arr.type, Reply::Type::kArray);
    ASSERT_EQ(arr.elements.size(), 3u);
    EXPECT_EQ(arr.elements[0].str, "a");
    EXPECT_TRUE(arr.elements[1].IsNil());
    ASSERT_EQ(arr.elements[2].elements.size(), 2u);
    EXPECT_EQ(arr.elements[2].elements[0].integer, 1);
    EXPECT_EQ(arr.elements[2].elements[1].type, Reply::Type::kError);
    EXPECT_EQ(arr.elements[2].elements[1].str, "ERR inner");
    EXPECT_EQ(rs[6].value.type, Reply::Type::kArray);
    EXPECT_TRUE(rs[6].value.elements.empty());
    EXPECT_TRUE(rs[7].value.IsNil());
  }
}

// An array header's count is only the peer's claim: nothing is set aside for it before the elements come,
// so a header announcing INT_MAX elements costs nothing (it used to ask for 150 GB at once) and the stream
// reads on as far as its elements go.
TEST(ReplyReader, HugeArrayCountTakesNoMemoryBeforeItsElements) {
  ReplyReader reader;
  const std::string bytes = "*2147483647\r\n:1\r\n*2147483647\r\n$2\r\nab\r\n";
  reader.Feed(bytes.data(), bytes.size());
  Reply r;
  EXPECT_EQ(reader.Next(&r), ReplyReader::Status::kNeedMore);
  reader.Reset();
  reader.Feed(":7\r\n", 4);
  ASSERT_EQ(reader.Next(&r), ReplyReader::Status::kReply);
  EXPECT_EQ(r.integer, 7);
}

// Elements past what an array set aside up front are added as they arrive, while nested arrays among them
// are still being filled.
TEST(ReplyReader, LongArrayWithNestedArraysKeepsEveryElementInOrder) {
  constexpr int kCount = 3000;
  std::string bytes = "*" + std::to_string(kCount) + "\r\n";
  for (int i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    bytes += i % 3 == 0 ? "*2\r\n$" + std::to_string(n.size()) + "\r\n" + n + "\r\n:" + n + "\r\n"
                        : ":" + n + "\r\n";
  }
  for (size_t piece : {bytes.size(), size_t(7)}) {
    auto rs = ReadAll(bytes, piece);
    ASSERT_EQ(rs.size(), 1u) << "piece " << piece;
    const Reply& arr = rs[0].value;
    ASSERT_EQ(arr.elements.size(), size_t(kCount)) << "piece " << piece;
    for (int i = 0; i < kCount; ++i) {
      const Reply& e = arr.elements[size_t(i)];
      if (i % 3 == 0) {
        ASSERT_EQ(e.elements.size(), 2u) << i;
        EXPECT_EQ(e.elements[0].str, std::to_string(i));
        EXPECT_EQ(e.elements[1].integer, i);
      } else {
        EXPECT_EQ(e.integer, i);
      }
    }
  }
}

TEST(ReplyReader, ReportsABrokenStream) {
  ReplyReader reader;
  const std::string bytes = "+OK\r\n!garbage\r\n";
  reader.Feed(bytes.data(), bytes.size());
  Reply r;
  EXPECT_EQ(reader.Next(&r), ReplyReader::Status::kReply);
  EXPECT_EQ(reader.Next(&r), ReplyReader::Status::kProtocolError);
  EXPECT_FALSE(reader.error().empty());
  reader.Reset();
  reader.Feed(":7\r\n", 4);
  ASSERT_EQ(reader.Next(&r), ReplyReader::Status::kReply);
  EXPECT_EQ(r.integer, 7);
}

}  // namespace
}  // namespace kiv::db
