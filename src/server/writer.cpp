#include "server/writer.h"

#include <string>

#include "common/base/strconv.h"
#include "model/conn.h"
#include "util/net.h"

namespace kiv::server {
namespace {

// Base-10 signed 64-bit, as an address names a connection; the error text is the one every instance logs.
Result<int64_t> ParseFd(std::string_view s) {
  Result<int64_t> r;
  if (IntError e = ParseInt(s, 10, &r.value); e != IntError::kNone) {
    r.err = Error("strconv.ParseInt: parsing " + Quote(s) + ": " +
                  (e == IntError::kRange ? "value out of range" : "invalid syntax"));
  }
  return r;
}

}  // namespace

Error WriteMsg(int64_t fd, std::string_view msg) {
  model::ConnPtr conn = model::ConnPool->Get(fd);
  if (!conn) return Error();
  return conn->WriteText(msg);
}

Error handleWrite(std::string_view fd, std::string_view msg) {
  size_t colon = fd.find(':');
  if (colon == std::string_view::npos || fd.find(':', colon + 1) != std::string_view::npos) {
    return Error("address error");
  }
  if (fd.substr(0, colon) != util::GetNodeIp()) return Error();
  auto n = ParseFd(fd.substr(colon + 1));
  if (!n.Ok()) return n.err;
  return WriteMsg(n.value, msg);
}

}  // namespace kiv::server
