/*
 * Runs Redis commands over one blocking hiredis connection and turns the replies into plain
 * values. Connect proves the connection with PING before handing out a Store; Command, Scan and
 * ZScan go through Pipeline, which queues commands and then reads the replies in the same order.
 * Failures have two levels: an error in the shared hiredis context ends the connection for good,
 * while a server's error reply concerns just its own command. Listen turns the connection into a
 * subscriber and reads it in a loop of its own.
 */
#include "store.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kiv::admin {
namespace {

redisContext* Ctx(void* p) { return static_cast<redisContext*>(p); }

db::Reply Convert(const redisReply* r) {
  db::Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = db::Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = db::Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = db::Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = db::Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = db::Reply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Nil lands here, and so does a reply type not listed above.
    default:
      out.type = db::Reply::Type::kNil;
      break;
  }
  return out;
}

// Takes ownership of r and frees it; Convert copies the bytes first, so the result outlives it. A
// top-level error reply becomes err, but one nested in an array stays an element of type kError.
Result<db::Reply> FromReply(redisReply* r) {
  Result<db::Reply> out;
  if (r->type == REDIS_REPLY_ERROR) {
    out.err = Error(std::string(r->str, r->len));
  } else {
    out.value = Convert(r);
  }
  freeReplyObject(r);
  return out;
}

timeval ToTimeval(std::chrono::seconds s) { return timeval{.tv_sec = time_t(s.count()), .tv_usec = 0}; }

// Passes a length with each pointer, so arguments may hold spaces or NUL bytes. hiredis copies
// them into its output buffer here; sending waits until a reply is asked for.
void AppendArgv(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, int(args.size()), argv.data(), lens.data());
}

}  // namespace

// Text after a valid number is ignored, so "12x" gives 12, and "inf" gives 0 through the isfinite
// test. Halves round away from zero: "2.5" becomes 3.
int64_t ParseScore(const std::string& text) {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || !std::isfinite(d)) return 0;
  return int64_t(std::llround(d));
}

Result<std::unique_ptr<Store>> Store::Connect(const Endpoint& ep, std::chrono::seconds timeout) {
  Result<std::unique_ptr<Store>> out;
  redisContext* c = redisConnectWithTimeout(ep.host.c_str(), ep.port, ToTimeval(timeout));
  if (c == nullptr) {
    out.err = Error("cannot reach Redis at " + ep.Shown() + ": out of memory");
    return out;
  }
  if (c->err) {
    std::string cause = c->errstr;
    // A connect that runs into its limit reports the non-blocking socket's errno.
    if (cause == "Resource temporarily unavailable" || cause == "Operation now in progress") {
      cause = "no answer within " + std::to_string(timeout.count()) + "s";
    }
    out.err = Error("cannot reach Redis at " + ep.Shown() + ": " + cause);
    redisFree(c);
    return out;
  }
  redisSetTimeout(c, ToTimeval(timeout));
  redisEnableKeepAlive(c);
  // From here the Store owns c, so the early returns below free it through the destructor.
  std::unique_ptr<Store> store(new Store(c, ep, timeout));
  // An error in the context means the connection broke; without one the server answered and
  // refused. Of the arguments the message names args[0] alone, which leaves the password out.
  auto setup = [&](std::vector<std::string> args) -> Error {
    auto r = store->Command(args);
    if (r.Ok()) return Error();
    if (Ctx(store->ctx_)->err) return Error("cannot reach Redis at " + ep.Shown() + ": " + store->Cause());
    return Error("Redis at " + ep.Shown() + " refused " + args[0] + ": " + r.err.Text());
  };
  // AUTH goes first, because a server that requires a password refuses SELECT and PING until then.
  if (!ep.password.empty()) {
    if (Error e = setup({"AUTH", ep.password})) {
      out.err = e;
      return out;
    }
  }
  if (ep.db > 0) {
    if (Error e = setup({"SELECT", std::to_string(ep.db)})) {
      out.err = e;
      return out;
    }
  }
  // A server that wants a password says so only when asked something.
  if (Error e = setup({"PING"})) {
    out.err = e;
    return out;
  }
  out.value = std::move(store);
  return out;
}

Store::~Store() { redisFree(Ctx(ctx_)); }

// Relies on errno from the failed read, so call it before anything else can change errno.
std::string Store::Cause() const {
  redisContext* c = Ctx(ctx_);
  // A socket timeout shows as the blocking read's EAGAIN.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || std::strstr(c->errstr, "temporarily unavailable"))) {
    return "no answer within " + std::to_string(timeout_.count()) + "s";
  }
  return c->errstr;
}

Error Store::ConnectionError() const { return Error("Redis at " + ep_.Shown() + ": " + Cause()); }

Result<db::Reply> Store::Command(const std::vector<std::string>& args) {
  auto all = Pipeline({args});
  if (!all.Ok()) return {{}, all.err};
  return std::move(all.value[0]);
}

Result<std::vector<Result<db::Reply>>> Store::Pipeline(const std::vector<std::vector<std::string>>& cmds) {
  Result<std::vector<Result<db::Reply>>> out;
  redisContext* c = Ctx(ctx_);
  // hiredis keeps a context's error. After a timeout a late reply could be taken for the next
  // command's, so a failed connection is not used again.
  if (c->err) {
    out.err = ConnectionError();
    return out;
  }
  for (const auto& cmd : cmds) AppendArgv(c, cmd);
  out.value.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* reply = nullptr;
    // The first call also flushes the queued commands. A failure at reply 3 of 5 drops the two
    // already read, though the server may have run any of the five.
    if (redisGetReply(c, &reply) != REDIS_OK || reply == nullptr) {
      out.err = ConnectionError();
      out.value.clear();
      return out;
    }
    out.value.push_back(FromReply(static_cast<redisReply*>(reply)));
  }
  return out;
}

Error Store::Scan(const std::string& pattern, const std::function<Error(std::vector<std::string>&)>& fn) {
  std::string cursor = "0";
  do {
    auto r = Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (!r.Ok()) return r.err;
    if (r.value.elements.size() != 2) return Error("SCAN: unexpected reply");
    cursor = r.value.elements[0].str;
    std::vector<std::string> keys;
    keys.reserve(r.value.elements[1].elements.size());
    for (auto& k : r.value.elements[1].elements) keys.push_back(std::move(k.str));
    // An empty batch with a nonzero cursor is normal for SCAN; the walk ends at cursor "0", not
    // here.
    if (!keys.empty()) {
      if (Error e = fn(keys)) return e;
    }
  } while (cursor != "0");
  return Error();
}

Error Store::ZScan(const std::string& key, const std::function<Error(std::vector<Scored>&)>& fn) {
  std::string cursor = "0";
  do {
    auto r = Command({"ZSCAN", key, cursor, "COUNT", "1000"});
    if (!r.Ok()) return r.err;
    if (r.value.elements.size() != 2) return Error("ZSCAN: unexpected reply");
    cursor = r.value.elements[0].str;
    auto& flat = r.value.elements[1].elements;
    std::vector<Scored> batch;
    batch.reserve(flat.size() / 2);
    // Members and scores alternate: a, 5, b, 7 gives (a, 5) and (b, 7). The i + 1 test keeps an
    // odd tail from being read past the end.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) {
      batch.push_back({std::move(flat[i].str), ParseScore(flat[i + 1].str)});
    }
    if (!batch.empty()) {
      if (Error e = fn(batch)) return e;
    }
  } while (cursor != "0");
  return Error();
}

Error Store::Listen(const std::string& channel, const std::function<void()>& subscribed,
                    const std::function<void(const std::string&)>& message,
                    const std::function<bool()>& stop) {
  auto confirm = Command({"SUBSCRIBE", channel});
  if (!confirm.Ok()) return confirm.err;
  subscribed();
  redisContext* c = Ctx(ctx_);
  for (;;) {
    // Replies already read in with an earlier chunk come first.
    for (;;) {
      void* reply = nullptr;
      // Parses buffered bytes without touching the socket; null means no complete reply yet.
      // Draining must come before poll, which sees just the socket: a message already buffered
      // would otherwise wait for more traffic.
      if (redisGetReplyFromReader(c, &reply) != REDIS_OK) return ConnectionError();
      if (reply == nullptr) break;
      auto r = FromReply(static_cast<redisReply*>(reply));
      if (r.Ok() && r.value.elements.size() == 3 && r.value.elements[0].str == "message") {
        message(r.value.elements[2].str);
      }
    }
    if (stop()) return Error();
    pollfd p{.fd = c->fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    if (redisBufferRead(c) != REDIS_OK) return ConnectionError();
  }
}

}  // namespace kiv::admin
