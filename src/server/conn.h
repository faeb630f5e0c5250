// One WebSocket connection of the gateway: its socket, its outbound queue and its deadlines. Kept small on
// purpose, since an instance holds tens of thousands of idle ones.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/guarded.h"
#include "common/base/metrics.h"
#include "common/base/mutex.h"
#include "common/base/slot.h"
#include "model/conn.h"
#include "server/limits.h"
#include "server/tls.h"
#include "server/tokens.h"

namespace kiv::server {

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Limits of the gateway, part of the service state. Set them before the listener opens; tests shorten
// the times.
struct GatewayOptions {
  // Each message must be complete within this time of the reader starting to wait for it.
  std::chrono::milliseconds read_timeout{20000};
  // The request head must have arrived within this time of the accept.
  std::chrono::milliseconds handshake_timeout{10000};
  // A connection whose queued frames make no progress for this long is ended.
  std::chrono::milliseconds write_stall_timeout{10000};
  size_t header_limit = 8 * 1024;      // request line and headers
  size_t max_message = 64 * 1024;      // one message, fragments joined
  size_t outbound_limit = 256 * 1024;  // bytes queued on one connection
  // The kernel's send buffer of each accepted socket, as the kernel counts it (0: the system's default,
  // which grows to megabytes for a peer that does not read).
  size_t send_buffer = 64 * 1024;
  // Most open connections per source address (0: no limit) and new connections per second for the whole
  // listener (0: no limit). A connection over either is closed before its request is read.
  uint32_t max_conns_per_source = 0;
  double accept_rate = 0;
  // A file with the secrets of node tokens: when set, an upgrade needs a valid token and a connection's
  // reports must be for the node its token names.
  std::string token_secret_file;
  // PEM files of the listener's certificate chain and key: when set, the listener speaks TLS only.
  std::string tls_cert_file;
  std::string tls_key_file;
};
// The limits of the service state's gateway (bound while a GatewayState lives).
GatewayOptions& Gateway();

// What the gateway has done, for an operator's metrics. Every label value is fixed here.
struct GatewayMetrics {
  // Answers to upgrade requests by status, and handshakes that ended without a whole request head.
  enum Upgrade : size_t { k101, k400, k401, k405, k426, k431, k505, kAbandoned, kUpgrades };
  static constexpr std::array<std::string_view, kUpgrades> kUpgradeNames = {"101", "400", "401", "405",
                                                                            "426", "431", "505", "abandoned"};
  static Upgrade UpgradeOf(int status);
  // Why an upgraded connection ended.
  enum End : size_t {
    kReadDeadline,
    kCloseFrame,
    kProtocolError,
    kPeerGone,
    kOutboxFull,
    kWriteStall,
    kWriteFailed,
    kDrained,
    kTokenMismatch,
    kOtherEnd,
    kEnds
  };
  static constexpr std::array<std::string_view, kEnds> kEndNames = {
      "read_deadline", "close_frame",  "protocol_error", "peer_gone",      "outbox_full",
      "write_stall",   "write_failed", "drained",        "token_mismatch", "other"};
  enum Kind : size_t { kReport, kOtherText, kBinary, kKinds };
  static constexpr std::array<std::string_view, kKinds> kKindNames = {"report", "other_text", "binary"};
  // Local mode also refuses a report without a Gid or an Id; with node tokens, a report for another node
  // than the connection's token names is refused too.
  enum Refusal : size_t { kIdentifierTooLong, kEmptyIdentifier, kClaimsMismatch, kRefusals };
  static constexpr std::array<std::string_view, kRefusals> kRefusalNames = {
      "identifier_too_long", "empty_identifier", "claims_mismatch"};
  // Connections closed right after the accept, by the limit they were over.
  enum Turned : size_t { kPerSource, kAcceptRate, kTurnedKinds };
  static constexpr std::array<std::string_view, kTurnedKinds> kTurnedNames = {"per_source_limit",
                                                                              "accept_rate"};

  std::array<metrics::Counter, kUpgrades> upgrades;
  std::array<metrics::Counter, kEnds> ends;
  std::array<metrics::Counter, kKinds> messages;
  std::array<metrics::Counter, kRefusals> refused;
  std::array<metrics::Counter, kTurnedKinds> turned_away;
  // Node tokens: upgrades refused by reason, and upgrades let in by the secret that signed their token.
  std::array<metrics::Counter, size_t(auth::Refusal::kRefusals)> token_refusals;
  std::array<metrics::Counter, 2> tokens_accepted;  // current, previous
  metrics::Counter report_decode_errors;            // reports handled as far as they decoded
  metrics::Counter tls_handshake_failures;
  metrics::Counter announcements_received;
  metrics::Counter entries_delivered;
  metrics::Counter entries_undeliverable;
  metrics::Gauge open;         // upgraded and registered
  metrics::Gauge listener_up;  // 1 while the node listener accepts connections
};
// The metrics of the service state's gateway; nullptr while no GatewayState lives (handler tests).
GatewayMetrics* GatewayStats();
class GatewayState;
// The service state's gateway; nullptr while none lives.
GatewayState* GatewayNow();

// Monotonic time in nanoseconds, the unit of every deadline here.
int64_t MonotonicNs();

// Why a connection was ended from outside its reader.
enum class AbortReason : uint8_t { kNone, kTimeout, kOutboundFull, kWriteStalled, kWriteFailed, kDrained };

// Thread safety: any task may write frames or abort; only the connection's own task reads, waits on the
// socket and closes it. Writes go out in order and whole: one write is in flight at a time, frames written
// meanwhile queue behind it and leave together. Nobody waits on a slow peer: a queue over its bound, or a
// write that makes no progress, ends the connection (its socket is shut down, the reader notices and
// carries out the departure).
class WsConn final : public model::Connection, public std::enable_shared_from_this<WsConn> {
 public:
  // The socket must be open; it is switched to non-blocking mode. With tls, every byte in and out goes
  // through that session.
  explicit WsConn(Socket socket, SslPtr tls = nullptr);
  ~WsConn() override;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  int64_t Fd() const override { return fd_; }
  Error WriteText(std::string_view msg) override;
  // Writes bytes that are already one or more whole frames (or a handshake answer).
  Error WriteRaw(std::string_view bytes);

  // Shuts the socket down so that the reader ends the connection; the first reason is kept. A connection
  // dropped for its writes is reset when it closes: what is still queued for a peer that does not read
  // would otherwise hold kernel memory until the peer's window opens or the kernel gives up.
  void Abort(AbortReason why);
  // The text for the reader when the connection was aborted; empty when it was not.
  std::string AbortText();
  AbortReason Aborted();
  // Sends the close frame of a departing instance (1001) and marks the connection as draining: the
  // peer's answering close frame then ends it without another close frame, and its end counts as drained.
  void Drain();
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }
  // Closes the socket; later writes fail. For the connection's own task only.
  void Close();

  bool Tls() const { return tls_; }
  // For a TLS connection's own task: reads and decrypts into buf, queueing what the session answers.
  TlsRead ReadTls(char* buf, size_t cap);

  // Read deadline. Arm sets it; Disarm clears it and says whether it still held (not passed, not fired).
  void ArmReadDeadline(int64_t at_ns) { read_deadline_.store(at_ns, std::memory_order_relaxed); }
  bool DisarmReadDeadline(int64_t now_ns);
  // True once the read deadline has fired or passed. A deadline has passed at its own instant, for the
  // reader as for the sweep: a message completed at the deadline is as late as one after it.
  bool ReadDeadlinePassed(int64_t now_ns) const {
    int64_t d = read_deadline_.load(std::memory_order_relaxed);
    return d == kFired || (d > 0 && now_ns >= d);
  }
  // For the sweeper: fires the read deadline if it has passed (once) and the write stall if a queued write
  // has made no progress in time; aborts the connection accordingly.
  void Sweep(int64_t now_ns);

  Socket& socket() { return socket_; }

 private:
  struct Outbox;
  // What the writers, the sweeper and the connection's own task share.
  struct Out {
    std::unique_ptr<Outbox> outbox;  // present while a write is in flight
    uint32_t queued = 0;             // bytes in outbox
    int32_t write_errno = 0;
    bool closed = false;
    AbortReason abort = AbortReason::kNone;
    SslPtr tls;  // a TLS connection's session, used under this lock only
  };

  Error Send(std::string_view head, std::string_view payload);
  // Send's work with out_ held: bytes exactly as they go on the wire.
  Error Push(Out& out, std::string_view head, std::string_view payload);
  void StartWrite(Out& out);
  void OnWritten(const boost::system::error_code& ec, size_t n);
  void Abort(Out& out, AbortReason why);
  static Error Failure(const Out& out);

  friend class DeadlineSweeper;

  static constexpr int64_t kFired = -1;

  Socket socket_;
  int32_t fd_;
  std::atomic<bool> draining_{false};  // in the padding after fd_, like tls_
  const bool tls_;
  std::atomic<int64_t> read_deadline_{0};   // 0: none
  std::atomic<int64_t> write_deadline_{0};  // 0: nothing in flight
  Guarded<Out, BriefMutex> out_;
  // Guarded by the sweeper's lock of the part this connection is in.
  WsConn* prev_ = nullptr;
  WsConn* next_ = nullptr;
};

// Every live connection, from accept to close, so that one periodic sweep enforces all deadlines without
// a timer per connection.
class DeadlineSweeper {
 public:
  // The sweeper of the service state's gateway (bound while a GatewayState lives).
  static DeadlineSweeper& Instance();

  DeadlineSweeper() = default;
  // Destroy only after the threads running the sweep have ended.
  ~DeadlineSweeper();
  DeadlineSweeper(const DeadlineSweeper&) = delete;
  DeadlineSweeper& operator=(const DeadlineSweeper&) = delete;

  void Track(WsConn* c);
  void Untrack(WsConn* c);
  // Starts the periodic sweep on ex; later calls do nothing.
  void Start(boost::asio::io_context::executor_type ex);
  void SweepAll(int64_t now_ns);
  // Connections tracked now: accepted and not yet closed.
  size_t Count();
  // The connections tracked now.
  std::vector<std::shared_ptr<WsConn>> Snapshot();

 private:
  struct Part {
    std::mutex mu;
    WsConn* head = nullptr;
  };
  static constexpr size_t kParts = 16;
  Part parts_[kParts];
  std::atomic<bool> started_{false};
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// The gateway's share of the service state: its limits and the sweeper of its connections' deadlines.
// Building it binds Gateway() and DeadlineSweeper::Instance(). It must outlive every connection.
class GatewayState {
 public:
  explicit GatewayState(GatewayOptions options = {});
  GatewayState(const GatewayState&) = delete;
  GatewayState& operator=(const GatewayState&) = delete;

  GatewayOptions options;
  DeadlineSweeper sweeper;
  GatewayMetrics metrics;
  SourceCounter sources;
  // For the accept loop only (one task at a time).
  TokenBucket accepts;
  std::array<OncePerSecond, GatewayMetrics::kTurnedKinds> turned_log;
  TokenGate tokens;
  TlsContext tls;
  OncePerSecond tls_failure_log;

 private:
  Slot<GatewayState>::Binding bind_state_;
  Slot<GatewayOptions>::Binding bind_options_;
  Slot<DeadlineSweeper>::Binding bind_sweeper_;
};

}  // namespace kiv::server
