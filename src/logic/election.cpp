/*
 * Decides who belongs on a group's master list, working only on values the caller has already
 * read. Admit and Depart handle a single node, while Reselection rebuilds the list in stages. Its
 * constructor queues the current masters before AddCandidates appends ranked members, and Decide
 * relies on that order to settle ties. Removals collected by either step wait until
 * TakeRankRemovals hands them over.
 */
#include "logic/election.h"

#include <algorithm>
#include <utility>

namespace kiv::logic::election {

Admission Admit(std::vector<std::string> masters, const std::string& fd, int64_t quota) {
  if (std::find(masters.begin(), masters.end(), fd) != masters.end()) return {Admission::kConfirmed, {}};
  if (int64_t(masters.size()) >= quota) return {Admission::kFull, {}};
  masters.push_back(fd);
  return {Admission::kAdmitted, std::move(masters)};
}

Departure Depart(std::vector<std::string> masters, const std::string& fd) {
  Departure d;
  d.rest.reserve(masters.size());
  for (auto& m : masters) {
    if (m == fd) {
      d.listed = true;
    } else {
      d.rest.push_back(std::move(m));
    }
  }
  return d;
}

Reselection::Reselection(std::string group, std::vector<std::string> masters,
                         std::vector<model::Node> master_records)
    : group_(std::move(group)), masters_(std::move(masters)) {
  // Records naming another group are kept here too, so Decide can still announce those nodes as
  // slaves.
  for (auto& r : master_records) old_.insert_or_assign(r.Fd, std::move(r));
  for (const auto& m : masters_) {
    auto it = old_.find(m);
    if (it != old_.end() && it->second.GetNodeIndex().String() == group_) {
      candidates_.push_back(it->second);
    } else {
      removals_.push_back(m);
      changed_ = true;
    }
  }
}

void Reselection::AddCandidates(const std::vector<std::string>& ids, std::vector<model::Node> records) {
  std::unordered_map<std::string, model::Node> found;
  for (auto& r : records) found.insert_or_assign(r.Fd, std::move(r));
  for (const auto& id : ids) {
    // The constructor has already judged current masters; taking one again would list it twice.
    if (old_.contains(id)) continue;
    auto it = found.find(id);
    if (it != found.end() && it->second.GetNodeIndex().String() == group_) {
      candidates_.push_back(it->second);
    } else {
      removals_.push_back(id);
    }
  }
}

std::vector<std::string> Reselection::TakeRankRemovals() { return std::exchange(removals_, {}); }

Reselection::Plan Reselection::Decide(int64_t quota) {
  const size_t keep = quota < 1 ? 0 : size_t(quota);
  if (candidates_.size() > keep) {
    // A master scoring 10 and a newcomer scoring 11 both count as 11, and the stable sort leaves
    // the master first; a newcomer with 12 wins.
    auto adjusted = [&](const model::Node& r) { return r.GetScore() + (old_.contains(r.Fd) ? 1 : 0); };
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [&](const model::Node& a, const model::Node& b) { return adjusted(a) > adjusted(b); });
    candidates_.resize(keep);
  }
  Plan plan;
  bool changed = changed_;
  if (!candidates_.empty()) {
    // Kept nodes are erased from this copy, so what remains are the masters to demote.
    auto old = old_;
    plan.list.reserve(candidates_.size());
    for (const auto& r : candidates_) {
      plan.list.push_back(r.Fd);
      if (old.erase(r.Fd) == 0) {
        plan.announce.push_back(model::NodePublish{r.Fd, model::NodeLevelMaster});
        changed = true;
      }
    }
    // Current masters cut by the quota or now of another group, in master-list order.
    for (const auto& m : masters_) {
      if (old.erase(m) != 0) {
        plan.announce.push_back(model::NodePublish{m, model::NodeLevelSlave});
        changed = true;
      }
    }
  }
  // A master's missing record is enough to set this, even with nothing to announce.
  plan.write = changed;
  if (!changed) plan.list.clear();
  return plan;
}

}  // namespace kiv::logic::election
