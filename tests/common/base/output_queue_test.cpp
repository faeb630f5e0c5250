// The output queue against real pipes and files: a destination that stops taking bytes costs the pushers
// nothing but drops, whatever was accepted comes out whole and in order, and Flush means written.
#include "common/base/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/pipe.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::Pipe;
using WallClock = std::chrono::steady_clock;  // to bound how long a call took, nothing else

// Far longer than any push should take, even on a loaded machine; a push that waited for the pipe would
// wait for ever.
constexpr auto kPrompt = 2s;

// The entry pusher t makes i-th: "t<t> <i> " and padding, size bytes with the line feed.
std::string Entry(int t, int i, size_t size) {
  std::string e = "t" + std::to_string(t) + " " + std::to_string(i) + " ";
  if (e.size() + 1 < size) e.append(size - 1 - e.size(), char('a' + t));
  e.push_back('\n');
  return e;
}

TEST(OutputQueueTest, UnreadPipeNeverStallsPushersAndKeepsTheQueueBounded) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  constexpr size_t kCap = 64 << 10;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  constexpr size_t kSize = 100;  // 2 MB in all: thirty times the cap and the pipe together
  auto queue = std::make_unique<OutputQueue>(pipe.write_end(), kCap);

  std::atomic<bool> pushing{true};
  std::atomic<size_t> most_queued{0};
  std::thread watch([&] {
    while (pushing.load()) {
      size_t q = queue->queued_bytes();
      if (q > most_queued.load()) most_queued.store(q);
      std::this_thread::yield();
    }
  });
  std::vector<std::vector<char>> accepted(kThreads,
                                          std::vector<char>(kPerThread));  // a byte each: no shared words
  std::vector<WallClock::duration> slowest(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string e = Entry(t, i, kSize);
        auto start = WallClock::now();
        accepted[t][i] = queue->Push(e);
        slowest[t] = std::max(slowest[t], WallClock::now() - start);
      }
    });
  }
  for (auto& th : threads) th.join();
  pushing = false;
  watch.join();

  size_t accepted_count = 0;
  for (const auto& a : accepted) accepted_count += size_t(std::count(a.begin(), a.end(), char(1)));
  for (auto s : slowest) EXPECT_LT(s, kPrompt);
  EXPECT_LE(most_queued.load(), kCap);
  EXPECT_LE(queue->queued_bytes(), kCap);
  EXPECT_GT(queue->dropped(), 0u);
  EXPECT_EQ(accepted_count + queue->dropped(), size_t(kThreads * kPerThread));

  // A late reader gets every accepted entry, whole, and each pusher's in the order pushed.
  pipe.Drain();
  ASSERT_TRUE(queue->Flush(10s));
  EXPECT_EQ(queue->written() + queue->dropped(), uint64_t(kThreads * kPerThread));
  queue.reset();
  std::string text = pipe.CloseWriteAndCollect();
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a cut entry at the end";
    std::string line = text.substr(at, end + 1 - at);
    at = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= next[t] && i < kPerThread) << line;
    EXPECT_EQ(line, Entry(t, i, kSize));
    EXPECT_TRUE(accepted[t][i]) << line;
    for (int skipped = next[t]; skipped < i; ++skipped) EXPECT_FALSE(accepted[t][skipped]) << t << " " << i;
    next[t] = i + 1;
    ++lines;
  }
  EXPECT_EQ(lines, accepted_count);
}

// Entries of every size, around the sizes the writer cuts its writes at, come out byte for byte in order.
TEST(OutputQueueTest, EntriesOfAnySizeComeOutWholeAndInOrder) {
  const size_t sizes[] = {
      1, 2, 99, PIPE_BUF - 1, PIPE_BUF, PIPE_BUF + 1, 3 * PIPE_BUF, 64 << 10, (64 << 10) + 1, 300 << 10};
  struct Destination {
    const char* name;
    bool file;
  };
  for (const Destination d : {Destination{"pipe", false}, Destination{"file", true}}) {
    SCOPED_TRACE(d.name);
    Pipe pipe(65536);
    ASSERT_TRUE(pipe.ok());
    std::string path = ::testing::TempDir() + "/kiv_output_queue_" + std::to_string(::getpid());
    int fd = d.file ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600) : pipe.write_end();
    ASSERT_GE(fd, 0);
    if (!d.file) pipe.Drain();
    std::string want;
    {
      OutputQueue queue(fd);
      for (int round = 0; round < 3; ++round) {
        for (size_t size : sizes) {
          std::string e = Entry(round, int(size), size + 16);
          want += e;
          ASSERT_TRUE(queue.Push(e));
        }
      }
      ASSERT_TRUE(queue.Flush(10s));
      EXPECT_EQ(queue.dropped(), 0u);
    }
    std::string got;
    if (d.file) {
      ::close(fd);
      std::ifstream in(path, std::ios::binary);
      got.assign(std::istreambuf_iterator<char>(in), {});
      std::remove(path.c_str());
    } else {
      got = pipe.CloseWriteAndCollect();
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// Flush returns once everything pushed before it is in the destination: a file read right after holds it.
TEST(OutputQueueTest, FlushMeansWritten) {
  std::string path = ::testing::TempDir() + "/kiv_output_flush_" + std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  {
    OutputQueue queue(fd);
    std::string want;
    for (int i = 0; i < 200; ++i) {
      std::string e = Entry(0, i, 40);
      ASSERT_TRUE(queue.Push(e));
      want += e;
      if (i % 50 == 49) {
        ASSERT_TRUE(queue.Flush());
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want) << i;
      }
    }
    EXPECT_EQ(queue.written(), 200u);
  }
  ::close(fd);
  std::remove(path.c_str());
}

// A destination that takes nothing: Flush gives up after its patience, and the queue can still be
// destroyed, its writer no longer waiting for room that never comes. Once the reader is gone a write fails
// with EPIPE, which neither kills the process (SIGPIPE) nor goes unnoticed.
TEST(OutputQueueTest, StuckDestinationBoundsFlushAndDestruction) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto queue = std::make_unique<OutputQueue>(pipe.write_end(), 1 << 20);
  std::string e(1000, 'x');
  e.push_back('\n');
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(queue->Push(e));  // 100 KB, far more than the pipe holds

  auto start = WallClock::now();
  EXPECT_FALSE(queue->Flush(100ms));
  EXPECT_LT(queue->written(), 100u);
  queue.reset();  // waits out its own patience, then stops the writer
  EXPECT_LT(WallClock::now() - start, 10s);

  pipe.CloseRead();
  {
    OutputQueue gone(pipe.write_end());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gone.Push(e));
    EXPECT_TRUE(gone.Flush());
    EXPECT_EQ(gone.dropped(), 3u);
    EXPECT_EQ(gone.written(), 0u);
  }
}

}  // namespace
}  // namespace kiv
