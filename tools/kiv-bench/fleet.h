// One worker process's share of the simulated fleet: its nodes, their connections and reports, and the
// bookkeeping that tells an answered report from a lost one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "options.h"
#include "stats.h"

namespace kiv::bench {

// Messages from a worker to the coordinator.
enum class WorkerMsg : uint32_t {
  kProgress = 1,  // payload: Counters, then the latency histogram of the answers since the last one
  kReady = 2,     // every connection of the worker is open; a scenario with reports then waits for kGo
  kFinal = 3,     // payload: Result::Serialize()
};

// Bytes from the coordinator to a worker: kGo starts the reports once every worker is connected; any
// other byte, or end of file, stops the worker.
inline constexpr char kGo = 'G';

// Runs worker `index` of `count` on the calling thread until the scenario ends or a stop byte (or end of
// file) arrives on control_fd. send delivers messages to the coordinator. Returns the worker's result.
Result RunWorker(const Options& o, uint32_t index, uint32_t count, int control_fd,
                 const std::function<void(WorkerMsg, std::string_view)>& send);

// The role message's "key" and the "Fd" of its value; both empty when text is not a role message.
struct RoleMessage {
  std::string_view key;
  std::string_view fd;
};
RoleMessage ParseRoleMessage(std::string_view text);

// Which worker simulates global node j, and the node's Gid index. Nodes of one Gid share a worker, so
// each worker sees whole election groups.
uint32_t GidOf(const Options& o, uint64_t node);
uint32_t WorkerOf(const Options& o, uint64_t node);

}  // namespace kiv::bench
