#include "model/conn.h"

#include <mutex>
#include <utility>

namespace kiv::model {

Slot<Cons> ConnPool;

// A replaced or removed entry is let go after the lock is released: dropping the last reference to a
// connection may run its destructor, which is not map work.
void Shard::Add(int64_t fd, ConnPtr conn) {
  std::unique_lock lock(mux);
  if (!cons) cons = std::make_unique<std::unordered_map<int64_t, ConnPtr>>();
  std::swap((*cons)[fd], conn);
}

ConnPtr Shard::Get(int64_t fd) {
  std::shared_lock lock(mux);
  if (!cons) return nullptr;
  auto it = cons->find(fd);
  return it == cons->end() ? nullptr : it->second;
}

void Shard::Remove(int64_t fd) {
  std::unordered_map<int64_t, ConnPtr>::node_type gone;
  std::unique_lock lock(mux);
  if (cons) gone = cons->extract(fd);
}

Shard* Cons::ShardOf(int64_t fd) { return fd < 0 ? nullptr : &cons[size_t(fd % kShards)]; }

int64_t Cons::Connect(ConnPtr conn) {
  int64_t fd = conn->Fd();
  if (Shard* s = ShardOf(fd)) s->Add(fd, std::move(conn));
  return fd;
}

ConnPtr Cons::Get(int64_t fd) {
  Shard* s = ShardOf(fd);
  return s ? s->Get(fd) : nullptr;
}

void Cons::Remove(int64_t fd) {
  if (Shard* s = ShardOf(fd)) s->Remove(fd);
}

}  // namespace kiv::model
