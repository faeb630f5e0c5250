// The connection registry: every upgraded connection of this instance, keyed by its socket descriptor,
// in 128 shards that each have their own reader/writer lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "common/base/error.h"
#include "common/base/slot.h"

namespace kiv::model {

// What the registry holds. The registry never owns a connection's life: the connection's reader closes
// it, after taking it out of the registry. The object stays valid for as long as anyone holds it.
class Connection {
 public:
  virtual ~Connection() = default;
  // The descriptor of the connection's socket; fixed for the life of the object.
  virtual int64_t Fd() const = 0;
  // Queues msg as one text frame and returns at once; the error of a connection that is already over
  // or over its outbound bound.
  virtual Error WriteText(std::string_view msg) = 0;
};

using ConnPtr = std::shared_ptr<Connection>;

// One part of the registry. A lock is held only for the one map operation, never while a connection is
// written to, and no operation takes two shard locks.
struct Shard {
  std::shared_mutex mux;
  // Absent until the first Add; once made it stays, empty or not, for the life of the process.
  std::unique_ptr<std::unordered_map<int64_t, ConnPtr>> cons;

  // Stores fd -> conn, replacing an entry with the same descriptor.
  void Add(int64_t fd, ConnPtr conn);
  // The connection registered under fd, or nullptr.
  ConnPtr Get(int64_t fd);
  void Remove(int64_t fd);
};

struct Cons {
  static constexpr int64_t kShards = 128;
  std::array<Shard, kShards> cons;

  // Registers conn under its descriptor and returns the descriptor.
  int64_t Connect(ConnPtr conn);
  // nullptr for a descriptor with no entry, negative ones included.
  ConnPtr Get(int64_t fd);
  void Remove(int64_t fd);
  // The shard of a descriptor: fd % 128 for fd >= 0; nullptr for a negative one.
  Shard* ShardOf(int64_t fd);
};

// The registry of the service state; bound, empty, before the listener opens.
extern Slot<Cons> ConnPool;

}  // namespace kiv::model
