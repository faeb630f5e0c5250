// Command line of kiv-admin: which view of the election's Redis layout to show, where Redis is and how
// to print. Parsing is pure so the accepted and refused command lines are tested as a table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::admin {

enum class Command { kGroups, kGroup, kNode, kWatch, kCheck, kToken };

struct Options {
  Command command = Command::kGroups;
  std::string argument;  // the group of `group`, the connection address of `node`
  // host:port from --redis; empty: the "cluster1" entry of server-<MODE>.yaml, as the service reads it.
  std::string redis;
  bool json = false;
  std::chrono::seconds timeout{5};  // connect, and each command
  int64_t top = 10;                 // candidates shown by `group`
  std::optional<int64_t> quota;     // --quota: overrides what server-dev.yaml here says
  // `token`: the claims, the lifetime, and the secret file (--secret-file, else KIV_TOKEN_SECRET_FILE).
  std::string gid;
  std::string id;
  std::chrono::seconds ttl{0};
  std::string secret_file;
};

// A lifetime as "90s", "45m", "12h", "30d" or a bare number of seconds, from one second to ten years;
// nullopt for anything else.
std::optional<std::chrono::seconds> ParseTtl(std::string_view text);

struct ParseOutcome {
  std::optional<Options> options;  // set when the command line asks for work
  bool help = false;               // --help: print Usage() and exit 0
  std::string error;               // a usage error, one line, without the "kiv-admin: " prefix
};

ParseOutcome ParseArgs(int argc, const char* const* argv);
std::string Usage();

}  // namespace kiv::admin
