// Fuzz target: the upgrade request reader and the handshake checks, fed a connection's first bytes as
// the handshake task feeds them. The bytes are read once whole and once in pieces, and with the gateway's
// head limit and a small one; neither how they arrive nor the limit may change what a request that fits
// is read as, and every answer must be a complete HTTP response.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ws/handshake.h"
#include "fuzz_util.h"

namespace {

using kiv::ws::RequestReader;

constexpr size_t kHeadLimit = 8192;  // the gateway's
constexpr size_t kSmallLimit = 256;

struct Reading {
  RequestReader::State state = RequestReader::State::kNeedMore;
  kiv::ws::HandshakeRequest request;
  std::string rest;  // for kDone: every byte after the head, fed or not
  // For kNeedMore: the state once a blank line ends the head.
  RequestReader::State ended = RequestReader::State::kNeedMore;

  bool SameRequest(const Reading& o) const {
    const auto& a = request;
    const auto& b = o.request;
    return a.method == b.method && a.version == b.version && a.host == b.host && a.upgrade == b.upgrade &&
           a.connection == b.connection && a.key == b.key && a.ws_version == b.ws_version && rest == o.rest;
  }
};

// Status line, headers, and exactly Content-Length bytes of body.
void CheckResponse(std::string_view r, int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  FUZZ_CHECK(r.substr(0, line.size()) == line);
  size_t end = r.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos);
  std::string_view head = r.substr(0, end + 2), body = r.substr(end + 4);
  size_t cl = head.find("\r\nContent-Length: ");
  if (cl == std::string_view::npos) {
    FUZZ_CHECK(body.empty());
    return;
  }
  std::string_view value = head.substr(cl + 18);
  FUZZ_CHECK(value.substr(0, value.find("\r\n")) == std::to_string(body.size()));
}

Reading Read(std::string_view in, const std::vector<std::string_view>& pieces, size_t limit) {
  Reading out;
  RequestReader reader(limit);
  size_t fed = 0;
  for (std::string_view piece : pieces) {
    out.state = reader.Feed(piece);
    fed += piece.size();
    if (out.state == RequestReader::State::kNeedMore) continue;
    if (out.state == RequestReader::State::kDone) {
      std::string_view rest = reader.Rest();
      FUZZ_CHECK(rest.size() <= fed);
      FUZZ_CHECK(in.substr(fed - rest.size(), rest.size()) == rest);
      out.request = reader.Request();
      out.rest = std::string(rest) + std::string(in.substr(fed));
    }
    return out;
  }
  out.ended = reader.Feed("\r\n\r\n");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Reading whole = Read(in, {in}, kHeadLimit);
  Reading cut = Read(in, kiv::fuzz::Pieces(in, 512), kHeadLimit);
  Reading small = Read(in, kiv::fuzz::Pieces(in, 64), kSmallLimit);

  // Beast judges the request line as soon as it sees it only in the first bytes it is given; after a
  // partial head it waits for the head's end. So a cut stream may still be waiting where the whole one
  // was refused, but is refused once its head ends; every other outcome must match.
  if (whole.state == RequestReader::State::kBad && cut.state == RequestReader::State::kNeedMore) {
    FUZZ_CHECK(cut.ended == RequestReader::State::kBad || cut.ended == RequestReader::State::kTooLarge);
  } else {
    FUZZ_CHECK(whole.state == cut.state);
  }
  if (whole.state == RequestReader::State::kDone) FUZZ_CHECK(whole.SameRequest(cut));
  // A head that fits the small limit fits the large one and reads the same under it.
  if (small.state == RequestReader::State::kDone) {
    FUZZ_CHECK(whole.state == RequestReader::State::kDone);
    FUZZ_CHECK(whole.SameRequest(small));
  }

  if (whole.state == RequestReader::State::kDone) {
    kiv::ws::HandshakeResult r = kiv::ws::CheckHandshake(whole.request);
    FUZZ_CHECK(r.Accepted() == r.failure.empty());
    CheckResponse(r.response, r.status);
    if (r.Accepted())
      FUZZ_CHECK(r.response.find(kiv::ws::AcceptKey(*whole.request.key)) != std::string::npos);
  }
  return 0;
}
