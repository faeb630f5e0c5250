#include "util/local_settings.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

namespace kiv::util {
namespace {

// An integer where the file must hold one: absent or null is 0; quoted text, floats, booleans and
// anything else that is not a plain integer make the whole file unreadable.
bool ReadInt(const YAML::Node& n, int64_t& v) {
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  if (n.Tag() != "?" && n.Tag() != "tag:yaml.org,2002:int") return false;
  try {
    v = n.as<int64_t>();
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

}  // namespace

std::optional<LocalSettings> ReadLocalSettings() {
  std::ifstream in(kLocalSettingsFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    const YAML::Node root = YAML::Load(text.str());
    if (!root || root.IsNull()) return LocalSettings{};
    if (!root.IsMap()) return std::nullopt;
    const YAML::Node local = root["local"];
    if (!local || local.IsNull()) return LocalSettings{};
    if (!local.IsMap()) return std::nullopt;
    LocalSettings f;
    if (!ReadInt(local["mode"], f.mode) || !ReadInt(local["huiyuanNum"], f.huiyuanNum)) return std::nullopt;
    return f;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace kiv::util
