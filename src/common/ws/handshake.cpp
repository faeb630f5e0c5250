#include "common/ws/handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cctype>

namespace kiv::ws {
namespace {

namespace http = boost::beast::http;

// Fixed by RFC 6455: the client appends the same text to check the accept key, so any change here
// makes clients reject the handshake.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parser refuses a request whose Connection or Proxy-Connection value is not a strict token list
// before any check of ours runs, yet the upgrade's check reads Connection's tokens itself and counts only
// the first header. Such lines reach the parser under a name it does not know, made by changing their
// first letter, so no byte moves and the value is found under that name.
constexpr char kHidden = '~';
constexpr std::string_view kHiddenConnection = "~onnection";

bool HidesTokenList(std::string_view line) {
  for (std::string_view name : {std::string_view("connection:"), std::string_view("proxy-connection:")}) {
    if (line.size() >= name.size() && EqualFold(line.substr(0, name.size()), name)) return true;
  }
  return false;
}

// Connection is a comma-separated list, so whole items are compared: "keep-alive, Upgrade" matches
// on its second item, "upgraded" does not.
bool HasUpgradeToken(std::string_view v) {
  if (v == "Upgrade") return true;
  while (!v.empty()) {
    size_t comma = v.find(',');
    // Without a comma, substr(0, npos) takes all that is left, so the last item is tested before
    // the loop ends.
    if (EqualFold(TrimBlanks(v.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// This overload takes a header name, the next one a finished failure text. Callers spell out
// std::string_view or std::string because a bare literal would be ambiguous between them.
HandshakeResult Refuse(int status, std::string_view header) {
  HandshakeResult r;
  r.status = status;
  r.failure = "handshake error: bad \"" + std::string(header) + "\" header";
  r.response = ErrorResponse(status, r.failure);
  return r;
}

HandshakeResult Refuse(int status, std::string failure) {
  HandshakeResult r;
  r.status = status;
  r.failure = std::move(failure);
  r.response = ErrorResponse(status, r.failure);
  return r;
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 405:
      return "Method Not Allowed";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string ErrorResponse(int status, std::string_view text) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  r += "Content-Type: text/plain; charset=utf-8\r\n";
  // Tells a client with another protocol version which one to retry with.
  if (status == 426) r += "Sec-WebSocket-Version: 13\r\n";
  // Unauthorized searches for this realm text to extend the header, so the two must change
  // together.
  if (status == 401) r += "WWW-Authenticate: Bearer realm=\"kiv-master\"\r\n";
  r += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  r += text;
  return r;
}

std::string AcceptKey(std::string_view key) {
  std::string joined;
  joined.reserve(key.size() + kGuid.size());
  joined.append(key);
  joined.append(kGuid);
  // Fetched once: looking the digest up is most of what SHA1() costs on short inputs.
  static EVP_MD* const kSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int n_digest = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &n_digest, kSha1, nullptr);
  // Base64 turns the 20-byte digest into 4 * 7 = 28 characters; the extra byte is for the
  // terminating NUL that EVP_EncodeBlock writes but does not count in n.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), size_t(n));
}

std::string SwitchingProtocolsResponse(std::string_view key) {
  std::string r =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  r += AcceptKey(key);
  r += "\r\n\r\n";
  return r;
}

HandshakeResult Unauthorized(std::string_view text, bool token_presented) {
  HandshakeResult r;
  r.status = 401;
  r.failure = std::string(text);
  r.response = ErrorResponse(401, text);
  if (token_presented) {
    constexpr std::string_view kRealm = "realm=\"kiv-master\"";
    // Extends the challenge to realm="kiv-master", error="invalid_token". The header precedes the
    // body, so find hits it even if text contains the same words, and Content-Length stays right
    // because it counts the body only. Were the realm not found, npos plus the size would wrap to
    // a small index inside the status line.
    r.response.insert(r.response.find(kRealm) + kRealm.size(), ", error=\"invalid_token\"");
  }
  return r;
}

// The first failed check decides the answer, so a request with several faults reports only one.
HandshakeResult CheckHandshake(const HandshakeRequest& req) {
  if (req.method != "GET") return Refuse(405, std::string("handshake error: bad HTTP request method"));
  // Beast writes the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (req.version < 11) return Refuse(505, std::string("handshake error: bad HTTP protocol version"));
  if (!req.host || req.host->empty()) return Refuse(400, std::string_view("Host"));
  if (!req.upgrade || !EqualFold(*req.upgrade, "websocket")) return Refuse(400, std::string_view("Upgrade"));
  if (!req.connection || !HasUpgradeToken(*req.connection))
    return Refuse(400, std::string_view("Connection"));
  // 24 characters is the base64 length of the 16-byte nonce; only the length is checked, not the
  // alphabet.
  if (!req.key || req.key->size() != 24) return Refuse(400, std::string_view("Sec-WebSocket-Key"));
  if (!req.ws_version || req.ws_version->empty())
    return Refuse(400, std::string_view("Sec-WebSocket-Version"));
  // A missing or empty version was refused with 400 above; a different one gets 426, for which
  // ErrorResponse adds the supported version.
  if (*req.ws_version != "13") return Refuse(426, std::string_view("Sec-WebSocket-Version"));
  HandshakeResult r;
  r.response = SwitchingProtocolsResponse(*req.key);
  return r;
}

struct RequestReader::Impl {
  http::request_parser<http::empty_body> parser;
  std::string head;  // bytes offered so far; the parser takes the head only once it is complete
  size_t used = 0;   // length of the head once done
  // The head's lines before `scanned` have been looked at for HidesTokenList; the empty line that ends the
  // head stops the look, since what follows is not the head's.
  size_t scanned = 0;
  bool head_ended = false;

  void HideTokenLists() {
    for (size_t nl; !head_ended && (nl = head.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      std::string_view line = std::string_view(head).substr(scanned, nl - scanned);
      if (scanned == 0) continue;  // the request line
      if (line.empty() || line == "\r") {
        head_ended = true;
      } else if (HidesTokenList(line)) {
        head[scanned] = kHidden;
      }
    }
  }
};

RequestReader::RequestReader(size_t header_limit) : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(std::uint32_t(header_limit));
  impl_->parser.eager(false);
  // Only the head is read: a body's announced length is no reason to refuse the request.
  impl_->parser.body_limit(boost::none);
}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Feed(std::string_view bytes) {
  impl_->head.append(bytes);
  impl_->HideTokenLists();
  boost::system::error_code ec;
  // The parser may take a part (the request line) before the head is complete; it is not offered again.
  impl_->used += impl_->parser.put(
      boost::asio::const_buffer(impl_->head.data() + impl_->used, impl_->head.size() - impl_->used), ec);
  if (ec == http::error::need_more) return State::kNeedMore;
  if (ec == http::error::header_limit) return State::kTooLarge;
  if (ec) return State::kBad;
  if (!impl_->parser.is_header_done()) return State::kNeedMore;

  const auto& h = impl_->parser.get();
  request_.method = std::string(h.method_string());
  request_.version = h.version();
  auto first = [&h](http::field f) -> std::optional<std::string> {
    auto it = h.find(f);
    if (it == h.end()) return std::nullopt;
    return std::string(it->value());
  };
  request_.host = first(http::field::host);
  request_.upgrade = first(http::field::upgrade);
  if (auto it = h.find(kHiddenConnection); it != h.end()) request_.connection = std::string(it->value());
  request_.key = first(http::field::sec_websocket_key);
  request_.ws_version = first(http::field::sec_websocket_version);
  request_.target = std::string(h.target());
  if (auto it = h.find(http::field::authorization); it != h.end()) request_.authorization = it->value();
  return State::kDone;
}

// The view points into head, so it is valid only until the next Feed or the reader's destruction;
// copy the bytes to keep them longer.
std::string_view RequestReader::Rest() const { return std::string_view(impl_->head).substr(impl_->used); }

// Unlike ErrorResponse, this and the next response announce that the connection closes. The length
// is taken from kText, so body and header stay in step when the text changes.
std::string RequestReader::TooLargeResponse() {
  constexpr std::string_view kText = "431 Request Header Fields Too Large";
  return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(kText.size()) + "\r\n\r\n" + std::string(kText);
}

std::string RequestReader::BadRequestResponse() {
  constexpr std::string_view kText = "400 Bad Request";
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(kText.size()) + "\r\n\r\n" + std::string(kText);
}

}  // namespace kiv::ws
