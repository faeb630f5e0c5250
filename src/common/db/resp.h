// RESP without I/O: commands appended to an output buffer as arrays of bulk strings, and a reply reader
// fed raw bytes that hands out complete replies. hiredis's redisReader does the parsing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/db/redis.h"

struct redisReader;

namespace kiv::db {

// Appends args as one RESP command (an array of bulk strings) to out: the same bytes as
// redisFormatCommandArgv, written in place so a batch of commands costs no allocation per command.
void AppendCommand(std::string& out, const std::vector<std::string>& args);

// A top-level reply as the callers see it: an error reply becomes Result::err with the server's text.
Result<Reply> ToResult(Reply&& reply);

class ReplyReader {
 public:
  enum class Status { kReply, kNeedMore, kProtocolError };

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Queues bytes read from the socket. Feed at most a few KiB at a time and drain with Next between
  // feeds: the parser compacts its buffer every KiB consumed, moving whatever is still queued.
  void Feed(const char* data, size_t len);
  // The next complete reply into *out; kNeedMore until one is complete. After kProtocolError the stream
  // cannot be trusted any more; error() tells why.
  Status Next(Reply* out);
  std::string error() const;
  // Forgets everything fed so far (a new connection starts a new stream).
  void Reset();

  // Largest feed that Feed is meant for, see above.
  static constexpr size_t kFeedChunk = 4096;

 private:
  redisReader* reader_ = nullptr;
  Reply root_;  // the reply being built
};

}  // namespace kiv::db
