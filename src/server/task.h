// The coroutine type of a connection's task. An idle connection's task is suspended for most of its life,
// so it costs only its own frame and one pending wait on the socket: no executor, no chain of frames.
// It awaits asio coroutines (the message handlers) by running each in a task of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

namespace kiv::server {

class DetachedTask {
 public:
  struct promise_type {
    DetachedTask get_return_object() noexcept {
      return DetachedTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // The task's body catches what it can; anything else is a broken invariant.
    void unhandled_exception() noexcept { std::terminate(); }
  };

  DetachedTask(DetachedTask&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  DetachedTask& operator=(DetachedTask&&) = delete;
  ~DetachedTask() {
    if (h_) h_.destroy();
  }

  // Runs the task on the calling thread up to its first suspension; from then on it owns itself and
  // frees its frame when it ends.
  void Start() && { std::exchange(h_, {}).resume(); }

  // Starts the task later, on a thread of the executor's context: a task of its own for work that never
  // waits, without what co_spawn adds around an asio coroutine (its frames and one more trip through
  // the scheduler when the coroutine ends without having waited).
  template <class Executor>
  void Post(const Executor& ex) && {
    boost::asio::post(ex, [t = std::move(*this)]() mutable { std::move(t).Start(); });
  }

 private:
  explicit DetachedTask(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Allocates exactly what is asked for. asio's default (its per-thread cache of recycled blocks) would
// give an idle connection's wait whatever larger block the thread freed last.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// co_await WaitReadable{socket}: resumes on the thread that saw the socket readable (or closed, or shut
// down); yields the wait's error code.
template <class Socket>
struct WaitReadable {
  Socket& socket;
  boost::system::error_code ec{};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    socket.async_wait(
        boost::asio::socket_base::wait_read,
        boost::asio::bind_allocator(ExactAllocator<void>(), [this, h](boost::system::error_code e) {
          ec = e;
          h.resume();
        }));
  }
  boost::system::error_code await_resume() const noexcept { return ec; }
};

// Runs asio coroutines, one at a time, each in a task of its own, and resumes the awaiting task with the
// result: arm it with an awaitable, then co_await it. An exception the coroutine ends with is kept in
// error. Keep it in a named variable: g++ 12 destroys members of a temporary awaiter twice.
template <class T>
class Spawned {
 public:
  explicit Spawned(boost::asio::io_context::executor_type ex) : ex_(ex) {}
  // Only while nothing is in flight.
  Spawned(Spawned&& o) noexcept
      : error(std::move(o.error)), value(std::move(o.value)), ex_(o.ex_), aw_(std::move(o.aw_)) {}

  void Arm(boost::asio::awaitable<T> aw) {
    aw_ = std::move(aw);
    error = nullptr;
    value = T{};
    done_.store(false, std::memory_order_relaxed);
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    waiter_ = h;
    boost::asio::co_spawn(ex_, std::move(aw_), [this](std::exception_ptr e, T v) {
      error = e;
      value = std::move(v);
      // Whichever side comes second goes on: this handler may run before await_suspend returns.
      if (done_.exchange(true, std::memory_order_acq_rel)) waiter_.resume();
    });
    return !done_.exchange(true, std::memory_order_acq_rel);
  }
  void await_resume() const noexcept {}

  std::exception_ptr error;
  T value{};

 private:
  boost::asio::io_context::executor_type ex_;
  boost::asio::awaitable<T> aw_;
  std::coroutine_handle<> waiter_;
  std::atomic<bool> done_{false};
};

}  // namespace kiv::server
