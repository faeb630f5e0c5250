// The local election settings of "server-dev.yaml" in the working directory: one reading of the file for
// every part that needs them (the gateway's mode and quota, the election engine's quota).
#pragma once

#include <cstdint>
#include <optional>

namespace kiv::util {

// Masters per group when the file gives none (absent, 0, or the file cannot be read).
inline constexpr int64_t kDefaultQuota = 30;
inline constexpr const char* kLocalSettingsFile = "server-dev.yaml";

struct LocalSettings {
  int64_t mode = 0;        // local.mode: 1 elects in memory on this instance
  int64_t huiyuanNum = 0;  // local.huiyuanNum as written: 0 when absent
};

// The file's local section, or nullopt when the file is missing, is not YAML, or does not have the shape
// local: {mode, huiyuanNum}. Values count only as plain integers: a quoted number, a fraction, a word or
// a number out of range makes the whole file unreadable. Keys match exactly; other keys are ignored; an
// absent or null key reads 0.
std::optional<LocalSettings> ReadLocalSettings();

}  // namespace kiv::util
