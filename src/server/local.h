// Local election mode: masters elected per Gid in this instance's memory, in report order, up to the
// quota; masters are answered on every report, slaves get no answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/base/error.h"
#include "common/base/guarded.h"
#include "common/base/mutex.h"
#include "common/base/slot.h"
#include "report.pb.h"

namespace kiv::server {

// One node's record in the group table.
struct nodeInfo {
  std::string Id;
  std::string Gid;
  int64_t Master = 0;      // 1 while the node holds a master slot
  int64_t reportTime = 0;  // Unix seconds of its latest handled report
};

// What one report decided, as its answer task needs it.
struct LocalDecision {
  bool master = false;
  int64_t curMasterCount = 0;  // unexpired slot holders of the Gid before this report's own admission
};

// The group table: Gid -> Id -> record, all under one lock, so that the expiry scan, the count and the
// admission of one report are seen whole by the next. Guarantee: among the unexpired records of a Gid at
// most quota hold a slot; a record loses its slot only by being removed. Inner maps are never removed.
class NodeInfoTable {
 public:
  // Expires the Gid's records more than 20 s old (logging each), counts the slot holders, logs the
  // report, then admits or refreshes (gid, id). The clock is read for the scan and again for the update.
  LocalDecision Report(const std::string& gid, const std::string& id, int64_t quota);

  // Copies for inspection: the record, and the number of records of a Gid (nullopt: never reported).
  std::optional<nodeInfo> Find(const std::string& gid, const std::string& id) const;
  std::optional<size_t> GroupSize(const std::string& gid) const;
  // Master slots held in all Gids (expired holders count until a report of their Gid removes them).
  int64_t SlotsHeld() const;

 private:
  struct Record;
  // A Gid's records by the time of their latest report, oldest first. A report finds the expired records
  // at the front and stops at the first young one, and the slot count is kept as records change, so a
  // report costs the same in a Gid of ten nodes as in one of a hundred thousand, where a full scan held
  // the table lock for milliseconds. A multimap rather than a list in report order: if the wall clock
  // steps back, report order and time order part, and a list would hide old records behind young ones.
  using ByTime = std::multimap<int64_t, Record*>;
  struct Record {
    nodeInfo info;
    ByTime::iterator at;  // this record's place in its group's byTime
  };
  struct Group {
    std::unordered_map<std::string, Record> nodes;  // Id -> record; nodes never move, so byTime may point in
    ByTime byTime;
    int64_t masters = 0;  // records with Master == 1
  };

  Guarded<std::unordered_map<std::string, Group>, BriefMutex> groups_;
};

// The group table of the service state (bound while a LocalState lives).
extern Slot<NodeInfoTable> mNodeInfos;

// Elects (Gid, Id) of report info of connection fd in mNodeInfos with the quota mSetHuiYuanNum, and
// starts the task that answers a master. "gid and id can not be empty" when either is empty.
Error NewConnect(const Node& info, int64_t fd);

}  // namespace kiv::server
