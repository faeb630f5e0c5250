// Configuration from a Nacos server: a holder that fetches a configuration once per (group, data id),
// caches it, and replaces the cached one whenever the server reports a change.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/config/config.h"
#include "common/config/nacos_client.h"
#include "common/config/nacos_protocol.h"
#include "common/config/server.h"

namespace kiv::config {

// An empty field falls back to NACOS_NAMESPACE, NACOS_USERNAME, NACOS_PASSWORD respectively.
struct NacosConfig {
  std::string Namespace;
  std::string UserName;
  std::string PassWord;
};

// Region(), Env() and namespace joined with "-": "cn-dev-" when REGION, MODE and namespace are unset.
std::string getFullNamespace(const std::string& ns);

// What NewNacos gives the client: one server per comma-separated part of NACOS_HOSTS (empty parts
// included; "host" means port 8848, "host:port" and "[v6]:port" name the port; context path "/nacos"),
// and the client settings. Fails only on a part with a malformed port.
struct NacosSettings {
  std::vector<NacosServer> servers;
  NacosClientConfig client;
};
Result<NacosSettings> NacosSettingsFrom(const NacosConfig& nc);

class Nacos {
 public:
  explicit Nacos(std::shared_ptr<NacosClient> c);
  // Ends the client and with it the change listeners.
  ~Nacos();
  Nacos(const Nacos&) = delete;
  Nacos& operator=(const Nacos&) = delete;

  // The cached configuration of (group, dataId), fetched on the first call. The fetch runs under the
  // exclusive lock, so concurrent callers wait for it instead of fetching again; a failed fetch caches
  // nothing. Blocks the calling thread: a start-up operation, never for an I/O thread.
  Result<ConfigPtr> GetDynamicConfig(const std::string& group, const std::string& dataId);
  // Fetches (group, dataId) and parses it as YAML (text that does not parse gives a configuration with
  // no keys), then registers a change listener on the client's own thread. Blocks like GetDynamicConfig.
  Result<ConfigPtr> GetRemoteConfig(const std::string& group, const std::string& dataId);

  const std::shared_ptr<NacosClient>& Client() const { return client; }

 private:
  // Every configuration fetched through this holder, by group and data id, with the lock that guards
  // it. Entries are replaced, never changed: a configuration handed out stays as it was. Shared with the
  // change listeners, which run on the client's thread.
  struct Values {
    std::shared_mutex mu;
    std::map<std::string, std::map<std::string, ConfigPtr>> byGroup;
  };
  static void onChange(Values& v, const std::string& group, const std::string& dataId,
                       const std::string& content);

  std::shared_ptr<NacosClient> client;
  std::shared_ptr<Values> values;
};

// Builds the holder from nc and the environment (see NacosSettingsFrom); contacts no server yet.
Result<std::shared_ptr<Nacos>> MakeNacos(const NacosConfig& nc);
// Same from explicit settings.
Result<std::shared_ptr<Nacos>> MakeNacos(NacosSettings settings);
// MakeNacos for start-up: on failure prints the error to standard error and ends the process (status 1).
std::shared_ptr<Nacos> NewNacos(const NacosConfig& nc);

// Points GetServerConfig's "nacos" branch at a new holder per call (empty NacosConfig, group "server",
// data id "server"). A holder whose fetch succeeded is kept for the life of the process, so its change
// listener keeps long-polling the server. main calls it once at start-up, before the server
// configuration is loaded.
void InstallNacosSource();

}  // namespace kiv::config
