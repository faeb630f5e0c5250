#include "view.h"

#include <algorithm>
#include <limits>

#include "dao/master.h"

namespace kiv::admin {

Quota ResolveQuota(std::optional<int64_t> flag, const std::optional<util::LocalSettings>& local) {
  // A flag is taken as given, even 0 or negative; the file's value must be above 0 to count.
  if (flag) return {*flag, "--quota"};
  if (local && local->huiyuanNum > 0) return {local->huiyuanNum, util::kLocalSettingsFile};
  return {};
}

std::optional<std::string> GroupOfKey(std::string_view key, std::string_view prefix) {
  // The size test comes first so that key[prefix.size()] is in range. With prefix "rank",
  // "rank:g:7" gives "g:7", "ranks:g" gives nullopt, and "rank:" gives an empty group rather than
  // nullopt.
  if (key.size() <= prefix.size() || !key.starts_with(prefix) || key[prefix.size()] != ':')
    return std::nullopt;
  return std::string(key.substr(prefix.size() + 1));
}

std::string_view NodeClassName(int64_t type) {
  switch (type) {
    case model::NodeTypeSymmetry:
      return "symmetry";
    case model::NodeTypePortLimit:
      return "port-limit";
    case model::NodeTypeIpLimit:
      return "ip-limit";
    case model::NodeTypeNoLimit:
      return "no-limit";
    case model::NodeTypeUnknown:
      return "unknown";
    default:
      return "invalid";
  }
}

// 1380 is 5 * 256 + 100, so it gives weight 5 and pn_div10 100; -1 gives -1 and 255, since the
// shift keeps the sign.
ScoreParts DecodeScore(int64_t score) { return {score >> 8, score & 0xff}; }

// "a:1:7" gives instance "a:1" and descriptor "7"; without a colon the whole text is the instance.
ConnAddress SplitConnAddress(std::string_view fd) {
  auto colon = fd.rfind(':');
  if (colon == std::string_view::npos) return {std::string(fd), ""};
  return {std::string(fd.substr(0, colon)), std::string(fd.substr(colon + 1))};
}

std::optional<int64_t> RecordAge(int64_t ttl) {
  if (ttl < 0) return std::nullopt;
  // A TTL longer than the lifetime would give a negative age, so it is clamped to 0.
  return std::max<int64_t>(0, dao::kRecordLifetime.count() - ttl);
}

int64_t Uptime(int64_t now, int64_t start_at) {
  int64_t seconds = 0;
  if (__builtin_sub_overflow(now, start_at, &seconds)) {
    return start_at < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return seconds;
}

RecordInfo DecodeRecord(std::string fd, const std::optional<std::string>& value, int64_t ttl) {
  RecordInfo r;
  r.fd = std::move(fd);
  r.ttl = ttl;
  if (!value) return r;
  if (Error err = r.node.UnmarshalBinary(*value)) {
    r.state = RecordState::kUndecodable;
    r.error = err.Text();
    // Clears fields a failed decode may have filled, so no half-read node is passed on.
    r.node = {};
    return r;
  }
  r.state = RecordState::kPresent;
  return r;
}

std::string_view NodeRole(const NodeDetail& d) {
  if (d.record.state == RecordState::kMissing) return "none";
  return d.master ? "master" : "slave";
}

bool NodeFound(const NodeDetail& d) {
  return d.record.state != RecordState::kMissing || !d.rank_sets.empty() || !d.master_of.empty();
}

std::string_view FindingName(FindingKind k) {
  switch (k) {
    case FindingKind::kMasterWithoutRecord:
      return "master-without-record";
    case FindingKind::kOverQuota:
      return "over-quota";
    case FindingKind::kRankWithoutRecord:
      return "rank-without-record";
    case FindingKind::kBadMasterList:
      return "bad-master-list";
    case FindingKind::kBadRecord:
      return "bad-record";
  }
  return "?";
}

std::vector<Finding> CheckMasterList(const std::string& group, const std::string& list_error,
                                     const std::vector<RecordInfo>& records, int64_t quota) {
  std::vector<Finding> out;
  if (!list_error.empty()) {
    out.push_back({.kind = FindingKind::kBadMasterList, .group = group, .detail = list_error});
    return out;
  }
  // Exactly the quota is allowed: 30 masters of 30 pass, 31 give one finding. The per-record
  // checks below still run.
  if (int64_t(records.size()) > quota) {
    out.push_back(
        {.kind = FindingKind::kOverQuota, .group = group, .count = int64_t(records.size()), .quota = quota});
  }
  for (const auto& r : records) {
    if (r.state == RecordState::kMissing) {
      out.push_back({.kind = FindingKind::kMasterWithoutRecord, .group = group, .fd = r.fd});
    } else if (r.state == RecordState::kUndecodable) {
      out.push_back({.kind = FindingKind::kBadRecord, .group = group, .fd = r.fd, .detail = r.error});
    }
  }
  return out;
}

std::vector<Finding> CheckRankMembers(const std::string& group, const std::vector<RankMember>& members,
                                      const std::vector<RecordInfo>& records,
                                      const std::vector<std::string>& masters) {
  std::vector<Finding> out;
  // Entry i of both lists is the same address. A missing record is reported here even for a
  // master, as a finding about the rank set.
  for (size_t i = 0; i < members.size() && i < records.size(); ++i) {
    if (records[i].state == RecordState::kMissing) {
      out.push_back({.kind = FindingKind::kRankWithoutRecord,
                     .group = group,
                     .fd = members[i].fd,
                     .score = members[i].score});
    } else if (records[i].state == RecordState::kUndecodable &&
               std::find(masters.begin(), masters.end(), members[i].fd) == masters.end()) {
      // A master's bad record is already reported with its master list.
      out.push_back(
          {.kind = FindingKind::kBadRecord, .group = group, .fd = members[i].fd, .detail = records[i].error});
    }
  }
  return out;
}

int64_t FindingCounts::total() const {
  int64_t n = 0;
  for (int64_t c : by_kind) n += c;
  return n;
}

}  // namespace kiv::admin
