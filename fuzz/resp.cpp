// Fuzz target: the RESP reply reader, fed a Redis connection's byte stream as a connection feeds it (at
// most kFeedChunk bytes at a time, drained between feeds). Cut in two different ways, and read a second
// time after Reset, the stream gives the same replies and the same end; every reply, written back as RESP,
// reads as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/resp.h"
#include "fuzz_util.h"

namespace {

using kiv::db::Reply;
using kiv::db::ReplyReader;

void Write(const Reply& r, std::string& out) {
  switch (r.type) {
    case Reply::Type::kNil:
      out += "$-1\r\n";
      return;
    case Reply::Type::kStatus:
      out += "+" + r.str + "\r\n";
      return;
    case Reply::Type::kError:
      out += "-" + r.str + "\r\n";
      return;
    case Reply::Type::kInteger:
      out += ":" + std::to_string(r.integer) + "\r\n";
      return;
    case Reply::Type::kString:
      out += "$" + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n";
      return;
    case Reply::Type::kArray:
      out += "*" + std::to_string(r.elements.size()) + "\r\n";
      for (const Reply& e : r.elements) Write(e, out);
      return;
  }
  FUZZ_CHECK(!"unknown reply type");
}

// The replies as written back, then "!" and the error text when the stream broke off.
std::vector<std::string> Read(ReplyReader& reader, const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    FUZZ_CHECK(piece.size() <= ReplyReader::kFeedChunk);
    reader.Feed(piece.data(), piece.size());
    for (;;) {
      Reply r;
      ReplyReader::Status st = reader.Next(&r);
      if (st == ReplyReader::Status::kNeedMore) break;
      if (st == ReplyReader::Status::kProtocolError) {
        FUZZ_CHECK(!reader.error().empty());
        out.push_back("!" + reader.error());
        return out;
      }
      out.emplace_back();
      Write(r, out.back());
    }
  }
  return out;
}

std::vector<std::string_view> Chunks(std::string_view in) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < in.size(); at += ReplyReader::kFeedChunk) {
    out.push_back(in.substr(at, ReplyReader::kFeedChunk));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReplyReader reader;
  std::vector<std::string> chunked = Read(reader, Chunks(in));
  reader.Reset();
  std::vector<std::string> cut = Read(reader, kiv::fuzz::Pieces(in, 1024));
  FUZZ_CHECK(chunked == cut);

  for (const std::string& reply : chunked) {
    if (reply[0] == '!') break;
    ReplyReader again;
    std::vector<std::string> back = Read(again, Chunks(reply));
    FUZZ_CHECK(back.size() == 1 && back[0] == reply);
  }
  return 0;
}
