// Process entry: start-up in its fixed order, then serve WebSocket connections on port 8000 until the
// listener fails. By default no signal is handled: a terminated instance's records expire in Redis. Two
// opt-in settings add an operator's endpoint (KIV_ADMIN_ADDR) and a graceful drain on SIGTERM or SIGINT
// (KIV_DRAIN_SECONDS).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include "common/base/env.h"
#include "common/base/loop_threads.h"
#include "common/base/runtime.h"
#include "common/base/stdout.h"
#include "common/base/strconv.h"
#include "common/config/nacos.h"
#include "common/log/log.h"
#include "model/node.h"
#include "server/admin.h"
#include "server/drain.h"
#include "server/service.h"
#include "server/ws.h"
#include "util/config.h"
#include "util/log.h"

// jemalloc's settings, read when it starts (MALLOC_CONF in the environment overrides them; without
// jemalloc nothing reads this). A burst of upgrades frees its passing memory (request parsers, handshake
// tasks) all at once, and by default those pages stay resident for up to 10 s, returned only while the
// allocator is busy: an instance that went quiet after a reconnect storm held a quarter more memory per
// connection than it needs. A background thread returns them within a fraction of a second, off the I/O
// threads, and straight to the system instead of as pages the kernel may take later. Idle readers free
// their task frames too (a sleeping reader keeps none), so a burst leaves more to return: with a 1 s decay
// a good part of it was still resident a second after the last upgrade. In a steady load the 250 ms decay
// costs about fifty madvise calls a second (bench/README.md).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:250,muzzy_decay_ms:0";
}

namespace {

[[noreturn]] void Stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

constexpr const char* kHelp =
    "Usage: kiv-master [--help | --version]\n"
    "\n"
    "Elects up to a quota of masters per group among the worker nodes that report over WebSocket on\n"
    "port 8000, keeping the election in Redis (or, in local mode, in this process's memory).\n"
    "Runs in the foreground until the listener fails; takes no other argument.\n"
    "\n"
    "Environment:\n"
    "  MODE             dev (default), test or prod: the log form and the file server-<MODE>.yaml\n"
    "  CONFIG_TYPE      file (default) or nacos: where the server configuration comes from\n"
    "  APP_HOME         another directory searched for server-<MODE>.yaml\n"
    "  REGION, NACOS_HOSTS, NACOS_USERNAME, NACOS_PASSWORD, NACOS_NAMESPACE\n"
    "                   the Nacos source (CONFIG_TYPE=nacos)\n"
    "  KIV_THREADS      most threads running the event loop (default: the number of cores)\n"
    "  KIV_ADMIN_ADDR   host:port of an HTTP endpoint with /metrics, /healthz and /readyz (default: none)\n"
    "  KIV_DRAIN_SECONDS  on SIGTERM or SIGINT, end the connections over this many seconds and exit 0\n"
    "                   (default: unset, signals end the process at once)\n"
    "  KIV_MAX_CONNS_PER_SOURCE  most open connections per source address (default 0: no limit)\n"
    "  KIV_ACCEPT_RATE  most new connections per second for the listener (default 0: no limit)\n"
    "  KIV_TOKEN_SECRET_FILE  file with the secret(s) of node tokens: when set, an upgrade needs a valid\n"
    "                   token and SIGHUP rereads the file (default: unset, no tokens)\n"
    "  KIV_TLS_CERT_FILE, KIV_TLS_KEY_FILE  PEM certificate chain and key: the node listener speaks TLS\n"
    "                   (wss) only, and SIGHUP reloads them (default: unset, plain ws)\n"
    "\n"
    "Files (working directory): server-<MODE>.yaml (Redis entry cluster1), server-dev.yaml (local mode\n"
    "settings). See the README for every setting.\n";

// Exits when an argument asks for the usage or the version; any other argument is refused, so that a
// typo never starts a service that silently ignores what the operator meant.
void HandleArguments(int argc, char** argv) {
  if (argc <= 1) return;
  std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kHelp, stdout);
    std::exit(0);
  }
  if (argc == 2 && arg == "--version") {
    std::printf("kiv-master %s\n", KIV_VERSION);
    std::exit(0);
  }
  std::fprintf(stderr, "kiv-master: unexpected argument %s; see kiv-master --help\n",
               kiv::Quote(arg).c_str());
  std::exit(2);
}

unsigned ThreadCount() {
  std::string v = kiv::GetEnv("KIV_THREADS");
  int64_t n = 0;
  if (kiv::ParseInt(v, 10, &n) == kiv::IntError::kNone && n > 0 && n <= INT32_MAX) return unsigned(n);
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// KIV_DRAIN_SECONDS: unset means no drain; anything but a whole number of seconds from 1 to 3600 stops
// the start-up, since an operator who set it expects the drain.
std::optional<std::chrono::seconds> DrainSeconds() {
  std::string v = kiv::GetEnv("KIV_DRAIN_SECONDS");
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  if (kiv::ParseInt(v, 10, &n) != kiv::IntError::kNone || n < 1 || n > 3600) {
    Stop("kiv-master: KIV_DRAIN_SECONDS=" + kiv::Quote(v) + " is not a number of seconds from 1 to 3600");
  }
  return std::chrono::seconds(n);
}

// An optional whole number from 0 to most; unset means 0. Anything else stops the start-up.
int64_t LimitSetting(const char* name, int64_t most) {
  std::string v = kiv::GetEnv(name);
  if (v.empty()) return 0;
  int64_t n = 0;
  if (kiv::ParseInt(v, 10, &n) != kiv::IntError::kNone || n < 0 || n > most) {
    Stop(std::string("kiv-master: ") + name + "=" + kiv::Quote(v) + " is not a whole number from 0 to " +
         std::to_string(most));
  }
  return n;
}

// How long a drained peer has to answer its close frame, and how long the drain may overrun its spread.
constexpr std::chrono::seconds kDrainGrace{2};
constexpr std::chrono::seconds kDrainOverrun{5};

void StartDrainOnSignal(kiv::server::Listener& listener, std::chrono::seconds over) {
  auto& io = kiv::IoContext();
  auto signals = std::make_shared<boost::asio::signal_set>(io, SIGTERM, SIGINT);
  signals->async_wait([signals, &listener, &io, over](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    kiv::util::Glog().Infow("shutting down: draining", "signal", sig, "seconds", int64_t(over.count()));
    // A second signal ends the process without waiting for the drain.
    signals->async_wait([signals, &io](const boost::system::error_code& ec2, int) {
      if (ec2) return;
      kiv::util::Glog().Infow("second signal: exiting before the drain is over");
      io.stop();
    });
    // The drain starts from the connections the listener served, so only once it serves no more.
    listener.Close([&io, over] {
      boost::asio::co_spawn(
          io, kiv::server::DrainConnections(over, kDrainGrace, kDrainOverrun), [&io](std::exception_ptr ep) {
            if (ep) {
              try {
                std::rethrow_exception(ep);
              } catch (const std::exception& e) {
                kiv::util::Glog().Errorw("drain failed; exiting", "error", std::string_view(e.what()));
              }
            }
            io.stop();
          });
    });
  });
}

// Node tokens: the secrets must load before the listener opens, since without them nobody gets in. The
// file should be readable by the service's user alone; a looser one is allowed but named in the log.
void LoadTokenSecrets(kiv::server::TokenGate& tokens) {
  if (kiv::Error err = tokens.Load()) Stop("kiv-master: " + err.Text());
  struct stat st {};
  if (::stat(tokens.Path().c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    kiv::util::Glog().Warnw("token secret file is open to other users; chmod 600 it", "file", tokens.Path());
  }
  kiv::util::Glog().Infow("node tokens required", "file", tokens.Path(), "previous_secret",
                          tokens.HasPrevious());
}

// TLS on the node listener: the certificate and key must load before the listener opens.
void LoadTlsCertificate(kiv::server::GatewayState& gateway) {
  if (kiv::Error err = gateway.tls.Load()) Stop("kiv-master: " + err.Text());
  kiv::util::Glog().Infow("tls on the node listener", "cert_file", gateway.options.tls_cert_file);
}

void ReloadTokens(kiv::server::TokenGate& tokens) {
  if (kiv::Error err = tokens.Load()) {
    kiv::util::Glog().Errorw("token secrets not reloaded; the previous ones stay in force", "error", err);
  } else {
    kiv::util::Glog().Infow("token secrets reloaded", "previous_secret", tokens.HasPrevious());
  }
}

void ReloadTls(kiv::server::TlsContext& tls) {
  if (kiv::Error err = tls.Load()) {
    kiv::util::Glog().Errorw("tls certificate not reloaded; the previous one stays in force", "error", err);
  } else {
    kiv::util::Glog().Infow("tls certificate reloaded");
  }
}

// SIGHUP rereads what may change under a running service: the token secrets (a rotation: the new secret
// first, the old one second) and the listener's certificate and key, each for new connections only. What
// no longer reads is logged and what was in force stays.
boost::asio::awaitable<void> ReloadOnSignal(kiv::server::GatewayState& gateway) {
  boost::asio::signal_set signals(kiv::IoContext(), SIGHUP);
  for (;;) {
    auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the loop is stopping
    if (gateway.tokens.On()) ReloadTokens(gateway.tokens);
    if (gateway.tls.On()) ReloadTls(gateway.tls);
  }
}

// Both TLS files or neither: one alone is a mistake the operator should hear of before nodes do.
void TlsSettings(kiv::server::GatewayOptions& gateway) {
  gateway.tls_cert_file = kiv::GetEnv("KIV_TLS_CERT_FILE");
  gateway.tls_key_file = kiv::GetEnv("KIV_TLS_KEY_FILE");
  if (gateway.tls_cert_file.empty() != gateway.tls_key_file.empty()) {
    Stop("kiv-master: KIV_TLS_CERT_FILE and KIV_TLS_KEY_FILE go together; set both or neither");
  }
}

}  // namespace

int main(int argc, char** argv) {
  HandleArguments(argc, argv);
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // The library would write a line of its own to standard error for each binary message it refuses (a
  // string that is not UTF-8, say), at whatever rate nodes send them; the refusal is logged already, as
  // "handle client error", in the service's own bounded output.
  google::protobuf::SetLogHandler(nullptr);
  kiv::model::InitNodeTypeWeight();

  std::string mode;
  if (!kiv::log::ValidMode(&mode)) {
    Stop("kiv-master: MODE=\"" + mode + "\" is not supported; use one of " +
         std::string(kiv::log::kAcceptedModes) + " (unset means dev)");
  }
  (void)kiv::log::Default();
  (void)kiv::util::Glog();

  kiv::server::GatewayOptions gateway;
  gateway.max_conns_per_source = uint32_t(LimitSetting("KIV_MAX_CONNS_PER_SOURCE", 1000000));
  gateway.accept_rate = double(LimitSetting("KIV_ACCEPT_RATE", 1000000));
  gateway.token_secret_file = kiv::GetEnv("KIV_TOKEN_SECRET_FILE");
  TlsSettings(gateway);
  // Never destroyed: the process ends with _Exit below, and tasks may use the state until then.
  auto& service = *new kiv::server::Service(gateway);

  kiv::config::InstallNacosSource();
  if (kiv::Error err = kiv::util::LoadServerConfig()) Stop(err.Text());
  if (kiv::Error err = service.OpenStores()) Stop(err.Text());

  std::optional<boost::asio::ip::tcp::endpoint> admin_at;
  if (std::string v = kiv::GetEnv("KIV_ADMIN_ADDR"); !v.empty()) {
    auto parsed = kiv::server::ParseAdminAddress(v);
    if (!parsed.Ok()) Stop("kiv-master: " + parsed.err.Text());
    admin_at = parsed.value;
  }
  std::optional<std::chrono::seconds> drain = DrainSeconds();
  if (service.gateway.tokens.On()) LoadTokenSecrets(service.gateway.tokens);
  if (service.gateway.tls.On()) LoadTlsCertificate(service.gateway);

  kiv::RaiseDescriptorLimit();
  auto& io = service.io;
  kiv::LoopThreads threads(io, ThreadCount());
  // Never destroyed, like the service.
  auto& admin = *new kiv::server::AdminServer(service, KIV_VERSION, [&threads] { return threads.active(); });
  if (admin_at) {
    if (kiv::Error err = admin.Listen(*admin_at)) Stop("kiv-master: " + err.Text());
    admin.Start();
  }
  auto& listener = *new kiv::server::Listener(io);
  if (drain) StartDrainOnSignal(listener, *drain);
  if (service.gateway.tokens.On() || service.gateway.tls.On()) {
    boost::asio::co_spawn(io, ReloadOnSignal(service.gateway), boost::asio::detached);
  }
  boost::asio::co_spawn(io, kiv::server::Serve(8000, listener), [&io](std::exception_ptr ep, kiv::Error err) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        err = kiv::Error(e.what());
      }
    }
    // No error: the listener was closed for a drain, which ends the process when it is over.
    if (!err) return;
    kiv::util::Glog().Error(err);
    io.stop();
  });

  threads.Run();
  // End here, without running static destructors: the store clients outlive the io_context they were made
  // on. _Exit runs no exit handler either, so what is still queued for standard output goes out first.
  (void)kiv::FlushStdout();
  std::_Exit(0);
}
