// The client end of one WebSocket connection as a simulated node holds it: connect from a chosen
// loopback source address, upgrade, send masked text frames, read the target's messages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats.h"

namespace kiv::bench {

// Client frame and handshake codec, apart from the socket so it can be checked with bytes alone.
namespace wsframe {

// A masked client frame (FIN set) with the given opcode, payload and masking key.
std::string Encode(uint8_t opcode, std::string_view payload, uint32_t mask);

struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string_view payload;  // unmasked in place, points into the buffer given to Decode
  size_t size = 0;           // bytes of the whole frame
};

enum class DecodeStatus { kFrame, kNeedMore, kBad };

// Decodes one frame from the front of buf (unmasking in place when the frame is masked).
DecodeStatus Decode(char* buf, size_t len, size_t max_payload, Frame& out);

// The upgrade request: GET path with Host, Upgrade, Connection, Sec-WebSocket-Key and -Version.
std::string UpgradeRequest(std::string_view host, std::string_view path);

}  // namespace wsframe

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using Clock = std::chrono::steady_clock;
  // on_message(payload, is_text) is called for each complete data message.
  using MessageFn = std::function<void(std::string_view, bool)>;

  explicit WsConn(boost::asio::any_io_executor ex);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // TCP connect from source when given (port chosen by the kernel at connect time; otherwise address and
  // port are), then the upgrade. Empty on success; the failure's kind otherwise, after which the
  // connection is closed.
  boost::asio::awaitable<std::optional<ErrorKind>> Open(
      const boost::asio::ip::tcp::endpoint& target, const std::optional<boost::asio::ip::address_v4>& source,
      std::string_view request, Clock::duration timeout);

  // Queues a text frame; frames leave in order with at most one write in flight. A write failure closes
  // the connection and ReadLoop then returns kWrite.
  void SendText(std::string_view payload);

  // Reads until the connection ends. Returns empty when it ended through Close(), else why it ended.
  boost::asio::awaitable<std::optional<ErrorKind>> ReadLoop(MessageFn on_message);

  void Close();
  bool open() const { return sock_.is_open() && !closing_; }

  // From now on every read also takes the kernel's receive time (SO_TIMESTAMPNS). Reads then wait for
  // readiness and use recvmsg, which costs one more system call per read than Asio's own read.
  void StampArrivals();
  // When the kernel took in the bytes of the last read, on this client's steady clock; empty unless
  // StampArrivals was called and the kernel gave a stamp.
  std::optional<Clock::time_point> arrived() const { return arrived_; }

 private:
  void Queue(uint8_t opcode, std::string_view payload);
  void StartWrite();
  void Fail(ErrorKind kind);
  // Bytes held in the read buffer; grows it when full.
  boost::asio::awaitable<boost::system::error_code> ReadMore();
  // ReadMore with StampArrivals on.
  boost::asio::awaitable<boost::system::error_code> ReadStamped();

  boost::asio::ip::tcp::socket sock_;
  std::vector<char> rbuf_;
  size_t rlen_ = 0;
  std::string outbox_;
  std::string inflight_;
  bool writing_ = false;
  bool closing_ = false;
  std::optional<ErrorKind> failure_;
  bool stamps_ = false;
  std::optional<Clock::time_point> arrived_;
};

}  // namespace kiv::bench
