// Fuzz target: the WebSocket frame decoder, fed a client's byte stream as the reader task feeds it (the
// unfinished frame kept and offered again with the next bytes). The stream is decoded once whole and once
// in pieces; how the bytes arrive must not change a single step.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ws/frame.h"
#include "fuzz_util.h"

namespace {

using kiv::ws::MessageDecoder;
using kiv::ws::Opcode;
using Step = MessageDecoder::Step;

constexpr size_t kMaxMessage = 64 * 1024;  // the gateway's limit

struct Outcome {
  Step::Kind kind;
  Opcode opcode;
  std::string data;
  std::string error;

  bool operator==(const Outcome&) const = default;
};

// A frame this server writes: final, unmasked, header as short as the length allows, payload complete.
void CheckServerFrame(std::string_view f, uint8_t opcode) {
  FUZZ_CHECK(f.size() >= 2);
  FUZZ_CHECK(uint8_t(f[0]) == (0x80 | opcode));
  size_t len = uint8_t(f[1]);
  FUZZ_CHECK(len <= kiv::ws::kMaxControlPayload);  // only control frames come out of the decoder
  FUZZ_CHECK(f.size() == 2 + len);
}

void CheckStep(const Step& s) {
  switch (s.kind) {
    case Step::kMessage:
      FUZZ_CHECK(s.opcode == Opcode::kText || s.opcode == Opcode::kBinary);
      FUZZ_CHECK(s.data.size() <= kMaxMessage);
      if (s.opcode == Opcode::kText) FUZZ_CHECK(kiv::ws::ValidUtf8(s.data));
      break;
    case Step::kReply:
      CheckServerFrame(s.data, uint8_t(Opcode::kPong));
      break;
    case Step::kFail:
      FUZZ_CHECK(!s.error.empty());
      if (!s.data.empty()) CheckServerFrame(s.data, uint8_t(Opcode::kClose));
      break;
    case Step::kNeedMore:
      break;
  }
}

// Every step the stream gives, fed piece by piece; the last one is a failure or the end of the input.
std::vector<Outcome> Decode(const std::vector<std::string_view>& pieces) {
  std::vector<Outcome> out;
  MessageDecoder decoder(kMaxMessage);
  std::string held;
  for (std::string_view piece : pieces) {
    held.append(piece);
    size_t off = 0;
    for (;;) {
      std::string_view rest = std::string_view(held).substr(off);
      Step s = decoder.Next(rest);
      FUZZ_CHECK(s.consumed <= rest.size());
      CheckStep(s);
      off += s.consumed;
      if (s.kind == Step::kNeedMore) {
        // What is left can only be one unfinished frame: never a whole header plus payload.
        FUZZ_CHECK(held.size() - off < kiv::ws::kMaxHeaderSize + kMaxMessage);
        break;
      }
      out.push_back(Outcome{s.kind, s.opcode, std::move(s.data), std::move(s.error)});
      if (s.kind == Step::kFail) return out;
    }
    held.erase(0, off);
  }
  out.push_back(Outcome{Step::kNeedMore, Opcode::kText, std::move(held), {}});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Outcome> whole = Decode({in});
  std::vector<Outcome> cut = Decode(kiv::fuzz::Pieces(in, 64));
  FUZZ_CHECK(whole == cut);
  return 0;
}
