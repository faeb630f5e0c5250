// NewRedis: the server configuration's `redis` list, the entry of the asked name, its client; and the
// pipeline logging hook.
#include "common/db/redis_config.h"

#include <algorithm>
#include <climits>

#include "common/config/server.h"
#include "common/db/redis_conn.h"
#include "common/log/log.h"

namespace kiv::db {
namespace {

// Turns the configuration's `redis` list into a client and renders Redis traffic as log text.
// Configuration becomes decoded entries, then the entry of the asked name, its options and the
// client; a failed step ends this path and hands its error up in the result. Decoding collects an
// entry's errors instead of stopping at the first. The log text masks AUTH and HELLO passwords and
// is reached through the hook that NewRedis adds when an entry has debug on.
int ClampInt(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

// Folds ASCII letters only. The size test must come first, because std::equal walks b as far as a
// reaches and would read past the end of a shorter b.
bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Appends to out so that nested arrays recurse into one buffer: an array of 1, nil and "ab" gives
// [1 <nil> ab]. Strings go in raw, without quotes or escapes.
void AppendReply(std::string& out, const Reply& r) {
  switch (r.type) {
    case Reply::Type::kNil:
      out += "<nil>";
      break;
    case Reply::Type::kStatus:
    case Reply::Type::kString:
    case Reply::Type::kError:
      out += r.str;
      break;
    case Reply::Type::kInteger:
      out += std::to_string(r.integer);
      break;
    case Reply::Type::kArray:
      out.push_back('[');
      for (size_t i = 0; i < r.elements.size(); ++i) {
        if (i > 0) out.push_back(' ');
        AppendReply(out, r.elements[i]);
      }
      out.push_back(']');
      break;
  }
}

}  // namespace

Result<std::vector<RedisConfig>> DecodeRedisConfigs(const config::Configuration& c) {
  using config::Value;
  return config::DecodeList<RedisConfig>(
      c, "redis",
      [](const Value& m, const std::string& path, RedisConfig* rc, std::vector<std::string>* errors) {
        // key is the spelling to look up, field the one shown in error paths. An absent key is no
        // error and leaves the member at its default.
        auto str = [&](const char* key, const char* field, std::string* out) {
          if (const Value* v = m.Find(key)) {
            if (Error e = config::DecodeString(*v, path + "." + field, out)) errors->push_back(e.Text());
          }
        };
        auto num = [&](const char* key, const char* field, int64_t* out) {
          if (const Value* v = m.Find(key)) {
            if (Error e = config::DecodeInt(*v, path + "." + field, out)) errors->push_back(e.Text());
          }
        };
        str("name", "Name", &rc->Name);
        str("host", "Host", &rc->Host);
        str("username", "Username", &rc->Username);
        str("password", "Password", &rc->Password);
        num("db", "DB", &rc->DB);
        num("minidleconns", "MinIdleConns", &rc->MinIdleConns);
        num("maxconnage", "MaxConnAge", &rc->MaxConnAge);
        num("idletimeout", "IdleTimeout", &rc->IdleTimeout);
        num("poolsize", "PoolSize", &rc->PoolSize);
        if (const Value* v = m.Find("debug")) {
          if (Error e = config::DecodeBool(*v, path + ".Debug", &rc->Debug)) errors->push_back(e.Text());
        }
        if (const Value* v = m.Find("tls")) {
          if (Error e = config::DecodeBool(*v, path + ".TLS", &rc->TLS)) errors->push_back(e.Text());
        }
        str("cafile", "CAFile", &rc->CAFile);
        str("certfile", "CertFile", &rc->CertFile);
        str("keyfile", "KeyFile", &rc->KeyFile);
        str("servername", "ServerName", &rc->ServerName);
        // A bad item is reported with its index, such as .Addrs[1], while the good ones around it
        // are still appended.
        auto list = [&](const Value& v, const std::string& field, std::vector<std::string>* out) {
          if (v.kind() != Value::Kind::kList) {
            errors->push_back("'" + field + "' expected type 'list', got unconvertible type '" +
                              Value::KindName(v.kind()) + "'");
            return;
          }
          for (size_t i = 0; i < v.items().size(); ++i) {
            std::string item;
            if (Error e = config::DecodeString(v.items()[i], field + "[" + std::to_string(i) + "]", &item)) {
              errors->push_back(e.Text());
            } else {
              out->push_back(std::move(item));
            }
          }
        };
        if (const Value* v = m.Find("cluster")) {
          if (Error e = config::DecodeBool(*v, path + ".Cluster", &rc->Cluster)) errors->push_back(e.Text());
        }
        if (const Value* v = m.Find("addrs")) list(*v, path + ".Addrs", &rc->Addrs);
        if (const Value* v = m.Find("sentinel"); v != nullptr && !v->IsNull()) {
          const std::string sp = path + ".Sentinel";
          if (v->kind() != Value::Kind::kMap) {
            errors->push_back("'" + sp + "' expected type 'map', got unconvertible type '" +
                              Value::KindName(v->kind()) + "'");
            // Leaves the lambda for the whole entry, so a field decoded below this block would be
            // skipped after a mistyped `sentinel`.
            return;
          }
          auto sstr = [&](const char* key, const char* field, std::string* out) {
            if (const Value* f = v->Find(key)) {
              if (Error e = config::DecodeString(*f, sp + "." + field, out)) errors->push_back(e.Text());
            }
          };
          sstr("mastername", "MasterName", &rc->SentinelMasterName);
          sstr("username", "Username", &rc->SentinelUsername);
          sstr("password", "Password", &rc->SentinelPassword);
          if (const Value* f = v->Find("addrs")) list(*f, sp + ".Addrs", &rc->SentinelAddrs);
        }
      });
}

RedisOptions ToRedisOptions(const RedisConfig& rc) {
  RedisOptions o;
  if (!rc.Host.empty()) o.host = rc.Host;
  o.username = rc.Username;
  o.password = rc.Password;
  o.db = rc.DB;
  if (rc.IdleTimeout > 0) o.idle_timeout = std::chrono::seconds(rc.IdleTimeout);
  if (rc.MaxConnAge > 0) o.max_conn_age = std::chrono::seconds(rc.MaxConnAge);
  // The configuration holds 64-bit counts, the options int: 3000000000 becomes INT_MAX instead of
  // wrapping. ClampInt has no lower bound, so the test for above 0 must stay in front of it.
  if (rc.MinIdleConns > 0) o.min_idle_conns = ClampInt(rc.MinIdleConns);
  if (rc.PoolSize > 0) o.pool_size = ClampInt(rc.PoolSize);
  o.debug = rc.Debug;
  o.tls.enabled = rc.TLS;
  o.tls.ca_file = rc.CAFile;
  o.tls.cert_file = rc.CertFile;
  o.tls.key_file = rc.KeyFile;
  o.tls.server_name = rc.ServerName;
  o.sentinel.master_name = rc.SentinelMasterName;
  o.sentinel.addrs = rc.SentinelAddrs;
  o.sentinel.username = rc.SentinelUsername;
  o.sentinel.password = rc.SentinelPassword;
  o.cluster = rc.Cluster;
  o.addrs = rc.Addrs;
  return o;
}

Result<RedisOptions> ChooseRedisOptions(const config::Configuration& c, std::string_view name) {
  Result<RedisOptions> out;
  Result<std::vector<RedisConfig>> list = DecodeRedisConfigs(c);
  if (!list.Ok()) {
    out.err = list.err;
    return out;
  }
  for (const RedisConfig& rc : list.value) {
    // Case counts here, unlike in the keys. Among duplicate names the first wins, and an empty
    // name matches an entry without a Name.
    if (rc.Name == name) {
      out.value = ToRedisOptions(rc);
      return out;
    }
  }
  out.err = Error("not found redis db " + std::string(name));
  return out;
}

Result<std::shared_ptr<RedisClient>> NewRedis(boost::asio::any_io_executor ex, std::string name) {
  Result<std::shared_ptr<RedisClient>> out;
  Result<config::ConfigPtr> c = config::GetServerConfig();
  if (!c.Ok()) {
    out.err = c.err;
    return out;
  }
  Result<RedisOptions> opts = ChooseRedisOptions(*c.value, name);
  if (!opts.Ok()) {
    out.err = opts.err;
    return out;
  }
  // Read before opts.value is moved into the client, since moved-from options can't be relied on.
  bool debug = opts.value.debug;
  auto made = RedisClient::New(std::move(ex), std::move(opts.value));
  if (!made.Ok()) {
    // CauseText drops a leading "redis: ", so for entry main the error "redis: x" reads "redis
    // entry main: x".
    out.err = Error("redis entry " + name + ": " + detail::CauseText(made.err));
    return out;
  }
  out.value = std::move(made.value);
  if (debug) out.value->AddHook(std::make_shared<LogHook>());
  return out;
}

std::string CommandText(const std::vector<std::string>& args, const Result<Reply>* outcome) {
  std::string out;
  // AUTH [username] password; HELLO protover AUTH username password [SETNAME name].
  const bool auth = !args.empty() && EqualFold(args[0], "AUTH");
  const bool hello = !args.empty() && EqualFold(args[0], "HELLO");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // AUTH masks its last argument: "AUTH bob pw" gives "AUTH bob ***". HELLO masks the argument
    // two after the word AUTH: in "HELLO 3 AUTH bob pw", i is 4 and args[2] is AUTH. Starting at 4
    // also keeps i - 2 from wrapping below zero.
    bool secret =
        (auth && i > 0 && i + 1 == args.size()) || (hello && i >= 4 && EqualFold(args[i - 2], "AUTH"));
    out += secret ? std::string_view("***") : std::string_view(args[i]);
  }
  // A nil reply adds nothing either, so its line looks the same as one without an outcome.
  if (outcome == nullptr) return out;
  if (!outcome->Ok()) {
    out += ": ";
    out += outcome->err.Text();
  } else if (!outcome->value.IsNil()) {
    out += ": ";
    AppendReply(out, outcome->value);
  }
  return out;
}

void LogHook::AfterProcessPipeline(const std::vector<std::vector<std::string>>& cmds,
                                   const std::vector<Result<Reply>>& replies) {
  for (size_t i = 0; i < cmds.size(); ++i) {
    // A command without a matching reply is still logged, with a null outcome, so replies is not
    // indexed past its end.
    log::Default().Info("redis:" + CommandText(cmds[i], i < replies.size() ? &replies[i] : nullptr));
  }
}

}  // namespace kiv::db
