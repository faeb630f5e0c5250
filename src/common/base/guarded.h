// Data and the lock that guards it as one object: the data is reached only through a lock held for as
// long as the reference, so no code path can read or change it unlocked and every reader sees at a glance
// which lock covers what. Nothing here suspends: never keep a Locked across a co_await.
#pragma once

#include <mutex>
#include <utility>

namespace kiv {

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : data_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The data with the lock held until this object goes.
  template <typename U>
  class [[nodiscard]] Locked {
   public:
    Locked(Mutex& mu, U& data) : lock_(mu), data_(data) {}
    U* operator->() const { return &data_; }
    U& operator*() const { return data_; }

   private:
    std::lock_guard<Mutex> lock_;
    U& data_;
  };

  Locked<T> Lock() { return Locked<T>(mu_, data_); }
  Locked<const T> Lock() const { return Locked<const T>(mu_, data_); }

 private:
  // The lock goes into the data's tail padding where the ABI allows it: a connection's outbox state and its
  // lock then take 24 bytes instead of 32, per connection, tens of thousands of times over.
  [[no_unique_address]] T data_;
  mutable Mutex mu_;
};

}  // namespace kiv
