// Helpers of the Nacos tests: scoped environment variables, private directories, change recorders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/config/nacos.h"
#include "common/config/nacos_client.h"
#include "common/config/server.h"
#include "fixtures/fake_nacos.h"

namespace kiv::config::testing {

// Sets or unsets environment variables for one test and puts the old values back afterwards; the
// package values (MODE, REGION) are read again both times.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    InitEnv();
  }
  ScopedEnv& Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    InitEnv();
    return *this;
  }
  ScopedEnv& Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
    InitEnv();
    return *this;
  }
  // Every variable the Nacos source reads, unset.
  ScopedEnv& Clean() {
    for (const char* n : {"MODE", "REGION", "CONFIG_TYPE", "NACOS_HOSTS", "NACOS_USERNAME", "NACOS_PASSWORD",
                          "NACOS_NAMESPACE"}) {
      Unset(n);
    }
    return *this;
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) > 0) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-nacos-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Everything under dir, file by file, as one text (for "does this secret appear anywhere").
inline std::string ReadTree(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += it->path().string() + "\n" + ss.str() + "\n";
  }
  return all;
}

inline mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Client settings for a test: the fake server (and any servers before it), private log and cache
// directories, short back-off so a failed round is retried soon.
inline NacosSettings TestSettings(std::vector<NacosServer> servers, const TempDir& dir, std::string ns = "") {
  NacosSettings s;
  s.servers = std::move(servers);
  s.client.namespace_id = std::move(ns);
  s.client.log_dir = dir / "log";
  s.client.cache_dir = dir / "cache";
  s.client.listen_backoff = std::chrono::milliseconds(20);
  s.client.listen_backoff_max = std::chrono::milliseconds(200);
  return s;
}

inline NacosServer ServerOf(const test::FakeNacos& fake) {
  return NacosServer{"127.0.0.1", fake.port(), "/nacos"};
}

// A loopback port with nothing listening: bound, never listened on, kept for the test's lifetime.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  uint16_t port() const { return port_; }
  NacosServer server() const { return NacosServer{"127.0.0.1", port_, "/nacos"}; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Records change callbacks; waits for them from the test's thread.
class Changes {
 public:
  struct Change {
    std::string ns, group, data_id, content;
    std::thread::id thread;
  };
  NacosChangeCallback Callback() {
    return [this](const std::string& ns, const std::string& g, const std::string& d, const std::string& c) {
      std::lock_guard lock(mu_);
      seen_.push_back(Change{ns, g, d, c, std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // Waits until at least n changes arrived; the bound only ends a test that would hang otherwise.
  bool WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  std::vector<Change> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> seen_;
};

inline std::shared_ptr<NacosClient> MustCreate(const NacosSettings& s) {
  auto c = NacosClient::Create(s.servers, s.client);
  if (!c.Ok()) throw std::runtime_error(c.err.Text());
  return c.value;
}

// A fake server that asks for a login, and the settings of a client that gives it the right credentials.
// Client() makes a client from the settings as they are then; every client made is closed (its listener
// thread ended) by CloseClients or with the fixture.
class LoggedInNacos {
 public:
  explicit LoggedInNacos(const std::string& user = "kiv", const std::string& password = "s3cret",
                         std::string ns = "", std::chrono::seconds ttl = std::chrono::seconds(18000))
      : settings(TestSettings({ServerOf(fake)}, dir, std::move(ns))) {
    fake.RequireLogin(user, password, ttl);
    settings.client.username = user;
    settings.client.password = password;
  }
  ~LoggedInNacos() { CloseClients(); }
  LoggedInNacos(const LoggedInNacos&) = delete;
  LoggedInNacos& operator=(const LoggedInNacos&) = delete;

  std::shared_ptr<NacosClient> Client() { return clients_.emplace_back(MustCreate(settings)); }
  void CloseClients() {
    for (const auto& c : clients_) c->Close();
    clients_.clear();
  }

  test::FakeNacos fake;
  TempDir dir;
  NacosSettings settings;

 private:
  std::vector<std::shared_ptr<NacosClient>> clients_;
};

}  // namespace kiv::config::testing
