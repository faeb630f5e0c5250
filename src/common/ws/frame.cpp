/*
 * Builds server frames and takes apart masked client ones. MessageDecoder::Next walks its input
 * frame by frame: it judges the header, waits for the whole payload, then answers a control frame
 * or adds the unmasked payload to the message being assembled. Only message_ and message_op_ carry
 * over between calls, so the caller has to drop Step::consumed bytes before calling again, or the
 * same fragments would be joined twice.
 */
#include "common/ws/frame.h"

#include <cstring>
#include <string>

namespace kiv::ws {
namespace {

bool IsControl(uint8_t op) { return (op & 0x8) != 0; }

bool KnownOpcode(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// XORs data with the 4-byte key; the frame's payload starts at key position 0.
void Unmask(char* data, size_t n, const uint8_t key[4]) {
  // Doubling the key works because 8 is a multiple of 4: each wide step starts at key position 0
  // again. Loading key and data alike through memcpy makes byte order irrelevant and permits
  // unaligned data. With n = 11, one wide step covers bytes 0 to 7 and the tail uses key[0] to
  // key[2].
  uint64_t wide;
  uint8_t pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&wide, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= wide;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = char(uint8_t(data[i]) ^ key[i % 4]);
}

}  // namespace

size_t EncodeFrameHeader(Opcode op, uint64_t n, uint8_t* out) {
  out[0] = uint8_t(0x80 | uint8_t(op));
  if (n <= 125) {
    out[1] = uint8_t(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    // Lengths go out high byte first: n = 300 gives 126, 0x01, 0x2C.
    out[1] = 126;
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(n >> (8 * (7 - i)));
  return 10;
}

std::string EncodeFrame(Opcode op, std::string_view payload) {
  uint8_t head[kMaxHeaderSize];
  size_t h = EncodeFrameHeader(op, payload.size(), head);
  std::string frame;
  frame.reserve(h + payload.size());
  frame.append(reinterpret_cast<const char*>(head), h);
  frame.append(payload);
  return frame;
}

std::string EncodeCloseFrame(uint16_t code, std::string_view reason) {
  // The 2 code bytes count towards the 125, which leaves 123 for the reason.
  if (reason.size() > kMaxControlPayload - 2) reason = reason.substr(0, kMaxControlPayload - 2);
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(char(code >> 8));
  payload.push_back(char(code & 0xFF));
  payload.append(reason);
  return EncodeFrame(Opcode::kClose, payload);
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (p < end) {
    // ASCII runs are the common case: take them 8 bytes at a time.
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0)
        lo = 0xA0;  // overlong
      else if (c == 0xED)
        hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0)
        lo = 0x90;  // overlong
      else if (c == 0xF4)
        hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // need counts only the bytes after the first: E2 82 at the end of the text has need 2 and 2
    // bytes left, so it fails as cut short.
    if (size_t(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

bool AcceptedCloseCode(uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || code >= 3000;
}

MessageDecoder::Step MessageDecoder::Fail(std::string error, std::string close_frame) {
  Step s;
  s.kind = Step::kFail;
  s.error = std::move(error);
  s.data = std::move(close_frame);
  return s;
}

MessageDecoder::Step MessageDecoder::Next(std::string_view in) {
  size_t used = 0;
  for (;;) {
    std::string_view rest = in.substr(used);
    if (rest.size() < 2) break;
    auto b0 = uint8_t(rest[0]), b1 = uint8_t(rest[1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t op = b0 & 0x0F;
    const uint8_t len7 = b1 & 0x7F;

    // Rules that the first two bytes settle are judged before anything else arrives.
    if ((b0 & 0x70) != 0) return Fail("ws: reserved bits set in frame header");
    if (!KnownOpcode(op)) return Fail("ws: unknown opcode " + std::to_string(op));
    // Control frames pass whatever message_op_ says, since they may come between the fragments of
    // a message.
    if (IsControl(op)) {
      if (!fin) return Fail("ws: fragmented control frame");
      if (len7 > kMaxControlPayload) return Fail("ws: control frame payload over 125 bytes");
    } else if (op == uint8_t(Opcode::kContinuation)) {
      if (message_op_ == Opcode::kContinuation)
        return Fail("ws: continuation frame outside a fragmented message");
    } else if (message_op_ != Opcode::kContinuation) {
      return Fail("ws: new message inside a fragmented message");
    }
    if ((b1 & 0x80) == 0) return Fail("ws: client frame not masked");

    size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    size_t header = 2 + ext + 4;
    if (rest.size() < header) break;
    uint64_t length = len7;
    if (ext != 0) {
      length = 0;
      for (size_t i = 0; i < ext; ++i) length = (length << 8) | uint8_t(rest[2 + i]);
    }
    // The first comparison also protects the sum in the second: a 64-bit length near its maximum
    // would wrap it. With a limit of 1000, 600 bytes held and a 500-byte fragment announced, the
    // second one fails the message before that payload is read.
    if (!IsControl(op) && (length > max_message_ || message_.size() + length > max_message_)) {
      std::string error = "ws: message over " + std::to_string(max_message_) + " bytes";
      return Fail(error, EncodeCloseFrame(1009, error));
    }
    // Subtracting cannot underflow, as the header is known to be present, whereas header + length
    // could overflow. Past this line length also fits size_t.
    if (rest.size() - header < length) break;

    uint8_t key[4];
    std::memcpy(key, rest.data() + 2 + ext, 4);
    std::string_view masked = rest.substr(header, size_t(length));
    const size_t frame_size = header + size_t(length);

    if (IsControl(op)) {
      std::string payload(masked);
      Unmask(payload.data(), payload.size(), key);
      used += frame_size;
      if (op == uint8_t(Opcode::kPong)) continue;
      Step s;
      s.consumed = used;
      if (op == uint8_t(Opcode::kPing)) {
        s.kind = Step::kReply;
        s.data = EncodeFrame(Opcode::kPong, payload);
        return s;
      }
      // Close: answer with the peer's own code, or with 1002 when the code or reason is not acceptable.
      if (payload.empty()) {
        // 1005 stands only in the error text; the close frame sent back is empty like the peer's.
        Step f = Fail("ws closed: 1005 ", EncodeFrame(Opcode::kClose, {}));
        f.consumed = used;
        return f;
      }
      // A one-byte payload cannot hold a code and becomes 0, which AcceptedCloseCode rejects, so
      // it is answered with 1002. Bytes 0x03 0xE8 give 1000.
      uint32_t code = payload.size() >= 2 ? (uint32_t(uint8_t(payload[0])) << 8) | uint8_t(payload[1]) : 0;
      std::string_view reason =
          payload.size() >= 2 ? std::string_view(payload).substr(2) : std::string_view();
      Step f;
      if (!AcceptedCloseCode(code)) {
        std::string error = "ws: invalid close code " + std::to_string(code);
        f = Fail(error, EncodeCloseFrame(1002, error));
      } else if (!ValidUtf8(reason)) {
        std::string error = "ws: invalid UTF-8 in close reason";
        f = Fail(error, EncodeCloseFrame(1002, error));
      } else {
        f = Fail("ws closed: " + std::to_string(code) + " " + std::string(reason),
                 EncodeCloseFrame(uint16_t(code), {}));
      }
      f.consumed = used;
      return f;
    }

    // Data frame: the first frame names the message's type, continuations add to it.
    size_t at = message_.size();
    message_.append(masked);
    Unmask(message_.data() + at, size_t(length), key);
    used += frame_size;
    if (op != uint8_t(Opcode::kContinuation)) message_op_ = Opcode(op);
    if (!fin) continue;

    Opcode type = message_op_;
    message_op_ = Opcode::kContinuation;
    // Checked on the joined message, because a character may be split between two fragments.
    if (type == Opcode::kText && !ValidUtf8(message_)) return Fail("ws: invalid UTF-8 in text message");
    Step s;
    s.kind = Step::kMessage;
    s.opcode = type;
    s.consumed = used;
    s.data = std::move(message_);
    // A moved-from string has unspecified content, and the size limit above relies on message_
    // being empty between messages.
    message_.clear();
    return s;
  }
  // kind stays kNeedMore, yet consumed may be above 0 when pongs or fragments were taken in before
  // the unfinished frame.
  Step s;
  s.consumed = used;
  return s;
}

}  // namespace kiv::ws
