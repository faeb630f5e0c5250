// Server frame encoding and the client-side decoding rules, byte for byte.
#include "common/ws/frame.h"

#include <gtest/gtest.h>

#include "fixtures/ws_frames.h"

#include <string>
#include <vector>

namespace kiv::ws {
namespace {

// Values are ints so that bytes above 0x7F can be listed without a narrowing error, and each is
// cut down to one char. Zero bytes survive, where a string built from a plain literal would stop
// at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

using test::ClientFrame;

// The first byte is the final bit 0x80 joined with the opcode, so Text("a") starts with 0x81 and
// Text("a", false) with 0x01, which opens a fragmented message that Cont frames carry on.
std::string Text(std::string_view p, bool fin = true) { return ClientFrame((fin ? 0x80 : 0) | 0x1, p); }
std::string Binary(std::string_view p, bool fin = true) { return ClientFrame((fin ? 0x80 : 0) | 0x2, p); }
std::string Cont(std::string_view p, bool fin = true) { return ClientFrame((fin ? 0x80 : 0) | 0x0, p); }
// The control frame builders always set the final bit, as control frames may not be fragmented.
// Tests that need one without it call ClientFrame directly, as with 0x09.
std::string Ping(std::string_view p) { return ClientFrame(0x89, p); }
std::string Pong(std::string_view p) { return ClientFrame(0x8A, p); }
std::string Close(std::string_view p) { return ClientFrame(0x88, p); }

// Everything a decoder produced from a byte stream, the way the reader uses it.
struct Trace {
  // One entry per complete message, with its fragments already joined.
  std::vector<std::pair<Opcode, std::string>> messages;
  std::vector<std::string> replies;  // frames to write, in order (a failure's close frame included)
  // Filled by any kFail step. That includes an orderly close from the client, which gives text
  // such as "ws closed: 1000 bye", so failed alone does not mean a protocol error.
  std::string error;
  bool failed = false;
  size_t left = 0;  // bytes of an unfinished frame at the end
};

// Offers the stream chunk bytes at a time, keeping unused bytes the way the reader does.
Trace Decode(const std::string& stream, size_t chunk = 1 << 20, size_t max_message = 65536) {
  MessageDecoder d(max_message);
  Trace t;
  std::string held;
  for (size_t at = 0; at < stream.size() && !t.failed; at += chunk) {
    held += stream.substr(at, chunk);
    size_t off = 0;
    // One chunk may complete several frames or none, so Next is called until it asks for more. The
    // consumed count is added before the kind is looked at, because it applies to every outcome.
    for (;;) {
      auto s = d.Next(std::string_view(held).substr(off));
      off += s.consumed;
      if (s.kind == MessageDecoder::Step::kNeedMore) break;
      if (s.kind == MessageDecoder::Step::kMessage) t.messages.emplace_back(s.opcode, s.data);
      if (s.kind == MessageDecoder::Step::kReply) t.replies.push_back(s.data);
      if (s.kind == MessageDecoder::Step::kFail) {
        // Data on a failure is the close frame to send. It is empty when a framing rule was
        // broken, and then no reply is recorded.
        if (!s.data.empty()) t.replies.push_back(s.data);
        t.error = s.error;
        t.failed = true;
        break;
      }
    }
    // Dropped only after the inner loop, because off is an index into held and would point at the
    // wrong byte if the front were erased earlier.
    held.erase(0, off);
  }
  // After a failure this also counts bytes of the current chunk behind the failing frame.
  t.left = held.size();
  return t;
}

// Lengths up to 125 sit in the second byte itself, 126 announces two length bytes and 127 eight,
// high byte first. So 65535 is FF FF after 126, while 65536 moves to the eight-byte form as 0 0 0
// 0 0 1 0 0. Server frames are unmasked, which leaves the top bit of the second byte clear.
TEST(FrameEncodeTest, LengthForms) {
  struct Case {
    // Only the length is passed to the header encoder, so sizes beyond 2^40 are tested without
    // building a payload.
    uint64_t n;
    std::string head;
  } cases[] = {
      {0, Bytes({0x81, 0x00})},
      {125, Bytes({0x81, 125})},
      {126, Bytes({0x81, 126, 0x00, 126})},
      {65535, Bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {(uint64_t(1) << 40) + 5, Bytes({0x81, 127, 0, 0, 1, 0, 0, 0, 0, 5})},
  };
  for (const auto& c : cases) {
    uint8_t out[kMaxHeaderSize];
    size_t h = EncodeFrameHeader(Opcode::kText, c.n, out);
    // Only the h bytes reported as written are compared; the rest of the buffer is uninitialized.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), h), c.head) << c.n;
  }
  EXPECT_EQ(EncodeFrame(Opcode::kText, ""), Bytes({0x81, 0x00}));
  std::string big(126, 'a');
  EXPECT_EQ(EncodeFrame(Opcode::kText, big), Bytes({0x81, 126, 0, 126}) + big);
  EXPECT_EQ(EncodeFrame(Opcode::kPong, "hi"), Bytes({0x8A, 2, 'h', 'i'}));
}

// A close payload is a two-byte code, high byte first (1000 is 03 E8), followed by the reason.
// With 125 bytes allowed in a control frame, 123 remain for the reason, so the 300-byte one is
// cut.
TEST(FrameEncodeTest, CloseFrameKeepsWithin125Bytes) {
  EXPECT_EQ(EncodeCloseFrame(1000, ""), Bytes({0x88, 2, 0x03, 0xE8}));
  EXPECT_EQ(EncodeCloseFrame(1002, "x"), Bytes({0x88, 3, 0x03, 0xEA, 'x'}));
  std::string f = EncodeCloseFrame(1002, std::string(300, 'r'));
  ASSERT_EQ(f.size(), 2u + 125u);
  EXPECT_EQ(uint8_t(f[1]), 125);
  // Skips two header bytes and two code bytes to reach the reason.
  EXPECT_EQ(f.substr(4), std::string(123, 'r'));
}

TEST(Utf8Test, Table) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough to take the word-at-a-time path", true},
      {"h\xC3\xA9llo", true},       // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // cut short
      {"abcdefgh\xE2\x82", false},  // cut short after an ASCII run
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},          // lone continuation
      {"\xE2\x28\xA1", false},  // bad continuation
  };
  // PrintToString escapes unprintable bytes, which keeps a failing malformed case readable.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.valid) << testing::PrintToString(c.s);
}

// The values sit on the edges of the accepted ranges: 1003 and 1007 surround the refused 1004 to
// 1006, 1011 is followed by the refused 1012, and 2999 by the accepted 3000. 65535 is the largest
// code two bytes can carry.
TEST(CloseCodeTest, AcceptedRanges) {
  for (uint32_t code :
       {1000u, 1001u, 1002u, 1003u, 1007u, 1008u, 1009u, 1010u, 1011u, 3000u, 4999u, 65535u}) {
    EXPECT_TRUE(AcceptedCloseCode(code)) << code;
  }
  for (uint32_t code : {0u, 999u, 1004u, 1005u, 1006u, 1012u, 1015u, 2999u}) {
    EXPECT_FALSE(AcceptedCloseCode(code)) << code;
  }
}

TEST(DecoderTest, WholeMessages) {
  // The explicit length 3 is needed because the binary payload starts with a zero byte. The empty
  // text frame at the end must still come out as a message of its own.
  Trace t = Decode(Text("hello") + Binary(std::string("\x00\xFF\xFE", 3)) + Text(""));
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0], std::make_pair(Opcode::kText, std::string("hello")));
  EXPECT_EQ(t.messages[1], std::make_pair(Opcode::kBinary, std::string("\x00\xFF\xFE", 3)));
  EXPECT_EQ(t.messages[2], std::make_pair(Opcode::kText, std::string()));
  EXPECT_FALSE(t.failed);
  EXPECT_EQ(t.left, 0u);
}

TEST(DecoderTest, SameResultWhateverTheChunking) {
  // 35000 bytes need the two-byte length form, and the joined message of 35002 bytes stays below
  // the default limit of 65536.
  std::string payload(70000 / 2, 'p');
  std::string stream = Text("a") + Ping("p1") + Text("x", false) + Cont(payload, false) + Pong("ignored") +
                       Ping("p2") + Cont("z") + Binary(std::string(300, 'b')) +
                       Close(Bytes({0x03, 0xE8}) + "bye");
  // With one byte at a time, every header, length field, mask key and payload gets split; the
  // larger sizes put several frames into one chunk.
  for (size_t chunk : {size_t(1), size_t(3), size_t(125), size_t(4096), stream.size()}) {
    Trace t = Decode(stream, chunk);
    ASSERT_EQ(t.messages.size(), 3u) << chunk;
    EXPECT_EQ(t.messages[0].second, "a");
    EXPECT_EQ(t.messages[1].second, "x" + payload + "z");
    EXPECT_EQ(t.messages[1].first, Opcode::kText);
    EXPECT_EQ(t.messages[2].first, Opcode::kBinary);
    // Replies keep stream order, and "p2" is answered while the fragmented message is still open.
    // The pong causes no reply. The close reply repeats the code but not "bye", which appears only
    // in the error.
    EXPECT_EQ(t.replies,
              (std::vector<std::string>{EncodeFrame(Opcode::kPong, "p1"), EncodeFrame(Opcode::kPong, "p2"),
                                        EncodeCloseFrame(1000, "")}))
        << chunk;
    EXPECT_EQ(t.error, "ws closed: 1000 bye");
  }
}

// The first header byte selects most cases: 0xC1, 0xA1 and 0x91 are a final text frame with one
// reserved bit added, and 0x83 is a final frame with opcode 3. In the split UTF-8 case E2 82 is a
// legal start, and only the "x" of the next fragment makes it invalid, so the check must carry
// over between fragments.
TEST(DecoderTest, FrameRulesFailWithoutCloseFrame) {
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  } cases[] = {
      {"unmasked", ClientFrame(0x81, "hi", false), "ws: client frame not masked"},
      {"rsv1", ClientFrame(0xC1, "hi"), "ws: reserved bits set in frame header"},
      {"rsv2", ClientFrame(0xA1, "hi"), "ws: reserved bits set in frame header"},
      {"rsv3", ClientFrame(0x91, "hi"), "ws: reserved bits set in frame header"},
      {"opcode 3", ClientFrame(0x83, "hi"), "ws: unknown opcode 3"},
      {"opcode 7", ClientFrame(0x87, "hi"), "ws: unknown opcode 7"},
      {"opcode 11", ClientFrame(0x8B, "hi"), "ws: unknown opcode 11"},
      {"opcode 15", ClientFrame(0x8F, "hi"), "ws: unknown opcode 15"},
      {"ping not final", ClientFrame(0x09, "hi"), "ws: fragmented control frame"},
      {"close not final", ClientFrame(0x08, ""), "ws: fragmented control frame"},
      {"ping 126 bytes", Ping(std::string(126, 'p')), "ws: control frame payload over 125 bytes"},
      {"continuation first", Cont("x"), "ws: continuation frame outside a fragmented message"},
      {"continuation after a whole message", Text("a") + Cont("x"),
       "ws: continuation frame outside a fragmented message"},
      {"text inside fragments", Text("a", false) + Text("b"), "ws: new message inside a fragmented message"},
      {"binary inside fragments", Binary("a", false) + Ping("") + Binary("b"),
       "ws: new message inside a fragmented message"},
      {"invalid utf-8", Text("ok\xC3(", true), "ws: invalid UTF-8 in text message"},
      {"invalid utf-8 across fragments", Text("\xE2\x82", false) + Cont("x"),
       "ws: invalid UTF-8 in text message"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), c.stream.size()}) {
      Trace t = Decode(c.stream, chunk);
      EXPECT_TRUE(t.failed) << c.name;
      EXPECT_EQ(t.error, c.error) << c.name;
      // Only the ping between fragments is answered; a broken frame never gets a close frame.
      for (const auto& r : t.replies) EXPECT_NE(uint8_t(r[0]), 0x88) << c.name;
      // The one case that yields a message is the continuation after a whole message, where "a" is
      // delivered before the failure.
      EXPECT_LE(t.messages.size(), 1u) << c.name;
    }
  }
}

TEST(DecoderTest, Utf8SplitAcrossFragmentsIsOneValidMessage) {
  // Neither fragment is valid UTF-8 alone; E2 82 AC together are one character. Checking each
  // fragment separately would refuse this message.
  Trace t = Decode(Text("\xE2\x82", false) + Cont("\xAC"));
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].second, "\xE2\x82\xAC");
  Trace b = Decode(Binary("\xFF\xFE"));
  ASSERT_EQ(b.messages.size(), 1u);  // binary messages are not checked
}

// An empty payload is answered with an empty close and reported as 1005, a code that is refused
// when it arrives in a frame. A valid code is echoed without its reason: 03 F3 is 1011. A single
// byte cannot hold a code and is reported as code 0. Bad codes and bad reasons are answered with
// 1002, carrying the error text as the reason.
TEST(DecoderTest, CloseFrames) {
  struct Case {
    std::string payload;
    std::string reply;
    std::string error;
  } cases[] = {
      {"", Bytes({0x88, 0x00}), "ws closed: 1005 "},
      {Bytes({0x03, 0xE8}), EncodeCloseFrame(1000, ""), "ws closed: 1000 "},
      {Bytes({0x03, 0xE8}) + "going away now", EncodeCloseFrame(1000, ""), "ws closed: 1000 going away now"},
      {Bytes({0x03, 0xF3}) + "x", EncodeCloseFrame(1011, ""), "ws closed: 1011 x"},
      {Bytes({0x0B, 0xB8}), EncodeCloseFrame(3000, ""), "ws closed: 3000 "},
      {Bytes({0xFF, 0xFF}), EncodeCloseFrame(65535, ""), "ws closed: 65535 "},
      {Bytes({0x03}), EncodeCloseFrame(1002, "ws: invalid close code 0"), "ws: invalid close code 0"},
      {Bytes({0x03, 0xEC}), EncodeCloseFrame(1002, "ws: invalid close code 1004"),
       "ws: invalid close code 1004"},
      {Bytes({0x03, 0xED}), EncodeCloseFrame(1002, "ws: invalid close code 1005"),
       "ws: invalid close code 1005"},
      {Bytes({0x03, 0xF4}), EncodeCloseFrame(1002, "ws: invalid close code 1012"),
       "ws: invalid close code 1012"},
      {Bytes({0x0B, 0xB7}), EncodeCloseFrame(1002, "ws: invalid close code 2999"),
       "ws: invalid close code 2999"},
      {Bytes({0x03, 0xE8}) + "\xC3(", EncodeCloseFrame(1002, "ws: invalid UTF-8 in close reason"),
       "ws: invalid UTF-8 in close reason"},
  };
  for (const auto& c : cases) {
    // The text frame lies behind the close in the same chunk and must not show up as a message,
    // since a close ends decoding.
    Trace t = Decode(Close(c.payload) + Text("never read"));
    EXPECT_TRUE(t.failed);
    EXPECT_EQ(t.error, c.error);
    ASSERT_EQ(t.replies.size(), 1u) << c.error;
    EXPECT_EQ(t.replies[0], c.reply);
    EXPECT_TRUE(t.messages.empty()) << c.error;
  }
}

TEST(DecoderTest, ControlFramesBetweenFragments) {
  // Control frames in the middle must neither end the open message nor leak their payload into it.
  Trace t = Decode(Text("one ", false) + Cont("two ", false) + Ping("are you there") + Pong("late") +
                   Cont("three"));
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].second, "one two three");
  EXPECT_EQ(t.replies, std::vector<std::string>{EncodeFrame(Opcode::kPong, "are you there")});
  EXPECT_FALSE(t.failed);
}

TEST(DecoderTest, MaxLengthControlPayloadIsEchoed) {
  // 125 bytes is the longest control payload; 126 is refused in the frame rules test.
  std::string p(125, '\x7F');
  Trace t = Decode(Ping(p));
  ASSERT_EQ(t.replies.size(), 1u);
  EXPECT_EQ(t.replies[0], EncodeFrame(Opcode::kPong, p));
}

TEST(DecoderTest, OversizedMessageFailsOnTheHeaderWith1009) {
  // Must equal the default max_message of Decode, which these calls rely on.
  const size_t limit = 65536;
  // Exactly at the limit, in one frame and in fragments: accepted.
  EXPECT_EQ(Decode(Binary(std::string(limit, 'a'))).messages.size(), 1u);
  // The limit applies to the joined size: 65535 + 1 is exactly 65536.
  EXPECT_EQ(Decode(Text(std::string(limit - 1, 'a'), false) + Cont("b")).messages.size(), 1u);

  std::string error = "ws: message over 65536 bytes";
  std::string close = EncodeCloseFrame(1009, error);
  // One byte over: only the header is needed to refuse it.
  std::string header = Binary(std::string(limit + 1, 'a')).substr(0, 2 + 8 + 4);
  // These 14 bytes are the two fixed ones, the eight-byte length for 65537 and the mask key.
  // Failing here means an oversized payload is never waited for or buffered.
  Trace t = Decode(header);
  EXPECT_TRUE(t.failed);
  EXPECT_EQ(t.error, error);
  EXPECT_EQ(t.replies, std::vector<std::string>{close});
  // Fragments that add up to more than the limit.
  Trace f = Decode(Text(std::string(40000, 'a'), false) + Cont(std::string(30000, 'b')));
  // Each fragment fits by itself, but 40000 + 30000 is 70000.
  EXPECT_EQ(f.error, error);
  EXPECT_EQ(f.replies, std::vector<std::string>{close});
  // A 64-bit length with the top bit set.
  Trace huge = Decode(Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  // The length is 2^63, which would turn negative in a signed type and slip under the limit, so it
  // has to be compared as unsigned.
  EXPECT_EQ(huge.error, error);
}

TEST(DecoderTest, UnfinishedFrameIsLeftForLater) {
  std::string f = Text("hello world");
  Trace t = Decode(f.substr(0, f.size() - 1));
  EXPECT_TRUE(t.messages.empty());
  EXPECT_FALSE(t.failed);
  // The frame is 17 bytes: two of header, four of mask key and eleven of text. With 16 present the
  // header is complete, yet nothing is consumed, so the caller must keep all of them and offer
  // them again with the next data.
  EXPECT_EQ(t.left, f.size() - 1);
}

}  // namespace
}  // namespace kiv::ws
