/*
 * Carries out the tool's subcommands: it finds the Redis to use, reads master lists, rank sets and
 * node records, and prints them as text or JSON. Groups are found by scanning the "master:" and
 * "rank:" keys, and replies are matched to commands by position in a pipeline, so the two orders
 * must change together. The Run functions return 0 or 1 as the exit status for an answer, and an
 * Error when Redis could not be read. A malformed master list is part of the answer and does not
 * stop a command.
 */
#include "commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <string_view>

#include "common/base/env.h"
#include "common/config/file.h"
#include "common/db/redis_config.h"
#include "dao/master.h"
#include "format.h"
#include "util/db.h"

namespace kiv::admin {
namespace {

using db::Reply;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using dao::InfoKey;
using dao::RankKey;
std::string MasterKey(std::string_view group) { return dao::MasterDao::GetMasterKey(group); }

// A master list as GET returned it: the nil reply is an empty list, as it is to the service.
struct MasterList {
  std::vector<std::string> fds;
  std::string error;
};
// Exactly one of three outcomes: addresses, an error text, or both empty for a missing key.
// Callers that need to tell an empty list from an unreadable one must look at error.
MasterList DecodeMasterList(const Result<Reply>& r) {
  MasterList out;
  if (!r.Ok()) {
    out.error = r.err.Text();  // e.g. WRONGTYPE: someone stored another type under the key
  } else if (r.value.type == Reply::Type::kString) {
    auto list = model::DecodeStringList(r.value.str);
    if (list.Ok()) {
      out.fds = std::move(list.value);
    } else {
      out.error = list.err.Text();
    }
  }
  return out;
}

// An error reply or a reply of another type counts as 0, so ZCARD on a key that is not a sorted
// set shows as no ranked nodes.
int64_t IntOf(const Result<Reply>& r) {
  return r.Ok() && r.value.type == Reply::Type::kInteger ? r.value.integer : 0;
}

// The records of fds in one round trip: MGET, and a TTL per key when the age is wanted.
Result<std::vector<RecordInfo>> ReadRecords(Store& store, const std::vector<std::string>& fds,
                                            bool with_ttl) {
  Result<std::vector<RecordInfo>> out;
  // Redis rejects MGET without keys, so an empty list is answered here.
  if (fds.empty()) return out;
  // The MGET stays at index 0 and the TTL of fds[i] follows at 1 + i. For addresses a and b the
  // commands are MGET a b, TTL a, TTL b, and the TTL of b is reply 2.
  std::vector<std::vector<std::string>> cmds(1, {"MGET"});
  for (const auto& fd : fds) {
    cmds[0].push_back(InfoKey(fd));
    if (with_ttl) cmds.push_back({"TTL", InfoKey(fd)});
  }
  auto replies = store.Pipeline(cmds);
  if (!replies.Ok()) return {{}, replies.err};
  if (!replies.value[0].Ok()) return {{}, replies.value[0].err};
  const auto& values = replies.value[0].value.elements;
  for (size_t i = 0; i < fds.size(); ++i) {
    std::optional<std::string> v;
    if (i < values.size() && values[i].type == Reply::Type::kString) v = values[i].str;
    // Adds one record per address, in the order given and also for missing keys; callers index the
    // result by the position in fds. -2 is what Redis answers to TTL for a key that does not
    // exist, and it stands in here when no TTL was asked for.
    out.value.push_back(DecodeRecord(fds[i], v, with_ttl ? IntOf(replies.value[1 + i]) : -2));
  }
  return out;
}

// A set, because a group usually has both keys and SCAN may return the same key more than once. It
// also puts the names in sorted order for the listing.
Result<std::set<std::string>> ScanGroups(Store& store) {
  Result<std::set<std::string>> out;
  for (const char* prefix : {"master", "rank"}) {
    Error e = store.Scan(std::string(prefix) + ":*", [&](std::vector<std::string>& keys) {
      for (const auto& k : keys) {
        // Keys that match the pattern but do not name a group are passed over.
        if (auto g = GroupOfKey(k, prefix)) out.value.insert(std::move(*g));
      }
      return Error();
    });
    if (e) return {{}, e};
  }
  return out;
}

Result<GroupDetail> ReadGroup(Store& store, const std::string& group, int64_t top) {
  GroupDetail g;
  g.group = group;
  // ZREVRANGE includes its end index, hence top - 1: a top of 1 asks for 0 to 0, one member. An
  // end of -1 would mean the last member and so return the whole set.
  auto r = store.Pipeline({{"GET", MasterKey(group)},
                           {"ZCARD", RankKey(group)},
                           {"ZREVRANGE", RankKey(group), "0", std::to_string(top - 1), "WITHSCORES"}});
  if (!r.Ok()) return {{}, r.err};
  MasterList ms = DecodeMasterList(r.value[0]);
  // An unreadable list is kept beside the rest, so the rank set is still shown; ms.fds is then
  // empty and no candidate is marked as master.
  g.master_list_error = ms.error;
  g.ranked = IntOf(r.value[1]);
  auto masters = ReadRecords(store, ms.fds, true);
  if (!masters.Ok()) return {{}, masters.err};
  g.masters = std::move(masters.value);

  std::vector<std::string> fds;
  if (r.value[2].Ok()) {
    const auto& flat = r.value[2].value.elements;
    // WITHSCORES returns a flat list of member, score, member, score, so the loop moves in pairs:
    // candidate 2 comes from elements 2 and 3.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) {
      Candidate c;
      c.position = int64_t(g.candidates.size()) + 1;
      c.fd = flat[i].str;
      c.score = ParseScore(flat[i + 1].str);
      c.master = std::find(ms.fds.begin(), ms.fds.end(), c.fd) != ms.fds.end();
      fds.push_back(c.fd);
      g.candidates.push_back(std::move(c));
    }
  }
  // fds and g.candidates grew together, so record i belongs to candidate i. These reads come after
  // the first pipeline, so a record may have expired in between and then shows as missing.
  auto records = ReadRecords(store, fds, true);
  if (!records.Ok()) return {{}, records.err};
  for (size_t i = 0; i < g.candidates.size(); ++i) g.candidates[i].record = std::move(records.value[i]);
  return {std::move(g), Error()};
}

}  // namespace

// An explicit --redis wins and no file is read; its password comes from the environment and db
// keeps the default of Endpoint. Otherwise the entry cluster1 of the mode's yaml supplies all four
// values.
Result<Endpoint> ResolveEndpoint(const Options& opts) {
  Result<Endpoint> out;
  if (!opts.redis.empty()) {
    // Splitting at the last colon keeps the colons of an IPv6 host: "::1:6379" gives "::1" and
    // 6379. The option must already have the form HOST:PORT, since stoi throws on text that is not
    // a number.
    auto colon = opts.redis.rfind(':');
    out.value.host = opts.redis.substr(0, colon);
    out.value.port = std::stoi(opts.redis.substr(colon + 1));
    out.value.password = GetEnv("KIV_REDIS_PASSWORD");
    return out;
  }
  const std::string file = "server-" + GetEnv("MODE", "dev") + ".yaml";
  // The file source prints the directory it searched; a tool's standard output carries only its answer.
  auto cfg = config::LoadFileConfig(file, [](std::string_view) {});
  if (!cfg.Ok()) {
    out.err = Error("cannot read " + file + ": " + cfg.err.Text() + " (or give --redis HOST:PORT)");
    return out;
  }
  auto redis = db::ChooseRedisOptions(cfg.value, "cluster1");
  if (!redis.Ok()) {
    out.err = Error(cfg.value.file_used() + ": " + redis.err.Text());
    return out;
  }
  const std::string& host = redis.value.host;
  auto colon = host.rfind(':');
  int port = 0;
  // Refuses a host without a colon, an empty name as in ":6379", and a port outside 1 to 65535
  // such as 70000. A number too large for int is caught by the error code of from_chars.
  if (colon == std::string::npos || colon == 0 ||
      std::from_chars(host.data() + colon + 1, host.data() + host.size(), port).ec != std::errc() ||
      port <= 0 || port > 65535) {
    out.err = Error(cfg.value.file_used() + ": redis entry cluster1: host \"" + host + "\" is not HOST:PORT");
    return out;
  }
  out.value = {
      .host = host.substr(0, colon), .port = port, .password = redis.value.password, .db = redis.value.db};
  return out;
}

Result<int> RunGroups(Store& store, const Options& opts, const Quota& quota, std::FILE* out) {
  auto names = ScanGroups(store);
  if (!names.Ok()) return {0, names.err};
  std::vector<GroupSummary> groups;
  groups.reserve(names.value.size());
  // Two commands per group, sent a thousand groups at a time.
  std::vector<std::string> batch;
  // Sends the batch and appends its summaries in order. Group i has its GET at reply 2i and its
  // ZCARD at 2i + 1, so group 3 reads replies 6 and 7. The batch is emptied after a success, ready
  // for the next round.
  auto flush = [&]() -> Error {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& g : batch) {
      cmds.push_back({"GET", MasterKey(g)});
      cmds.push_back({"ZCARD", RankKey(g)});
    }
    auto r = store.Pipeline(cmds);
    if (!r.Ok()) return r.err;
    for (size_t i = 0; i < batch.size(); ++i) {
      GroupSummary s;
      s.group = batch[i];
      MasterList ms = DecodeMasterList(r.value[2 * i]);
      if (ms.error.empty()) {
        s.masters = int64_t(ms.fds.size());
      } else {
        s.master_list_error = ms.error;
      }
      s.ranked = IntOf(r.value[2 * i + 1]);
      groups.push_back(std::move(s));
    }
    batch.clear();
    return Error();
  };
  for (const auto& g : names.value) {
    batch.push_back(g);
    // Caps a pipeline at 2000 commands, so the replies held at once do not grow with the number of
    // groups. With 2500 groups this sends two full batches, and the call after the loop sends the
    // last 500.
    if (batch.size() == 1000) {
      if (Error e = flush()) return {0, e};
    }
  }
  if (Error e = flush()) return {0, e};
  std::string text = opts.json ? GroupsJson(groups, quota) : GroupsText(groups, quota);
  std::fputs(text.c_str(), out);
  return {0, Error()};
}

Result<int> RunGroup(Store& store, const Options& opts, const Quota& quota, std::FILE* out) {
  // A full group name, or a bare Gid whose partitions exist.
  std::vector<std::string> names;
  for (const std::string& g : {opts.argument, opts.argument + ":p1", opts.argument + ":p2"}) {
    // EXISTS counts the keys that exist, so a group with only one of its two keys is found as
    // well.
    auto r = store.Command({"EXISTS", MasterKey(g), RankKey(g)});
    if (!r.Ok()) return {0, r.err};
    if (r.value.integer > 0) names.push_back(g);
    // A match on the exact name ends the search. For a bare Gid the first try finds nothing and
    // both partitions are tried, so "g" can yield g:p1 and g:p2 together.
    if (!names.empty() && g == opts.argument) break;
  }
  std::vector<GroupDetail> groups;
  for (const auto& g : names) {
    auto d = ReadGroup(store, g, opts.top);
    if (!d.Ok()) return {0, d.err};
    groups.push_back(std::move(d.value));
  }
  // One clock reading serves all the groups, so their ages are measured against the same moment.
  int64_t now = NowUnix();
  if (groups.empty() && !opts.json) {
    std::fprintf(out, "group %s: no master list and no rank set\n", opts.argument.c_str());
  } else {
    std::string text =
        opts.json ? GroupDetailsJson(groups, quota, now) : GroupDetailsText(groups, quota, now);
    std::fputs(text.c_str(), out);
  }
  return {groups.empty() ? 1 : 0, Error()};
}

Result<int> RunNode(Store& store, const Options& opts, std::FILE* out) {
  NodeDetail d;
  auto rec = ReadRecords(store, {opts.argument}, true);
  if (!rec.Ok()) return {0, rec.err};
  d.record = std::move(rec.value[0]);
  // The record is what names the node's group, so its rank and master slot can be looked up
  // directly. A record that is missing or cannot be decoded takes the scan below.
  if (d.record.state == RecordState::kPresent) {
    d.group = d.record.node.GetNodeIndex().String();
    auto r = store.Pipeline({{"ZREVRANK", RankKey(d.group), opts.argument},
                             {"ZSCORE", RankKey(d.group), opts.argument},
                             {"ZCARD", RankKey(d.group)},
                             {"GET", MasterKey(d.group)}});
    if (!r.Ok()) return {0, r.err};
    // ZREVRANK counts from 0 and answers nil for an address outside the set: the best node gets
    // rank 1, and without a reply rank keeps its initial value.
    if (r.value[0].Ok() && r.value[0].value.type == Reply::Type::kInteger)
      d.rank = r.value[0].value.integer + 1;
    if (r.value[1].Ok() && r.value[1].value.type == Reply::Type::kString) {
      d.score = ParseScore(r.value[1].value.str);
    }
    d.ranked = IntOf(r.value[2]);
    MasterList ms = DecodeMasterList(r.value[3]);
    d.masters = int64_t(ms.fds.size());
    d.master = std::find(ms.fds.begin(), ms.fds.end(), opts.argument) != ms.fds.end();
  } else {
    // Without a record the group is unknown: look for leftovers of the address in every group.
    for (const char* prefix : {"rank", "master"}) {
      // One command per key keeps reply i in step with keys[i]. The rank pass asks for the
      // address's score, while the master pass has to fetch and search the whole list.
      Error e = store.Scan(std::string(prefix) + ":*", [&](std::vector<std::string>& keys) -> Error {
        std::vector<std::vector<std::string>> cmds;
        for (const auto& k : keys) {
          // prefix is a plain pointer; string_view makes this compare the text and not the
          // addresses.
          if (prefix == std::string_view("rank")) {
            cmds.push_back({"ZSCORE", k, opts.argument});
          } else {
            cmds.push_back({"GET", k});
          }
        }
        auto r = store.Pipeline(cmds);
        if (!r.Ok()) return r.err;
        for (size_t i = 0; i < keys.size(); ++i) {
          auto group = GroupOfKey(keys[i], prefix);
          // A key holding another type answers with an error and is skipped, so one odd key does
          // not end the search.
          if (!group || !r.value[i].Ok()) continue;
          if (prefix == std::string_view("rank")) {
            if (r.value[i].value.type == Reply::Type::kString) d.rank_sets.push_back(*group);
          } else {
            MasterList ms = DecodeMasterList(r.value[i]);
            if (std::find(ms.fds.begin(), ms.fds.end(), opts.argument) != ms.fds.end()) {
              d.master_of.push_back(*group);
            }
          }
        }
        return Error();
      });
      if (e) return {0, e};
    }
    // SCAN returns keys in no fixed order; sorting makes the output repeatable.
    std::sort(d.rank_sets.begin(), d.rank_sets.end());
    std::sort(d.master_of.begin(), d.master_of.end());
  }
  int64_t now = NowUnix();
  std::string text = opts.json ? NodeJson(d, now) : NodeText(d, now);
  std::fputs(text.c_str(), out);
  return {NodeFound(d) ? 0 : 1, Error()};
}

Result<int> RunCheck(Store& store, const Options& opts, const Quota& quota, std::FILE* out) {
  // Findings go out as they are found; only the set of group names is kept, to count groups.
  FindingCounts counts;
  std::set<std::string> groups;
  JsonWriter w;
  if (opts.json) {
    // The document is written in pieces. Take hands over the text so far while the writer stays
    // inside the array, which is closed after both scans.
    w.BeginObject().Key("findings").BeginArray();
    std::fputs(w.Take().c_str(), out);
  }
  auto emit = [&](const std::vector<Finding>& fs) {
    for (const auto& f : fs) {
      ++counts.by_kind[int(f.kind)];
      if (opts.json) {
        AppendFindingJson(w, f);
        std::fputs(w.Take().c_str(), out);
      } else {
        std::fputs(FindingText(f).c_str(), out);
      }
    }
    std::fflush(out);
  };

  Error e = store.Scan("master:*", [&](std::vector<std::string>& keys) -> Error {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& k : keys) cmds.push_back({"GET", k});
    auto r = store.Pipeline(cmds);
    if (!r.Ok()) return r.err;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto group = GroupOfKey(keys[i], "master");
      // Counts the group and drops a key that SCAN returned again, so a master list is checked and
      // reported once.
      if (!group || !groups.insert(*group).second) continue;
      MasterList ms = DecodeMasterList(r.value[i]);
      auto records = ReadRecords(store, ms.fds, false);
      if (!records.Ok()) return records.err;
      emit(CheckMasterList(*group, ms.error, records.value, quota.value));
    }
    return Error();
  });
  if (e) return {0, e};

  // Needs a set of its own: groups already holds those with a master list, and testing against it
  // would skip their rank sets.
  std::set<std::string> ranked_seen;
  e = store.Scan("rank:*", [&](std::vector<std::string>& keys) -> Error {
    for (const auto& k : keys) {
      auto group = GroupOfKey(k, "rank");
      if (!group || !ranked_seen.insert(*group).second) continue;
      groups.insert(*group);
      auto list = store.Command({"GET", MasterKey(*group)});
      // A lost connection shows in the ZSCAN that follows; an error reply is the list's own fault.
      MasterList ms = DecodeMasterList(list);
      // Members are checked batch by batch, so a large rank set is not held in memory whole. The
      // master list was read before and is the same for all the batches.
      Error ze = store.ZScan(k, [&](std::vector<Store::Scored>& batch) -> Error {
        std::vector<std::string> fds;
        std::vector<RankMember> members;
        for (auto& m : batch) {
          // Copies the address before the next line moves it out of m.
          fds.push_back(m.member);
          members.push_back({std::move(m.member), m.score});
        }
        auto records = ReadRecords(store, fds, false);
        if (!records.Ok()) return records.err;
        emit(CheckRankMembers(*group, members, records.value, ms.fds));
        return Error();
      });
      if (ze) return ze;
    }
    return Error();
  });
  if (e) return {0, e};

  // The union of both passes: a group with a master list and a rank set counts once, and one with
  // a single key counts too.
  counts.groups = int64_t(groups.size());
  if (opts.json) {
    w.EndArray();
    AppendSummaryJson(w, counts, quota);
    w.EndObject();
    std::fputs((w.Take() + "\n").c_str(), out);
  } else {
    std::fputs(SummaryText(counts).c_str(), out);
  }
  return {counts.total() > 0 ? 1 : 0, Error()};
}

// Runs inside Listen until stop says so or an error ends it. The notice goes through its own
// callback, which keeps out for announcements alone.
Result<int> RunWatch(Store& store, const Options& opts, std::FILE* out,
                     const std::function<void(const std::string&)>& notice,
                     const std::function<bool()>& stop) {
  Error e = store.Listen(
      dao::kAnnounceChannel, [&] { notice(std::string("watching channel ") + dao::kAnnounceChannel); },
      [&](const std::string& payload) {
        // This is the time of arrival here, not a time taken from the payload.
        int64_t at = NowMillis();
        std::string line = opts.json ? AnnouncementJson(payload, at) : AnnouncementText(payload, at);
        std::fputs(line.c_str(), out);
        // Without the flush, announcements sent to a pipe or a file would sit in the buffer.
        std::fflush(out);
      },
      stop);
  if (e) return {0, e};
  return {0, Error()};
}

}  // namespace kiv::admin
