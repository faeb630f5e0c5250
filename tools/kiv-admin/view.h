// What kiv-admin shows, as plain values, and the pure rules that derive them from what Redis holds: key
// names to groups, scores to their parts, record lifetimes to ages, master lists and rank sets to
// findings. Nothing here does I/O, so the rules are tested with tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/node.h"
#include "util/local_settings.h"

namespace kiv::admin {

struct Quota {
  int64_t value = util::kDefaultQuota;
  std::string source = "default";  // "--quota", "server-dev.yaml" or "default"
};

// The quota as the service determines it (local.huiyuanNum; 30 when the file is missing, unreadable, or
// gives 0 or less), unless the operator names one.
Quota ResolveQuota(std::optional<int64_t> flag, const std::optional<util::LocalSettings>& local);

// The rest of a key after "<prefix>:", or nullopt when the key has another prefix. Groups may hold
// colons themselves ("g:7:p2"), which is why only the fixed prefix is stripped.
std::optional<std::string> GroupOfKey(std::string_view key, std::string_view prefix);

// "no-limit", "ip-limit", "port-limit", "symmetry", "unknown"; "invalid" outside 1..5.
std::string_view NodeClassName(int64_t type);

// A score is (weight << 8) | (Pn / 10). The parts read back exactly while Pn / 10 lies in 0..255;
// outside it the bits mix (as they do in the service), and the parts say what the bits say.
struct ScoreParts {
  int64_t weight = 0;
  int64_t pn_div10 = 0;
};
ScoreParts DecodeScore(int64_t score);

// A connection address is "<instance address>:<descriptor>", split at the last colon.
struct ConnAddress {
  std::string instance;
  std::string descriptor;
};
ConnAddress SplitConnAddress(std::string_view fd);

// Seconds since the record was last written: every report rewrites it with dao::kRecordLifetime, and it
// holds no write time of its own (StartAt is when the node started), so its age is that lifetime minus
// the key's remaining TTL. Nullopt when the key has no lifetime (-1: not written by registration) or is
// gone (-2).
std::optional<int64_t> RecordAge(int64_t ttl);

// Seconds from a node's claimed start to now. A node may claim any start time: one further back than the
// difference can count reads as the most seconds there are.
int64_t Uptime(int64_t now, int64_t start_at);

enum class RecordState { kPresent, kMissing, kUndecodable };

// One info:<fd> key as read.
struct RecordInfo {
  std::string fd;
  RecordState state = RecordState::kMissing;
  model::Node node;   // kPresent
  std::string error;  // kUndecodable: the JSON reader's complaint
  int64_t ttl = -2;   // TTL of the key, as Redis answers it
};
// A record from the value of GET (nullopt for the nil reply) and the key's TTL.
RecordInfo DecodeRecord(std::string fd, const std::optional<std::string>& value, int64_t ttl);

struct GroupSummary {
  std::string group;
  std::optional<int64_t> masters;  // nullopt when the stored master list does not decode
  std::string master_list_error;
  int64_t ranked = 0;  // members of the rank set
};

struct Candidate {
  int64_t position = 0;  // 1 = highest score
  std::string fd;
  int64_t score = 0;
  bool master = false;  // listed in the group's master list
  RecordInfo record;
};

struct GroupDetail {
  std::string group;
  std::vector<RecordInfo> masters;  // in master-list order
  std::string master_list_error;
  int64_t ranked = 0;
  std::vector<Candidate> candidates;  // highest score first
};

struct NodeDetail {
  RecordInfo record;
  std::string group;                   // from the record; empty without one
  std::optional<int64_t> rank;         // 1-based position in the group's rank set, highest first
  std::optional<int64_t> score;        // its score there
  int64_t ranked = 0;                  // size of the group's rank set
  bool master = false;                 // listed in its group's master list
  int64_t masters = 0;                 // length of that list
  std::vector<std::string> rank_sets;  // without a record: groups whose rank set holds the address
  std::vector<std::string> master_of;  // without a record: groups whose master list holds it
};

// "master" when listed in its group's master list, "slave" when it has a record and is not, "none"
// when there is no record (any stale listing is in rank_sets and master_of).
std::string_view NodeRole(const NodeDetail& d);
// Whether the address is known anywhere at all.
bool NodeFound(const NodeDetail& d);

enum class FindingKind {
  kMasterWithoutRecord,  // a master-list entry whose record is gone: a slot held by nobody
  kOverQuota,            // more masters than the quota
  kRankWithoutRecord,    // a ranked address without a record: it can be picked as master and cannot serve
  kBadMasterList,        // a master list that is not a JSON array of strings
  kBadRecord,            // a record that does not decode
};

struct Finding {
  FindingKind kind = FindingKind::kMasterWithoutRecord;
  std::string group;
  std::string fd;      // the address concerned, if one is
  int64_t count = 0;   // kOverQuota: masters listed
  int64_t quota = 0;   // kOverQuota
  int64_t score = 0;   // kRankWithoutRecord
  std::string detail;  // kBadMasterList, kBadRecord: the decoding error
};

std::string_view FindingName(FindingKind k);

// Findings of one group's master list. list_error set: the list did not decode (entries ignored);
// records holds one entry per master, in list order.
std::vector<Finding> CheckMasterList(const std::string& group, const std::string& list_error,
                                     const std::vector<RecordInfo>& records, int64_t quota);

struct RankMember {
  std::string fd;
  int64_t score = 0;
};
// Findings of a batch of one rank set's members; records holds one entry per member, in order; masters
// is the group's master list, whose entries CheckMasterList has already looked at.
std::vector<Finding> CheckRankMembers(const std::string& group, const std::vector<RankMember>& members,
                                      const std::vector<RecordInfo>& records,
                                      const std::vector<std::string>& masters);

// Counts by kind for the summary line; indexed by FindingKind.
struct FindingCounts {
  int64_t by_kind[5] = {};
  int64_t groups = 0;  // groups looked at
  int64_t total() const;
};

}  // namespace kiv::admin
