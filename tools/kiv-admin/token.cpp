/*
 * Issues a token for the gid and id in the options and prints it, returning 0, or 2 with an error
 * when no secret can be loaded.
 */
#include "token.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <string>

#include "common/auth/token.h"

namespace kiv::admin {

Result<int> RunToken(const Options& opts, int64_t now, std::FILE* out) {
  // The option wins over the environment; a variable that is set but empty counts as unset.
  std::string path = opts.secret_file;
  if (path.empty()) {
    const char* env = std::getenv("KIV_TOKEN_SECRET_FILE");
    if (env != nullptr) path = env;
  }
  if (path.empty()) return {2, Error("token needs --secret-file FILE or KIV_TOKEN_SECRET_FILE")};
  Result<auth::Secrets> secrets = auth::LoadSecrets(path);
  if (!secrets.Ok()) return {2, secrets.err};
  // With now at 1000 and a ttl count of 60, exp is 1060.
  auth::Claims claims{opts.gid, opts.id, now + int64_t(opts.ttl.count())};
  std::string token = auth::Issue(claims, secrets.value.current);
  if (opts.json) {
    boost::json::object o;
    o["token"] = token;
    o["Gid"] = claims.Gid;
    o["Id"] = claims.Id;
    o["exp"] = claims.exp;
    std::fprintf(out, "%s\n", boost::json::serialize(o).c_str());
  } else {
    std::fprintf(out, "%s\n", token.c_str());
  }
  return {0, Error()};
}

}  // namespace kiv::admin
