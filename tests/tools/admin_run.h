// Runs the built kiv-admin in a temp working directory (with the files given) and collects its exit
// status and output.
#pragma once

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/service.h"

namespace kiv::test {

struct AdminRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string AdminPath() { return std::string(KIV_BINARY_DIR) + "/tools/kiv-admin/kiv-admin"; }

inline AdminRun RunAdmin(std::vector<std::string> args, std::map<std::string, std::string> files = {},
                         std::map<std::string, std::string> env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Service p(
      {.files = std::move(files), .env = std::move(env), .program = AdminPath(), .args = std::move(args)});
  auto status = p.Wait(limit);
  if (!status) throw std::runtime_error("kiv-admin did not end within the limit");
  return {*status, p.Stdout(), p.Stderr()};
}

}  // namespace kiv::test
