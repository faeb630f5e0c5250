// beast-echo: the comparison peer for kiv-bench. A plain Boost.Beast asynchronous WebSocket server in
// the shape of Beast's async server example: one session object per connection, reads and writes as
// chained handlers, one write in flight. Each text message is answered by one text frame the size of a
// role message, so a report costs the peer what it costs the election service to answer it on the wire.
//
// usage: beast-echo [port=8000] [threads=hardware concurrency]
#include <sys/resource.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kAnswer = R"({"key":"master","value":{"Fd":"10.1.2.3:57","Level":1}})";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void Run() {
    // Start on the session's strand: every handler of this connection runs there.
    net::dispatch(ws_.get_executor(), beast::bind_front_handler(&Session::OnRun, shared_from_this()));
  }

 private:
  void OnRun() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(beast::bind_front_handler(&Session::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec) {
    if (ec) return;
    DoRead();
  }

  void DoRead() { ws_.async_read(buffer_, beast::bind_front_handler(&Session::OnRead, shared_from_this())); }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return;  // closed, reset or broken: the session ends
    bool text = ws_.got_text();
    buffer_.consume(buffer_.size());
    if (!text) {
      DoRead();
      return;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(kAnswer.data(), kAnswer.size()),
                    beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return;
    DoRead();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::endpoint endpoint) : ioc_(ioc), acceptor_(ioc) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(4096);
  }

  void Run() { DoAccept(); }

 private:
  void DoAccept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->Run();
    DoAccept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 8000;
  int threads =
      argc > 2 ? std::max(1, std::atoi(argv[2])) : int(std::max(1u, std::thread::hardware_concurrency()));

  // As many connections as the host allows, as the election service does.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  net::io_context ioc{threads};
  try {
    std::make_shared<Listener>(ioc, tcp::endpoint{net::ip::make_address("0.0.0.0"), port})->Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beast-echo: %s\n", e.what());
    return 1;
  }
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::printf("beast-echo listening on %u with %d threads\n", unsigned(port), threads);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
