/*
 * Keeps the current secrets behind a lock as a shared immutable snapshot that reloads replace
 * whole, judges upgrade tokens against it, and matches later reports to the claims a token
 * yielded.
 */
#include "server/tokens.h"

#include <fmt/format.h>

#include "common/base/strconv.h"

namespace kiv::server {

Error TokenGate::Load() {
  Result<auth::Secrets> loaded = auth::LoadSecrets(path_);
  if (!loaded.Ok()) return loaded.err;
  auto fresh = std::make_shared<const auth::Secrets>(std::move(loaded.value));
  // After the swap, fresh holds the old secrets; a Check already running keeps its own reference
  // to them.
  secrets_.Lock()->swap(fresh);
  return Error();
}

bool TokenGate::HasPrevious() const {
  auto held = *secrets_.Lock();
  return held && held->previous.has_value();
}

auth::Verdict TokenGate::Check(std::string_view authorization, std::string_view target, int64_t now) const {
  // Copying the pointer keeps this snapshot alive through Verify, even if Load swaps in another
  // meanwhile.
  std::shared_ptr<const auth::Secrets> held = *secrets_.Lock();
  std::string_view token = auth::TokenOf(authorization, target);
  if (!held) {
    // Not loaded: nothing can be verified, so nothing is let in.
    auth::Verdict v;
    v.refusal = token.empty() ? auth::Refusal::kMissing : auth::Refusal::kBadSignature;
    return v;
  }
  return auth::Verify(token, *held, now);
}

Error CheckBearer(std::string_view gid, std::string_view id, Bearer& bearer) {
  if (gid == bearer.claims.Gid && id == bearer.claims.Id) return Error();
  // Matching reports do not reset the count: the third mismatch makes Reader::Pump end the
  // connection.
  ++bearer.mismatches;
  return Error(fmt::format("report for Gid {} Id {} refused: the connection's token is for Gid {} Id {}",
                           Quote(gid), Quote(id), Quote(bearer.claims.Gid), Quote(bearer.claims.Id)));
}

}  // namespace kiv::server
