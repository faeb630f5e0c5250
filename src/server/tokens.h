// Node tokens at the gateway (opt-in, KIV_TOKEN_SECRET_FILE): the secrets, the verdict on an upgrade
// request, and what an authenticated connection carries with it. The secrets are read at start-up and
// again on request (SIGHUP), never from the environment, and never written anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/auth/token.h"
#include "common/base/error.h"
#include "common/base/guarded.h"
#include "server/limits.h"

namespace kiv::server {

class TokenGate {
 public:
  // path empty: tokens are off and every upgrade is let in as before.
  explicit TokenGate(std::string path) : path_(std::move(path)) {}
  TokenGate(const TokenGate&) = delete;
  TokenGate& operator=(const TokenGate&) = delete;

  bool On() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // Reads the secret file. On failure the secrets held so far stay in force (none before the first load).
  Error Load();
  // Whether a previous secret is held (a rotation is under way).
  bool HasPrevious() const;

  // The verdict on the token an upgrade request carries, at now (Unix seconds).
  auth::Verdict Check(std::string_view authorization, std::string_view target, int64_t now) const;

  // Per reason: a refusal is logged at most once a second.
  OncePerSecond& RefusalLog(auth::Refusal why) { return refusal_log_[size_t(why)]; }

 private:
  const std::string path_;
  Guarded<std::shared_ptr<const auth::Secrets>> secrets_;
  std::array<OncePerSecond, size_t(auth::Refusal::kRefusals)> refusal_log_;
};

// What an authenticated connection's reader keeps: its token's claims, and how many of its reports were
// for another node.
struct Bearer {
  auth::Claims claims;
  uint32_t mismatches = 0;
};

// Reports for another node than the token's that end the connection.
inline constexpr uint32_t kMaxMismatchedReports = 3;

// The report's Gid and Id against the bearer's claims: an error (and a count on the bearer) when either
// differs.
Error CheckBearer(std::string_view gid, std::string_view id, Bearer& bearer);

}  // namespace kiv::server
