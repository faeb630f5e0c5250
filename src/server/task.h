// The coroutine type of a connection's task. An idle connection's task is suspended for most of its life,
// so it costs only its own frame and one pending wait on the socket: no executor, no chain of frames.
// It awaits asio coroutines (the message handlers) by running each in a task of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

 private:
  explicit DetachedTask(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// co_await WaitReadable{socket}: resumes on the thread that saw the socket readable (or closed, or shut
// down); yields the wait's error code.
template <class Socket>
struct WaitReadable {
  Socket& socket;
  boost::system::error_code ec{};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // std::allocator: the wait is allocated at its own size, not from a cache of larger blocks.
    socket.async_wait(
        boost::asio::socket_base::wait_read,
        boost::asio::bind_allocator(std::allocator<void>(), [this, h](boost::system::error_code e) {
          ec = e;
          h.resume();
        }));
  }
  boost::system::error_code await_resume() const noexcept { return ec; }
};

// co_await Spawned<T>{ex, awaitable}: runs the asio coroutine in a task of its own and resumes with its
// result; an exception it ends with is kept in error.
template <class T>
struct Spawned {
  boost::asio::io_context::executor_type ex;
  boost::asio::awaitable<T> aw;
  std::exception_ptr error{};
  T value{};
  std::coroutine_handle<> waiter{};
  std::atomic<bool> done{false};

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    waiter = h;
    boost::asio::co_spawn(ex, std::move(aw), [this](std::exception_ptr e, T v) {
      error = e;
      value = std::move(v);
      // Whichever side comes second goes on: this handler may run before await_suspend returns.
      if (done.exchange(true, std::memory_order_acq_rel)) waiter.resume();
    });
    return !done.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return std::move(value); }
};

}  // namespace kiv::server
