// The opening handshake: request heads in, exact answer bytes out.
#include "common/ws/handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::ws {
namespace {

// It is 24 characters long, and ChecksInOrder depends on that: adding one "=" gives 25 and
// substr(1) gives 23, and both must be refused as a bad key.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Compared byte for byte, so the header order, the spelling and the closing blank line are all
// part of what is fixed here. The accept value belongs to kKey alone; a test with another key
// needs another expected answer.
const std::string kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Each line in headers must bring its own CRLF. The CRLF added last then forms the empty line that
// ends the head; with no headers, "POST / HTTP/1.0" becomes the request line followed directly by
// that empty line.
std::string Head(const std::string& request_line, const std::string& headers) {
  return request_line + "\r\n" + headers + "\r\n";
}

// Built from kKey when the program starts, so it must stay below kKey: objects of one source file
// are initialised in the order they are defined.
const std::string kGoodHeaders =
    "Host: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
    "\r\nSec-WebSocket-Version: 13\r\n";

// Runs a whole head through both stages, first the reader and then the handshake checks. It
// therefore suits only heads that parse; those the reader itself refuses are tested on
// RequestReader directly.
HandshakeResult Check(const std::string& head) {
  RequestReader r;
  // EXPECT, not ASSERT, because a fatal assertion returns without a value and would not compile in
  // a function that returns a result.
  EXPECT_EQ(r.Feed(head), RequestReader::State::kDone) << head;
  return CheckHandshake(r.Request());
}

TEST(HandshakeTest, AcceptKeyOfTheRfcSample) {
  EXPECT_EQ(AcceptKey(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The function takes the client's key and derives the accept value itself; passing it the result
  // of AcceptKey would hash twice.
  EXPECT_EQ(SwitchingProtocolsResponse(kKey), kAccepted);
}

TEST(HandshakeTest, AcceptedRequests) {
  // All of these carry kKey, which is why one expected answer serves for the whole table. The
  // lower-case rows show that header names and the upgrade values match in any case, and
  // "keep-alive,Upgrade , close" that blanks around a token are ignored.
  const std::string cases[] = {
      Head("GET / HTTP/1.1", kGoodHeaders),
      Head("GET /x HTTP/1.1", kGoodHeaders),
      Head("GET /any/path?q=1 HTTP/1.1", kGoodHeaders),
      Head("GET / HTTP/1.1",
           "host: h\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
           "sec-websocket-key: " +
               kKey + "\r\nsec-websocket-version: 13\r\n"),
      Head("GET / HTTP/1.1",
           "Host: h\r\nUpgrade: websocket\r\nConnection: keep-alive,Upgrade , close\r\n"
           "Sec-WebSocket-Key: " +
               kKey + "\r\nSec-WebSocket-Version: 13\r\n"),
      // Later copies of a header do not count.
      Head("GET / HTTP/1.1", kGoodHeaders + "Upgrade: h2c\r\nSec-WebSocket-Version: 8\r\n"),
      // Connection holds comma-separated tokens, whatever else: only the upgrade token is looked for, and
      // only in the first Connection header; Proxy-Connection is not looked at.
      Head("GET / HTTP/1.1",
           "Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade, foo bar\r\nSec-WebSocket-Key: " + kKey +
               "\r\nSec-WebSocket-Version: 13\r\n"),
      Head("GET / HTTP/1.1", kGoodHeaders + "Connection: a b;c\r\n"),
      Head("GET / HTTP/1.1", "Proxy-Connection: a b\r\n" + kGoodHeaders),
      // A body's announced length is not the handshake's concern.
      Head("GET / HTTP/1.1", kGoodHeaders + "Content-Length: 2000000\r\n"),
  };
  for (const auto& head : cases) {
    auto r = Check(head);
    EXPECT_TRUE(r.Accepted()) << head << r.failure;
    EXPECT_EQ(r.response, kAccepted);
  }
}

// The key here is as long as kKey but holds no base64 characters. Being accepted shows that the
// length is what counts, not whether the key decodes.
TEST(HandshakeTest, KeyContentIsNotExamined) {
  std::string key = "!!!!!!!!!!!!!!!!!!!!!!!!";
  auto r = Check(Head("GET / HTTP/1.1",
                      "Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: " +
                          key + "\r\nSec-WebSocket-Version: 13\r\n"));
  ASSERT_TRUE(r.Accepted());
  // No literal answer exists for this key, so the expected one comes from the response builder,
  // whose bytes AcceptKeyOfTheRfcSample pins down.
  EXPECT_EQ(r.response, SwitchingProtocolsResponse(key));
}

// Each check on its own, and the first failing one wins when several fail.
TEST(HandshakeTest, ChecksInOrder) {
  // An empty argument leaves the whole header line out. A header that is present with an empty
  // value therefore has to be written by hand, as the "Host:" and "Sec-WebSocket-Version:" rows
  // do.
  auto headers = [](std::string host, std::string upgrade, std::string connection, std::string key,
                    std::string version) {
    std::string h;
    if (!host.empty()) h += "Host: " + host + "\r\n";
    if (!upgrade.empty()) h += "Upgrade: " + upgrade + "\r\n";
    if (!connection.empty()) h += "Connection: " + connection + "\r\n";
    if (!key.empty()) h += "Sec-WebSocket-Key: " + key + "\r\n";
    if (!version.empty()) h += "Sec-WebSocket-Version: " + version + "\r\n";
    return h;
  };
  // The rows fix the order method, HTTP version, Host, Upgrade, Connection, key, WebSocket
  // version. For example, "POST / HTTP/1.0" without headers breaks several rules but must report
  // 405, and a 23-character key with no version must report the key.
  struct Case {
    std::string head;
    // A missing or empty WebSocket version is 400, while one that is present but different is 426.
    // The value is compared whole, so "13, 8" also gives 426 although it contains 13.
    int status;
    std::string failure;
  } cases[] = {
      {Head("POST / HTTP/1.1", kGoodHeaders), 405, "handshake error: bad HTTP request method"},
      {Head("get / HTTP/1.1", kGoodHeaders), 405, "handshake error: bad HTTP request method"},
      {Head("POST / HTTP/1.0", ""), 405, "handshake error: bad HTTP request method"},
      {Head("GET / HTTP/1.0", kGoodHeaders), 505, "handshake error: bad HTTP protocol version"},
      {Head("GET / HTTP/1.0", ""), 505, "handshake error: bad HTTP protocol version"},
      {Head("GET / HTTP/1.1", headers("", "websocket", "Upgrade", kKey, "13")), 400,
       "handshake error: bad \"Host\" header"},
      {Head("GET / HTTP/1.1", "Host:\r\n" + headers("", "websocket", "Upgrade", kKey, "13")), 400,
       "handshake error: bad \"Host\" header"},
      {Head("GET / HTTP/1.1", headers("", "", "", "", "")), 400, "handshake error: bad \"Host\" header"},
      {Head("GET / HTTP/1.1", headers("h", "", "Upgrade", kKey, "13")), 400,
       "handshake error: bad \"Upgrade\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket2", "Upgrade", kKey, "13")), 400,
       "handshake error: bad \"Upgrade\" header"},
      {Head("GET / HTTP/1.1", headers("h", "h2c, websocket", "Upgrade", kKey, "13")), 400,
       "handshake error: bad \"Upgrade\" header"},
      {Head("GET / HTTP/1.1", headers("h", "", "", "", "")), 400, "handshake error: bad \"Upgrade\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "", kKey, "13")), 400,
       "handshake error: bad \"Connection\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "keep-alive", kKey, "13")), 400,
       "handshake error: bad \"Connection\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "upgraded", kKey, "13")), 400,
       "handshake error: bad \"Connection\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "keep-alive;x", kKey, "13")), 400,
       "handshake error: bad \"Connection\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "close", kKey, "13") + "Connection: Upgrade\r\n"),
       400, "handshake error: bad \"Connection\" header"},
      {Head("POST / HTTP/1.1", kGoodHeaders + "Content-Length: 2000000\r\n"), 405,
       "handshake error: bad HTTP request method"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "Upgrade", "", "13")), 400,
       "handshake error: bad \"Sec-WebSocket-Key\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "Upgrade", kKey + "=", "13")), 400,
       "handshake error: bad \"Sec-WebSocket-Key\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "Upgrade", kKey.substr(1), "")), 400,
       "handshake error: bad \"Sec-WebSocket-Key\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "Upgrade", kKey, "")), 400,
       "handshake error: bad \"Sec-WebSocket-Version\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "Upgrade", kKey, "") + "Sec-WebSocket-Version:\r\n"),
       400, "handshake error: bad \"Sec-WebSocket-Version\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "Upgrade", kKey, "8")), 426,
       "handshake error: bad \"Sec-WebSocket-Version\" header"},
      {Head("GET / HTTP/1.1", headers("h", "websocket", "Upgrade", kKey, "13, 8")), 426,
       "handshake error: bad \"Sec-WebSocket-Version\" header"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.head);
    EXPECT_EQ(r.status, c.status) << c.head;
    EXPECT_EQ(r.failure, c.failure) << c.head;
    // Only the pairing of status and text with the response is checked here; the exact bytes are
    // left to ErrorResponseBytes.
    EXPECT_EQ(r.response, ErrorResponse(c.status, c.failure));
  }
}

// Content-Length counts the body's bytes after C++ escapes are resolved, so each \" is one. For
// the Upgrade text that is 17 for "handshake error: ", 4 for "bad ", 9 for the quoted name and 7
// for " header", 37 in all.
TEST(HandshakeTest, ErrorResponseBytes) {
  EXPECT_EQ(
      ErrorResponse(400, "handshake error: bad \"Upgrade\" header"),
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 37\r\n\r\n"
      "handshake error: bad \"Upgrade\" header");
  // Of the statuses tested here, 426 alone adds a Sec-WebSocket-Version header, which tells the
  // client the version to retry with.
  EXPECT_EQ(ErrorResponse(426, "handshake error: bad \"Sec-WebSocket-Version\" header"),
            "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Sec-WebSocket-Version: 13\r\nContent-Length: 51\r\n\r\n"
            "handshake error: bad \"Sec-WebSocket-Version\" header");
  EXPECT_EQ(ErrorResponse(405, "handshake error: bad HTTP request method"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "40\r\n\r\n"
            "handshake error: bad HTTP request method");
  EXPECT_EQ(ErrorResponse(505, "handshake error: bad HTTP protocol version"),
            "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 42\r\n\r\nhandshake error: bad HTTP protocol version");
}

TEST(RequestReaderTest, HeadInPiecesAndTheBytesAfterIt) {
  std::string head = Head("GET /x HTTP/1.1", kGoodHeaders);
  // Bytes after the head are not the head's, even where they look like a header line.
  std::string after = "\x81\x85 early frame bytes\r\nConnection: x\r\n";
  std::string all = head + after;
  RequestReader r;
  // Stops one byte short of the head's end, so every prefix, including those that split a CRLF,
  // must still ask for more.
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    ASSERT_EQ(r.Feed(all.substr(i, 1)), RequestReader::State::kNeedMore) << i;
  }
  // The head's last byte arrives together with the bytes behind it, so the reader has to find the
  // boundary inside a single piece and hand the remainder back untouched through Rest.
  ASSERT_EQ(r.Feed(all.substr(head.size() - 1)), RequestReader::State::kDone);
  EXPECT_EQ(r.Rest(), after);
  EXPECT_EQ(r.Request().connection, "Upgrade");
  EXPECT_EQ(r.Request().method, "GET");
  // HTTP/1.1 is held as the number 11, major digit first.
  EXPECT_EQ(r.Request().version, 11u);
  EXPECT_EQ(r.Request().key, kKey);
}

TEST(RequestReaderTest, HeaderLimit) {
  // The filler line is 10 + 8200 + 2 = 8212 bytes. The same head without it is accepted just
  // below, so size is the only reason for the refusal.
  std::string filler = "X-Filler: " + std::string(8200, 'f') + "\r\n";
  RequestReader small;
  EXPECT_EQ(small.Feed(Head("GET / HTTP/1.1", kGoodHeaders)), RequestReader::State::kDone);
  RequestReader big;
  EXPECT_EQ(big.Feed(Head("GET / HTTP/1.1", kGoodHeaders + filler)), RequestReader::State::kTooLarge);
  // A head that never ends is refused once it passes the limit, without waiting for its end.
  RequestReader endless;
  RequestReader::State s = endless.Feed("GET / HTTP/1.1\r\n");
  // Each line adds 5 + 200 + 2 = 207 bytes, at most 20700 after the request line. The count keeps
  // the test finite if the limit never takes effect, and the state check stops feeding once the
  // reader has given its verdict.
  for (int i = 0; i < 100 && s == RequestReader::State::kNeedMore; ++i)
    s = endless.Feed("X-A: " + std::string(200, 'a') + "\r\n");
  EXPECT_EQ(s, RequestReader::State::kTooLarge);
  EXPECT_EQ(RequestReader::TooLargeResponse(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large");
}

// These fail in the reader, before any handshake check. Compare "HTTP/1.0", which parses and gets
// 505 later, with "FTP/1.0", which does not parse; likewise a Content-Length of 2000000 is let
// through but "x" is not.
TEST(RequestReaderTest, UnparsableHeads) {
  const std::string cases[] = {
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",  // a TLS hello
      "GET / HTTP/1.1 extra\r\n\r\n",
      "GET / FTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
  };
  for (const auto& head : cases) {
    // A new reader for each head, so that no bytes or state carry over from the one before.
    RequestReader r;
    // PrintToString escapes unprintable bytes, which keeps a failure message readable for binary
    // input.
    EXPECT_EQ(r.Feed(head), RequestReader::State::kBad) << testing::PrintToString(head);
  }
  // Unlike the handshake errors above, this answer announces that the connection closes, as the
  // one for an oversized head does.
  EXPECT_EQ(RequestReader::BadRequestResponse(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 15\r\n\r\n400 Bad Request");
}

}  // namespace
}  // namespace kiv::ws
