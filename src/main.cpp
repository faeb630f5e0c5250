// Process entry: start-up in its fixed order, then serve WebSocket connections on port 8000 until the
// listener fails. No signal is handled: a terminated instance's records expire in Redis.

#include <boost/asio/co_spawn.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <google/protobuf/stubs/common.h>

#include "common/base/env.h"
#include "common/base/loop_threads.h"
#include "common/base/runtime.h"
#include "common/base/strconv.h"
#include "common/config/nacos.h"
#include "common/log/log.h"
#include "model/node.h"
#include "server/service.h"
#include "server/ws.h"
#include "util/config.h"
#include "util/log.h"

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

}  // namespace

int main(int argc, char** argv) {
  HandleArguments(argc, argv);
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  kiv::model::InitNodeTypeWeight();

  std::string mode;
  if (!kiv::log::ValidMode(&mode)) {
    Stop("kiv-master: MODE=\"" + mode + "\" is not supported; use one of " +
         std::string(kiv::log::kAcceptedModes) + " (unset means dev)");
  }
  (void)kiv::log::Default();
  (void)kiv::util::Glog();

  // Never destroyed: the process ends with _Exit below, and tasks may use the state until then.
  auto& service = *new kiv::server::Service();

  kiv::config::InstallNacosSource();
  if (kiv::Error err = kiv::util::LoadServerConfig()) Stop(err.Text());
  if (kiv::Error err = service.OpenStores()) Stop(err.Text());

  kiv::RaiseDescriptorLimit();
  auto& io = service.io;
  boost::asio::co_spawn(io, kiv::server::Serve(8000), [&io](std::exception_ptr ep, kiv::Error err) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        err = kiv::Error(e.what());
      }
    }
    kiv::util::Glog().Error(err);
    io.stop();
  });

  kiv::LoopThreads(io, ThreadCount()).Run();
  // End here, without running static destructors: the store clients outlive the io_context they were made
  // on, and nothing is left to flush (every log entry and line was written whole).
  std::_Exit(0);
}
