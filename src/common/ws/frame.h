// RFC 6455 framing for the server side, without sockets: encoding of the (never masked) server frames
// and a decoder that turns client bytes into whole messages, control-frame answers and failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr size_t kMaxControlPayload = 125;
// Longest frame header: 2 bytes, 8 bytes of length, 4 bytes of mask.
inline constexpr size_t kMaxHeaderSize = 14;

// Writes the header of a final, unmasked frame with a payload of n bytes into out (at least 10 bytes);
// returns the header's size. Lengths up to 125 sit in byte 1, up to 65535 in 2 more bytes, else in 8.
size_t EncodeFrameHeader(Opcode op, uint64_t n, uint8_t* out);
// A whole final, unmasked frame.
std::string EncodeFrame(Opcode op, std::string_view payload);
// A close frame carrying code and reason; the reason is cut so that the payload stays within 125 bytes.
std::string EncodeCloseFrame(uint16_t code, std::string_view reason);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s);

// Status codes a peer may close with: 1000-1003, 1007-1011, and 3000 and above.
bool AcceptedCloseCode(uint32_t code);

// Decodes the frames a client sends, one step at a time. It reads only whole frames from the bytes it is
// given (the caller keeps an unfinished frame and offers it again with more bytes after it), but judges a
// frame by its header as soon as the header is there, so an oversized or broken frame fails before its
// payload arrives. Between messages it holds nothing; inside a fragmented message it holds the fragments.
class MessageDecoder {
 public:
  struct Step {
    enum Kind : uint8_t {
      kNeedMore,  // the rest of the bytes is an unfinished frame (frames before it may have been taken in)
      kMessage,   // a whole text or binary message in data
      kReply,     // a control frame to answer at once: data is the whole frame to write; go on decoding
      kFail,      // the read fails with error; data, when not empty, is a close frame to write first
    };
    Kind kind = kNeedMore;
    Opcode opcode = Opcode::kText;  // for kMessage: kText or kBinary
    size_t consumed = 0;            // bytes of the input used by this step
    std::string data;
    std::string error;
  };

  // max_message bounds a message's payload, fragments joined; a bigger one fails with close code 1009.
  explicit MessageDecoder(size_t max_message) : max_message_(max_message) {}

  // Decodes frames from the front of in until one of them gives a step: fragments and pongs are taken in
  // without one. After kFail the decoder must not be used again.
  Step Next(std::string_view in);
  // True between messages: no fragmented message is open.
  bool Idle() const { return message_op_ == Opcode::kContinuation; }

 private:
  Step Fail(std::string error, std::string close_frame = {});

  std::string message_;  // fragments so far of the message being assembled
  size_t max_message_;
  Opcode message_op_ = Opcode::kContinuation;  // kContinuation: no fragmented message open
};

}  // namespace kiv::ws
