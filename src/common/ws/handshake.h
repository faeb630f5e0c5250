// The server side of the RFC 6455 opening handshake, without sockets: reading the HTTP request head,
// the checks in their fixed order, and the exact bytes of every answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::ws {

// What the checks look at: the method as sent, the version as 10 * major + minor, and the first value
// of each header (nullopt when the header is absent).
struct HandshakeRequest {
  std::string method;
  unsigned version = 11;
  std::optional<std::string> host;
  std::optional<std::string> upgrade;
  std::optional<std::string> connection;
  std::optional<std::string> key;
  std::optional<std::string> ws_version;
  std::string target;         // as sent: path and query
  std::string authorization;  // empty when absent
};

// The outcome of the checks: status 101 with the answer to send, or the failing status, its text and
// the error answer.
struct HandshakeResult {
  int status = 101;
  std::string failure;   // empty when accepted
  std::string response;  // the bytes to write

  bool Accepted() const { return status == 101; }
};

// Runs the checks in order; the first failing one decides the answer.
HandshakeResult CheckHandshake(const HandshakeRequest& req);

// Base64 of the SHA-1 of key followed by the RFC's GUID.
std::string AcceptKey(std::string_view key);
// "HTTP/1.1 101 Switching Protocols" with Upgrade, Connection and Sec-WebSocket-Accept, nothing else.
std::string SwitchingProtocolsResponse(std::string_view key);
// Status line with the standard reason phrase, a plain-text content type, for 426 the supported
// version, the content length, and text as the body.
std::string ErrorResponse(int status, std::string_view text);
std::string_view ReasonPhrase(int status);
// 401 for an upgrade whose credentials were refused: a Bearer challenge (RFC 6750; invalid_token when a
// token was presented) and text as the body.
HandshakeResult Unauthorized(std::string_view text, bool token_presented);

// Reads an HTTP/1.x request head from bytes as they arrive, within a size limit. The bytes after the head
// (a body, or frames a client sent early) belong to whatever follows the handshake.
class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kTooLarge, kBad };

  explicit RequestReader(size_t header_limit = 8192);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Adds bytes; kDone once the head is complete.
  State Feed(std::string_view bytes);
  // After kDone: the request as the checks see it, and the bytes that followed the head.
  const HandshakeRequest& Request() const { return request_; }
  std::string_view Rest() const;

  // The answers for requests that never reach the checks.
  static std::string TooLargeResponse();
  static std::string BadRequestResponse();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  HandshakeRequest request_;
};

}  // namespace kiv::ws
