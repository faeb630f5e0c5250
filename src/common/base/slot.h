// A process-wide name for one part of the service state. The state itself lives in an object that main
// builds (tests build their own); constructing that object binds the names to its parts, destroying it
// unbinds them. Code deep in the call tree keeps reaching the registry or the store by name without a
// parameter threaded through every layer, yet nothing owns state at namespace scope, and a test that
// builds a fresh object starts from fresh state instead of resetting what an earlier test left.
//
// Binding is not synchronised: bind before any thread that reads the name starts, unbind after they end.
// Reading a bound name costs one pointer load.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

namespace kiv {

template <typename T>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  T* operator->() const noexcept { return p_.get(); }
  T& operator*() const noexcept { return *p_; }
  // For holders that must keep the part alive past the binding (a client a coroutine still uses).
  const std::shared_ptr<T>& shared() const noexcept { return p_; }

  // Binds the slot for this object's lifetime. A slot holds one binding at a time: a second state object
  // built while the first lives is a wiring fault, reported at once rather than silently mixing the two.
  class [[nodiscard]] Binding {
   public:
    Binding(Slot& slot, std::shared_ptr<T> part) : slot_(slot) {
      if (slot_.p_) throw std::logic_error("a process-wide name was bound twice");
      slot_.p_ = std::move(part);
    }
    // A part owned by the state object itself: the slot refers to it without owning it.
    Binding(Slot& slot, T& part) : Binding(slot, std::shared_ptr<T>(std::shared_ptr<void>(), &part)) {}
    ~Binding() { slot_.p_.reset(); }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    Slot& slot_;
  };

 private:
  std::shared_ptr<T> p_;
};

}  // namespace kiv
