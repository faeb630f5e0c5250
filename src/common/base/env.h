// Environment variables, where the empty text counts as unset.
#pragma once

#include <cstdlib>
#include <string>

namespace kiv {

inline std::string GetEnv(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace kiv
