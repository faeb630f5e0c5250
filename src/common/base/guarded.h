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
  mutable Mutex mu_;
  T data_;
};

}  // namespace kiv
