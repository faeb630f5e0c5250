// The Nacos configuration holder and the "nacos" branch of the server configuration.
#include "common/config/nacos.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/base/env.h"

namespace kiv::config {
namespace {

// Content that is not YAML gives a configuration with no keys; nobody is told.
ConfigPtr ParseContent(const std::string& content) {
  auto c = std::make_shared<Configuration>();
  c->SetConfigType("yaml");
  (void)c->ReadConfig(content);
  return c;
}

std::vector<std::string> SplitKeepEmpty(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string getFullNamespace(const std::string& ns) { return Region() + "-" + Env() + "-" + ns; }

Result<NacosSettings> NacosSettingsFrom(const NacosConfig& nc) {
  NacosSettings out;
  for (const std::string& part : SplitKeepEmpty(GetEnv("NACOS_HOSTS"), ',')) {
    auto server = ParseNacosServer(part);
    if (!server.Ok()) return {{}, server.err};
    out.servers.push_back(std::move(server.value));
  }
  std::string user = nc.UserName.empty() ? GetEnv("NACOS_USERNAME") : nc.UserName;
  std::string pass = nc.PassWord.empty() ? GetEnv("NACOS_PASSWORD") : nc.PassWord;
  std::string ns = nc.Namespace.empty() ? GetEnv("NACOS_NAMESPACE") : nc.Namespace;

  NacosClientConfig& c = out.client;
  c.namespace_id = getFullNamespace(ns);
  c.timeout = std::chrono::milliseconds(5000);
  c.not_load_cache_at_start = true;
  c.log_dir = "/tmp/nacos/log";
  c.cache_dir = "/tmp/nacos/cache";
  c.log_level = "debug";
  c.username = std::move(user);
  c.password = std::move(pass);
  return {std::move(out), {}};
}

Result<std::shared_ptr<Nacos>> MakeNacos(NacosSettings settings) {
  auto client = NacosClient::Create(std::move(settings.servers), std::move(settings.client));
  if (!client.Ok()) return {nullptr, client.err};
  return {std::make_shared<Nacos>(std::move(client.value)), {}};
}

Result<std::shared_ptr<Nacos>> MakeNacos(const NacosConfig& nc) {
  auto settings = NacosSettingsFrom(nc);
  if (!settings.Ok()) return {nullptr, settings.err};
  return MakeNacos(std::move(settings.value));
}

std::shared_ptr<Nacos> NewNacos(const NacosConfig& nc) {
  auto made = MakeNacos(nc);
  if (!made.Ok()) {
    std::string text = made.err.Text() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::exit(1);
  }
  return std::move(made.value);
}

Nacos::Nacos(std::shared_ptr<NacosClient> c) : client(std::move(c)), values(std::make_shared<Values>()) {}

Nacos::~Nacos() { client->Close(); }

Result<ConfigPtr> Nacos::GetDynamicConfig(const std::string& group, const std::string& dataId) {
  {
    std::shared_lock lock(values->mu);
    auto g = values->byGroup.find(group);
    if (g != values->byGroup.end()) {
      auto d = g->second.find(dataId);
      if (d != g->second.end()) return {d->second, {}};
    }
  }
  std::unique_lock lock(values->mu);
  auto& inner = values->byGroup[group];
  if (auto d = inner.find(dataId); d != inner.end()) return {d->second, {}};
  auto remote = GetRemoteConfig(group, dataId);
  if (!remote.Ok()) return remote;
  inner[dataId] = remote.value;
  return remote;
}

Result<ConfigPtr> Nacos::GetRemoteConfig(const std::string& group, const std::string& dataId) {
  auto content = client->GetConfig(dataId, group);
  if (!content.Ok()) return {nullptr, content.err};
  ConfigPtr c = ParseContent(content.value);
  // Registration runs on the client's own thread; its result is not looked at.
  (void)client->ListenConfig(dataId, group,
                             [v = values](const std::string&, const std::string& g, const std::string& d,
                                          const std::string& text) { onChange(*v, g, d, text); });
  return {std::move(c), {}};
}

void Nacos::onChange(Values& v, const std::string& group, const std::string& dataId,
                     const std::string& content) {
  ConfigPtr c = ParseContent(content);
  std::unique_lock lock(v.mu);
  v.byGroup[group][dataId] = std::move(c);
}

void InstallNacosSource() {
  // Every holder that fetched keeps its change listener polling for the life of the process: the Nacos
  // console lists an instance by its listeners, and one that listens nowhere looks dead to operators. Its
  // callers drop the holder at once, so it is kept here; nothing reads the cache it keeps current.
  static std::mutex mu;
  static std::vector<std::shared_ptr<Nacos>> kept;
  NacosServerConfigSource = []() -> Result<ConfigPtr> {
    auto holder = MakeNacos(NacosConfig{});
    if (!holder.Ok()) return {nullptr, holder.err};
    auto config = holder.value->GetDynamicConfig("server", "server");
    if (config.Ok()) {
      std::lock_guard lock(mu);
      kept.push_back(std::move(holder.value));
    }
    return config;
  };
}

}  // namespace kiv::config
