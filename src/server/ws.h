// The WebSocket front of the service: the listener, the upgrade of each accepted connection, and the
// reader task that registers a connection, hands its messages to the handlers and, when a read fails,
// carries out its departure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/base/error.h"
#include "common/base/runtime.h"
#include "server/conn.h"

namespace kiv::server {

class Listener {
 public:
  explicit Listener(boost::asio::io_context& io = IoContext());
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on ":port": every local address, IPv6 and IPv4 (IPv4 alone where IPv6 is unavailable), with
  // SO_REUSEADDR. Port 0 takes a free port; Port() tells which.
  Error Listen(int64_t port);
  uint16_t Port() const;
  // Accepts connections and starts a task for each. Transient failures (descriptor or memory shortage,
  // aborted connections) are retried with a growing pause; any other failure ends it with that failure.
  boost::asio::awaitable<Error> Accept();
  // Stops accepting: Accept returns without an error. Connections already accepted go on. Safe from any
  // thread. closed, when given, runs once the acceptor is closed and the accept loop serves no more, so
  // every connection it served is already tracked by the deadline sweeper (what a drain starts from).
  void Close(std::function<void()> closed = {});

 private:
  boost::asio::awaitable<Error> AcceptOnStrand();

  boost::asio::io_context& io_;
  // Every use of the acceptor after Listen runs here: Close comes from any thread, and an acceptor is not
  // safe to close while another thread accepts on it.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;  // ":port", for failure texts
  std::atomic<bool> closing_{false};
};

// Starts the announcement receiver, then listens on ":port" and serves on IoContext(). Returns only when
// listening or accepting has failed, with that failure.
boost::asio::awaitable<Error> Serve(int64_t port);
// The same on a listener the caller keeps, to close it later (a drain); Serve then returns no error.
boost::asio::awaitable<Error> Serve(int64_t port, Listener& listener);

// Takes over an accepted TCP connection: handshake, then the reader task. Runs on the calling thread up to
// the first wait.
void ServeConnection(Socket socket);

}  // namespace kiv::server
