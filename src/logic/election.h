// The election's decisions as pure functions: each takes what the store answered and returns what to
// write and announce. No I/O, no clock, no process state, so tables of cases can drive every rule; the
// engine (logic/master) is the shell that reads, calls these and writes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/node.h"

namespace kiv::logic::election {

// A report of a node against its group's master list.
struct Admission {
  enum Outcome {
    kConfirmed,  // already listed: announce it as master, write nothing
    kAdmitted,   // room left: write `list` (the node appended) and announce it as master
    kFull,       // no room: re-selection decides
  } outcome;
  std::vector<std::string> list;  // kAdmitted: the list to write
};
Admission Admit(std::vector<std::string> masters, const std::string& fd, int64_t quota);

// A departure: the list without fd, in stored order, when fd was listed (the caller writes it unless it
// is empty); whether it was listed.
struct Departure {
  bool listed = false;
  std::vector<std::string> rest;
};
Departure Depart(std::vector<std::string> masters, const std::string& fd);

// Re-selection of a group, in the two steps its reads come in.
class Reselection {
 public:
  // Step one, the current master list and the records read for it: masters whose record is gone or now
  // names another group leave the rank set (RankRemovals), the others stay candidates first.
  Reselection(std::string group, std::vector<std::string> masters, std::vector<model::Node> master_records);

  // Step two, the best-ranked members and their records: those without a record in the group leave the
  // rank set; the rest join the candidates after the current masters, in rank order.
  void AddCandidates(const std::vector<std::string>& ids, std::vector<model::Node> records);

  // Rank-set members to remove, in the order the steps found them; drained by each call.
  std::vector<std::string> TakeRankRemovals();

  struct Plan {
    bool write = false;                        // write `list` as the new master list
    std::vector<std::string> list;             // the new master list, best first when cut
    std::vector<model::NodePublish> announce;  // new masters (Level 1), then masters cut (Level 2)
  };
  // Cuts the candidates to the quota (a quota below 1 admits nobody). A current master keeps its place
  // against a newcomer whose score exceeds its own by at most 1.
  Plan Decide(int64_t quota);

 private:
  std::string group_;
  std::vector<std::string> masters_;
  std::unordered_map<std::string, model::Node> old_;  // current masters' records by Fd, any group
  std::vector<model::Node> candidates_;
  std::vector<std::string> removals_;
  bool changed_ = false;
};

}  // namespace kiv::logic::election
