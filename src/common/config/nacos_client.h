// Nacos configuration client over the v1 open HTTP API: create, fetch and listen.
//
// Fetch runs either as a coroutine on the caller's executor or, for start-up code that has no event loop
// yet, synchronously on a private io_context in the calling thread. Listeners run on the client's own
// thread and io_context, long-polling the server and calling back there; nothing here ever runs on, or
// blocks, the service's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/config/nacos_protocol.h"

namespace kiv::config {

struct NacosClientConfig {
  std::string namespace_id;                    // tenant of every request
  std::chrono::milliseconds timeout{5000};     // bound of one request, login and fetch alike
  bool not_load_cache_at_start = true;         // snapshots are never read back (and never written)
  std::string log_dir = "/tmp/nacos/log";      // the client's own log file lives here (0700)
  std::string cache_dir = "/tmp/nacos/cache";  // created 0700; holds nothing, see nacos_client.cpp
  std::string log_level = "debug";             // debug, info, warn or error
  std::string username;                        // login first when not empty
  std::string password;

  // Long-poll: how long the server may hold a listener request; the request's own bound is this plus
  // timeout. After a failed poll or fetch the listener waits listen_backoff, doubling up to
  // listen_backoff_max, before it polls again.
  std::chrono::milliseconds listen_interval{30000};
  std::chrono::milliseconds listen_backoff{1000};
  std::chrono::milliseconds listen_backoff_max{30000};
  size_t body_limit = 4 << 20;  // largest answer accepted from a server
};

// Called on the client's thread: namespace id, group, data id, new content.
using NacosChangeCallback = std::function<void(const std::string& ns, const std::string& group,
                                               const std::string& data_id, const std::string& content)>;

class NacosClient : public std::enable_shared_from_this<NacosClient> {
 public:
  // Checks the settings and prepares the log and cache directories; contacts no server. Fails when no
  // server has a host, or a directory cannot be made private to this user.
  static Result<std::shared_ptr<NacosClient>> Create(std::vector<NacosServer> servers,
                                                     NacosClientConfig config);

  ~NacosClient();
  NacosClient(const NacosClient&) = delete;
  NacosClient& operator=(const NacosClient&) = delete;

  // The content of data_id in group, in the client's namespace. Servers are tried in turn, starting
  // with the last one that answered, until one gives an answer that settles it (found, not found,
  // refused). The error text never holds the credentials.
  boost::asio::awaitable<Result<std::string>> AsyncGetConfig(std::string data_id, std::string group);
  // Same, blocking the calling thread. Never call it on a thread that runs an io_context's handlers.
  Result<std::string> GetConfig(const std::string& data_id, const std::string& group);

  // Registers callback for changes of data_id in group and returns at once; the long-poll starts on the
  // client's thread. The first poll reports the digest of the content this client last fetched, so a
  // change between that fetch and the registration is still delivered. Listeners run until Close() or the
  // client's end; a callback must not drop the last reference to its own client.
  Error ListenConfig(const std::string& data_id, const std::string& group, NacosChangeCallback callback);

  // Ends every listener, waits for the client's thread and drops the callbacks. Later fetches and
  // registrations fail. Idempotent; the destructor does it too. Not for a change callback.
  void Close();

  const std::vector<NacosServer>& servers() const;
  const NacosClientConfig& config() const;

  struct Impl;

 private:
  explicit NacosClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::config
