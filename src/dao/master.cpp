#include "dao/master.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "common/base/clock.h"
#include "common/base/runtime.h"
#include "common/base/strconv.h"
#include "util/db.h"

namespace kiv::dao {
namespace {

// The nil reply where a value was required: a missing record is an error to its reader.
const Error kNilError("redis: nil");
// A command of a sequence that came back without its reply: failed, never taken as done.
const Error kNoReply("redis: no reply");

// Signed decimal 64-bit; anything else (empty, trailing text, overflow) gives 0.
int64_t ParseUnix(std::string_view text) {
  int64_t v = 0;
  return ParseInt(text, 10, &v) == IntError::kNone ? v : 0;
}

}  // namespace

std::string InfoKey(std::string_view fd) { return util::GetRedisKey("info", fd); }
std::string RankKey(std::string_view group) { return util::GetRedisKey("rank", group); }

std::string FormatScore(double score) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

MasterDao::MasterDao() : MasterDao(util::rdb.shared(), util::ldb.shared()) {}
MasterDao::MasterDao(std::shared_ptr<db::RedisClient> rdb, std::shared_ptr<db::ByteCache> ldb)
    : rdb_(std::move(rdb)), ldb_(std::move(ldb)) {}

std::string MasterDao::GetMasterKey(std::string_view group) { return util::GetRedisKey("master", group); }

boost::asio::awaitable<bool> MasterDao::GetUpdateLock(Context, std::string group) const {
  std::string key = util::GetRedisKey("lock", group);
  int64_t last = 0;
  if (auto cached = ldb_->Get(key); cached.Ok()) last = ParseUnix(cached.value);
  // Someone (this instance or another) took the lock within the last 5 s: nothing to ask Redis.
  if (last >= Clock::NowUnix() - 5) co_return false;

  int64_t now = Clock::NowUnix();
  std::string now_text = std::to_string(now);
  auto set = co_await rdb_->Command(util::Cmd("SET", key, now_text, "EX", "5", "NX"));
  bool taken = set.Ok() && set.value.type == db::Reply::Type::kStatus && set.value.str == "OK";
  int64_t remember = now;
  if (!taken) {
    auto get = co_await rdb_->Command(util::Cmd("GET", key));
    remember = (get.Ok() && get.value.type == db::Reply::Type::kString) ? ParseUnix(get.value.str) : 0;
  }
  (void)ldb_->Set(key, std::to_string(remember));
  co_return taken;
}

namespace {

Result<std::vector<std::string>> MasterList(const Result<db::Reply>& r) {
  if (!r.Ok()) return {{}, r.err};
  if (r.value.IsNil()) return {};
  return model::DecodeStringList(r.value.str);
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> MasterDao::GetMaster(Context,
                                                                              std::string group) const {
  co_return MasterList(co_await rdb_->Command(util::Cmd("GET", GetMasterKey(group))));
}

boost::asio::awaitable<Error> MasterDao::SetMaster(Context, std::string group,
                                                   std::vector<std::string> ms) const {
  // An empty list is never stored: the previous list stays until a later selection rewrites it.
  if (ms.empty()) co_return Error();
  auto r = co_await rdb_->Command(util::Cmd("SET", GetMasterKey(group), model::EncodeStringList(ms)));
  co_return r.err;
}

boost::asio::awaitable<Result<std::optional<model::Node>>> MasterDao::GetNodeInfo(Context,
                                                                                  std::string fd) const {
  using R = Result<std::optional<model::Node>>;
  auto r = co_await rdb_->Command(util::Cmd("GET", InfoKey(fd)));
  if (!r.Ok()) co_return R{std::nullopt, r.err};
  if (r.value.type != db::Reply::Type::kString) co_return R{std::nullopt, kNilError};
  model::Node node;
  if (Error err = node.UnmarshalBinary(r.value.str)) co_return R{std::nullopt, err};
  co_return R{std::move(node), Error()};
}

boost::asio::awaitable<Result<std::vector<model::Node>>> MasterDao::MGetNodeInfo(
    Context, std::vector<std::string> fds) const {
  using R = Result<std::vector<model::Node>>;
  if (fds.empty()) co_return R{};
  std::vector<std::string> args;
  args.reserve(fds.size() + 1);
  args.emplace_back("MGET");
  for (const auto& fd : fds) args.push_back(InfoKey(fd));
  auto r = co_await rdb_->Command(std::move(args));
  if (!r.Ok()) co_return R{{}, r.err};
  R out;
  out.value.reserve(r.value.elements.size());
  for (const auto& e : r.value.elements) {
    if (e.type != db::Reply::Type::kString) continue;
    model::Node node;
    // Only the last string entry's decoding result is reported; earlier bad records are just skipped.
    out.err = node.UnmarshalBinary(e.str);
    if (out.err.Ok()) out.value.push_back(std::move(node));
  }
  co_return out;
}

namespace {

// The node record's SET and the rank's ZADD, shared by the calls that send them alone or together.
std::vector<std::string> SetInfoCmd(const model::Node& node, std::string record,
                                    std::chrono::seconds expire) {
  return util::Cmd("SET", InfoKey(node.Fd), std::move(record), "EX", std::to_string(expire.count()));
}

std::vector<std::string> AddRankCmd(const model::Node& node) {
  return util::Cmd("ZADD", RankKey(node.GetNodeIndex().String()), FormatScore(double(node.GetScore())),
                   node.Fd);
}

}  // namespace

boost::asio::awaitable<Error> MasterDao::SetNodeInfo(Context, model::Node node,
                                                     std::chrono::seconds expire) const {
  auto bytes = node.MarshalBinary();
  if (!bytes.Ok()) co_return bytes.err;
  auto r = co_await rdb_->Command(SetInfoCmd(node, std::move(bytes.value), expire));
  co_return r.err;
}

boost::asio::awaitable<MasterDao::ReportWrites> MasterDao::SetNodeInfoAndRank(
    Context, const model::Node& node, std::chrono::seconds expire, bool rank, bool read_masters) const {
  auto bytes = node.MarshalBinary();
  std::vector<std::vector<std::string>> cmds;
  // A record that cannot be encoded is not stored, and its rank still is, as when the two went one by one.
  if (bytes.Ok()) cmds.push_back(SetInfoCmd(node, std::move(bytes.value), expire));
  if (rank) cmds.push_back(AddRankCmd(node));
  if (read_masters) cmds.push_back(util::Cmd("GET", GetMasterKey(node.GetNodeIndex().String())));
  auto results = co_await rdb_->Sequence(std::move(cmds));
  ReportWrites out{bytes.err, Error(), std::nullopt};
  size_t at = 0;
  auto next = [&]() -> Result<db::Reply> {
    return at < results.size() ? std::move(results[at++]) : Result<db::Reply>{{}, kNoReply};
  };
  if (bytes.Ok()) out.info = next().err;
  if (rank) out.rank = next().err;
  if (read_masters) out.masters = MasterList(next());
  co_return out;
}

boost::asio::awaitable<Error> MasterDao::DelNodeInfo(Context, model::Node node) const {
  auto r = co_await rdb_->Command(util::Cmd("DEL", InfoKey(node.Fd)));
  co_return r.err;
}

boost::asio::awaitable<Error> MasterDao::RemoveRank(Context, model::Node node) const {
  auto r = co_await rdb_->Command(util::Cmd("ZREM", RankKey(node.GetNodeIndex().String()), node.Fd));
  co_return r.err;
}

boost::asio::awaitable<Error> MasterDao::RemoveRankRaw(Context, std::string group, std::string v) const {
  auto r = co_await rdb_->Command(util::Cmd("ZREM", RankKey(group), std::move(v)));
  co_return r.err;
}

boost::asio::awaitable<Error> MasterDao::AddRank(Context, model::Node node) const {
  auto r = co_await rdb_->Command(AddRankCmd(node));
  co_return r.err;
}

boost::asio::awaitable<Error> MasterDao::TrimRank(Context, std::string group, int64_t keep) const {
  auto r = co_await rdb_->Command(util::Cmd("zremrangebyrank", RankKey(group), "0", std::to_string(-keep)));
  co_return r.err;
}

boost::asio::awaitable<Result<std::vector<std::string>>> MasterDao::TopRank(Context, std::string group,
                                                                            int64_t last) const {
  using R = Result<std::vector<std::string>>;
  auto r = co_await rdb_->Command(util::Cmd("zrevrange", RankKey(group), "0", std::to_string(last)));
  if (!r.Ok()) co_return R{{}, r.err};
  R out;
  out.value.reserve(r.value.elements.size());
  for (auto& e : r.value.elements) out.value.push_back(std::move(e.str));
  co_return out;
}

boost::asio::awaitable<Error> MasterDao::PublishMaster(Context, std::vector<model::NodePublish> nps) const {
  co_return co_await rdb_->Publish(kAnnounceChannel, model::EncodeNodePublishList(nps));
}

namespace {

// Announcements wait here while the relay is behind: far more than a healthy relay ever queues.
constexpr size_t kSubscriptionBuffer = 100000;

// Waits only for the first message of a burst: the rest of what the same read brought is taken without
// waiting, and passed on without waiting while the queue has room, so a busy subscription costs no trip
// through the scheduler per announcement on either side of this task.
boost::asio::awaitable<void> Forward(std::shared_ptr<db::Subscription> sub,
                                     std::shared_ptr<AnnounceQueue> queue) {
  for (;;) {
    auto msg = co_await sub->Receive();
    if (!msg.Ok()) co_return;  // the subscription was closed
    for (std::optional<db::Message> next = std::move(msg.value); next; next = sub->TryReceive()) {
      // A payload that does not decode still goes through, as far as it decoded.
      auto list = model::DecodeNodePublishList(next->payload);
      if (queue->try_send(boost::system::error_code(), std::move(list.value))) continue;
      auto [ec] = co_await queue->async_send(boost::system::error_code(), std::move(list.value),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  }
}

}  // namespace

std::shared_ptr<AnnounceQueue> MasterDao::ForwardMaster(Context) const {
  auto queue = std::make_shared<AnnounceQueue>(IoContext().get_executor(), kAnnounceQueueCapacity);
  auto sub = rdb_->Subscribe({kAnnounceChannel}, kSubscriptionBuffer);
  boost::asio::co_spawn(IoContext(), Forward(std::move(sub), queue), boost::asio::detached);
  return queue;
}

}  // namespace kiv::dao
