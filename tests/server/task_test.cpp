// The gateway's own task type: an awaited call whose completion comes before or after the task suspends,
// an exception as a call's result, tasks that never start, and the readiness wait on real sockets.
#include "server/task.h"

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Long enough for a loaded machine under ASan; only a broken task ever waits this long.
constexpr std::chrono::seconds kLimit(60);

std::string Text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// What a task saw of one call.
struct Outcome {
  int value = 0;
  std::string error;  // the exception's text; empty when the call returned
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{" << o.value << ", \"" << o.error << "\"}";
  }
};

Outcome Seen(const Spawned<int>& call) { return {call.value, call.error ? Text(call.error) : ""}; }

// A handler's shape: it answers v or throws. One that waits (a post) completes through the context's queue,
// after the awaiting task has suspended. One whose wait completes inline (a dispatch on a thread running the
// context) is resumed at once, and co_spawn then hands its completion over before co_spawn returns: the
// awaiting task is resumed before it has suspended.
asio::awaitable<int> Call(int v, bool waits, bool throws) {
  if (waits) {
    co_await asio::post(asio::use_awaitable);
  } else {
    co_await asio::dispatch(asio::use_awaitable);
  }
  if (throws) throw std::runtime_error("call " + std::to_string(v) + " failed");
  co_return v;
}

struct Step {
  int value;
  bool waits;
  bool throws;
  Outcome Expected() const {
    return throws ? Outcome{0, "call " + std::to_string(value) + " failed"} : Outcome{value, ""};
  }
};

// Awaits each step through one Spawned, as the reader task does with its calls.
DetachedTask AwaitEach(Spawned<int>& call, std::vector<Step> steps, std::vector<Outcome>& seen) {
  for (const Step& s : steps) {
    call.Arm(Call(s.value, s.waits, s.throws));
    co_await call;
    seen.push_back(Seen(call));
  }
}

struct Completion {
  const char* name;
  Step step;
  bool resumed_before_suspending;
};

void PrintTo(const Completion& c, std::ostream* os) { *os << c.name; }

class SpawnedTest : public ::testing::TestWithParam<Completion> {};

// Both orders of the race between the call's completion and the task's suspension end with the task
// resumed once, holding the call's result; a thrown exception arrives as a value, not in the task.
TEST_P(SpawnedTest, TaskGetsTheResultOnceWhicheverSideComesSecond) {
  const Completion c = GetParam();
  asio::io_context io;
  Spawned<int> call(io.get_executor());
  std::vector<Outcome> seen;
  bool done_when_start_returned = false;
  asio::post(io, [&] {
    AwaitEach(call, {c.step}, seen).Start();
    done_when_start_returned = !seen.empty();
  });
  io.run();  // returns once nothing is pending: a task never resumed leaves seen empty
  EXPECT_EQ(done_when_start_returned, c.resumed_before_suspending) << "the other order was taken";
  EXPECT_EQ(seen, std::vector<Outcome>{c.step.Expected()});
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SpawnedTest,
    ::testing::Values(Completion{"ReturnsBeforeTheTaskSuspends", {7, false, false}, true},
                      Completion{"ReturnsAfterTheTaskSuspends", {7, true, false}, false},
                      Completion{"ThrowsBeforeTheTaskSuspends", {7, false, true}, true},
                      Completion{"ThrowsAfterTheTaskSuspends", {7, true, true}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One Spawned carries many calls: each re-arm forgets the previous call's result, error and order.
TEST(SpawnedReuseTest, EachCallOfARearmedSpawnedHasItsOwnResult) {
  const std::vector<Step> steps = {
      {1, false, true}, {2, true, false}, {3, false, false},
      {4, true, true},  {5, true, false}, {6, false, false},
  };
  asio::io_context io;
  Spawned<int> call(io.get_executor());
  std::vector<Outcome> seen;
  asio::post(io, [&] { AwaitEach(call, steps, seen).Start(); });
  io.run();
  std::vector<Outcome> want;
  for (const Step& s : steps) want.push_back(s.Expected());
  EXPECT_EQ(seen, want);
}

DetachedTask AwaitMany(Spawned<int>& call, int calls, std::atomic<int>& wrong, std::atomic<int>& finished) {
  for (int i = 0; i < calls; ++i) {
    Step s{i, i % 3 != 0, i % 7 == 0};
    call.Arm(Call(s.value, s.waits, s.throws));
    co_await call;
    if (!(Seen(call) == s.Expected())) wrong.fetch_add(1);
  }
  finished.fetch_add(1);
}

// With two threads running the context, a call's completion may run on the other thread while the task is
// still suspending: the two sides meet on one flag, and neither a resumption nor a result may be lost.
TEST(SpawnedReuseTest, CompletionsOnAnotherThreadResumeEveryTaskOnce) {
  constexpr int kTasks = 4;
  constexpr int kCalls = 2000;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::unique_ptr<Spawned<int>>> calls;
  std::atomic<int> wrong{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < kTasks; ++t) {
    calls.push_back(std::make_unique<Spawned<int>>(io.get_executor()));
    asio::post(io, [&, t] { AwaitMany(*calls[t], kCalls, wrong, finished).Start(); });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (finished.load() < kTasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(finished.load(), kTasks) << "a task was never resumed";
  EXPECT_EQ(wrong.load(), 0);
  guard.reset();
  if (finished.load() < kTasks) io.stop();
  for (auto& th : threads) th.join();
}

// Holds a copy of held in its frame for as long as the frame lives.
DetachedTask Hold([[maybe_unused]] std::shared_ptr<int> held, bool& ran) {
  ran = true;
  co_return;
}

struct Fate {
  const char* name;
  void (*act)(DetachedTask);
  bool runs;
};

void PrintTo(const Fate& f, std::ostream* os) { *os << f.name; }

class DetachedTaskTest : public ::testing::TestWithParam<Fate> {};

// A task's frame is freed exactly once whatever becomes of it: destroyed by its handle while it has not
// started, by itself when it ends. A leak shows in the use count (and under ASan), a second free crashes.
TEST_P(DetachedTaskTest, FrameIsFreedOnceWhateverBecomesOfTheTask) {
  const Fate f = GetParam();
  auto held = std::make_shared<int>(0);
  bool ran = false;
  DetachedTask task = Hold(held, ran);
  ASSERT_EQ(held.use_count(), 2);
  ASSERT_FALSE(ran) << "a task starts only when told to";
  f.act(std::move(task));
  EXPECT_EQ(ran, f.runs);
  EXPECT_EQ(held.use_count(), 1) << "the frame outlived the task";
}

INSTANTIATE_TEST_SUITE_P(
    Fates, DetachedTaskTest,
    ::testing::Values(Fate{"DroppedUnstarted", [](DetachedTask) {}, false},
                      Fate{"MovedThenDropped", [](DetachedTask t) { DetachedTask other(std::move(t)); },
                           false},
                      Fate{"PostedToAContextThatNeverRuns",
                           [](DetachedTask t) {
                             asio::io_context io;
                             std::move(t).Post(io.get_executor());
                           },
                           false},
                      Fate{"Started", [](DetachedTask t) { std::move(t).Start(); }, true},
                      Fate{"PostedAndRun",
                           [](DetachedTask t) {
                             asio::io_context io;
                             std::move(t).Post(io.get_executor());
                             io.run();
                           },
                           true}),
    [](const auto& info) { return std::string(info.param.name); });

DetachedTask RecordThread(std::thread::id& ran_on) {
  ran_on = std::this_thread::get_id();
  co_return;
}

TEST(DetachedTaskPostTest, PostedTaskRunsOnTheContextsThreadNotTheCallers) {
  asio::io_context io;
  std::thread::id ran_on;
  RecordThread(ran_on).Post(io.get_executor());
  EXPECT_EQ(ran_on, std::thread::id()) << "Post ran the task on the calling thread";
  std::thread::id io_thread;
  std::thread th([&] {
    io_thread = std::this_thread::get_id();
    io.run();
  });
  th.join();
  EXPECT_EQ(ran_on, io_thread);
}

// A connected pair of loopback TCP sockets.
std::pair<tcp::socket, tcp::socket> Connected(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(io);
  tcp::socket peer(io);
  ours.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  return {std::move(ours), std::move(peer)};
}

DetachedTask AwaitReadable(tcp::socket& socket, std::optional<error_code>& got) {
  WaitReadable<tcp::socket> readable{socket};
  got = co_await readable;
}

struct Readiness {
  const char* name;
  void (*act)(tcp::socket& ours, tcp::socket& peer);
  error_code wait_yields;
  const char* read_then;  // what a read after the wait gets: bytes, "eof", or nullptr for no read
};

void PrintTo(const Readiness& r, std::ostream* os) { *os << r.name; }

class WaitReadableTest : public ::testing::TestWithParam<Readiness> {};

// The wait stays pending while nothing arrives, fires for bytes, an end of stream or a shutdown of our own
// side (how a passed deadline ends a reader's wait), and takes nothing from the socket.
TEST_P(WaitReadableTest, FiresForWhatMakesTheSocketReadable) {
  const Readiness r = GetParam();
  asio::io_context io;
  auto [ours, peer] = Connected(io);
  std::optional<error_code> got;
  AwaitReadable(ours, got).Start();
  io.poll();
  ASSERT_FALSE(got) << "resumed with nothing to read";
  r.act(ours, peer);
  io.run_for(kLimit);  // returns as soon as the task has been resumed and nothing else is pending
  ASSERT_TRUE(got) << "the wait never fired";
  EXPECT_EQ(*got, r.wait_yields) << got->message();
  if (r.read_then == nullptr) return;
  std::string want = r.read_then;
  std::string bytes(want == "eof" ? 1 : want.size(), '\0');
  error_code ec;
  size_t n = asio::read(ours, asio::buffer(bytes), ec);
  if (want == "eof") {
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  } else {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(bytes.substr(0, n), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, WaitReadableTest,
    ::testing::Values(
        Readiness{
            "PeerSends",
            [](tcp::socket&, tcp::socket& peer) { asio::write(peer, asio::buffer(std::string("hello"))); },
            {},
            "hello"},
        Readiness{"PeerCloses", [](tcp::socket&, tcp::socket& peer) { peer.close(); }, {}, "eof"},
        Readiness{"OurSideShutDown",
                  [](tcp::socket& ours, tcp::socket&) { ours.shutdown(tcp::socket::shutdown_both); },
                  {},
                  "eof"},
        Readiness{"OurSideClosed", [](tcp::socket& ours, tcp::socket&) { ours.close(); },
                  asio::error::operation_aborted, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::server
