// The output queue's writer thread: batches of whole entries, drop accounting and the once-a-second notices.
#include "common/base/output_queue.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/base/mutex.h"

namespace kiv {
namespace {

using Duration = SteadyClock::duration;

// Most bytes in one write to a regular file: a file opened for appending takes every write whole, and
// larger writes cost less per byte.
constexpr size_t kFileWrite = size_t(64) << 10;
// To anything else (a pipe, a socket, a terminal) at most PIPE_BUF bytes, which a pipe takes whole even
// with other writers on it (standard error sent to the same pipe, another process): the guarantee an
// entry had when it was written on its own. A longer entry goes out alone, in pieces of that size, which is
// all a pipe ever took whole.
constexpr size_t kStreamWrite = PIPE_BUF;
// How long the writer waits for room in a pipe or socket before it looks whether it is to stop.
constexpr int kRoomWaitMs = 100;
// How often a destination's kind is looked at again (tests and operators may point standard output
// elsewhere while the process runs; only the write size depends on it).
constexpr Duration kRecheckPeriod = std::chrono::seconds(1);
constexpr Duration kNoticePeriod = std::chrono::seconds(1);
// Batch buffers above this are given back once written, so that a burst does not keep its memory.
constexpr size_t kKeepCapacity = size_t(256) << 10;
// After a write the writer waits this long before it looks for more, instead of being woken by the next
// entry: at a service's pace (an entry every few tens of microseconds) a wake-up per entry cost about four
// times the write it saved, in futex calls and context switches (log_bench, BM_PacedPrintStdout). So an
// entry made while the writer is busy or waiting here goes out within about this long, in a batch; one made
// while it sleeps, idle, wakes it at once.
constexpr Duration kLinger = std::chrono::milliseconds(1);

size_t WriteSizeFor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return kFileWrite;
  return kStreamWrite;
}

std::string WriteErrorText(int err) {
  return "write error: " + std::string(err == 0 ? "short write" : std::strerror(err));
}

// A SIGPIPE the writer's own write raised: blocked on this thread, so the write just fails with EPIPE; taken
// here so that it does not stay pending.
void TakePendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec zero{};
  while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

struct OutputQueue::State {
  State(int f, size_t c) : fd(f), cap(c) {}

  const int fd;
  const size_t cap;

  // Shared by the pushers and the writer. Pushers append under it; the writer swaps the whole of pending
  // out under it and writes without it.
  BriefMutex mu;
  std::string pending;          // entries not yet taken by the writer, back to back
  std::vector<uint32_t> sizes;  // their lengths, so that batches are cut between entries
  size_t queued = 0;            // bytes pushed and neither written nor lost; <= cap
  bool writer_idle = false;     // the writer found nothing to do and sleeps, or is about to

  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> pushed{0};  // entries accepted
  std::atomic<uint64_t> done{0};    // entries accepted, then written or lost
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> written{0};

  // The writer's sleep: a pusher that finds it idle sets wake.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool wake = false;  // guarded by wake_mu

  // Flush and the destructor wait here for progress and for the writer's end.
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  std::atomic<int> flush_waiters{0};
  bool exited = false;  // guarded by flush_mu

  // Held while the writer calls into the listener, so that Detach can wait a call out.
  std::mutex listener_mu;
  Listener* listener = nullptr;                              // guarded by listener_mu
  std::optional<SteadyClock::time_point> last_error_report;  // guarded by listener_mu

  std::thread thread;  // not joinable when it could not be started: Push then writes itself
  std::thread::id writer_id;

  // Writer-only state.
  struct Drops {
    uint64_t seen = 0;                    // dropped as of the last look
    uint64_t unreported = 0;              // not yet in a notice
    uint64_t episode = 0;                 // since the drops began
    bool open = false;                    // drops began and no recovery notice went out yet
    SteadyClock::time_point since{};      // start of the period the next notice covers
    SteadyClock::time_point last_drop{};  // when drops were last seen
  } drops;
  size_t write_size = kStreamWrite;
  bool stream = true;  // not a regular file: written in pieces the destination has room for
  SteadyClock::time_point write_size_checked{};

  void LookAtDestination(SteadyClock::time_point now) {
    write_size = WriteSizeFor(fd);
    stream = write_size == kStreamWrite;
    write_size_checked = now;
  }

  void Wake() {
    {
      std::lock_guard lock(wake_mu);
      wake = true;
    }
    wake_cv.notify_one();
  }

  void NotifyProgress() {
    if (flush_waiters.load() == 0) return;
    std::lock_guard lock(flush_mu);
    flush_cv.notify_all();
  }

  void ReportWriteError(int err) {
    std::lock_guard lock(listener_mu);
    auto now = SteadyClock::now();
    if (last_error_report && now - *last_error_report < kNoticePeriod) return;
    last_error_report = now;
    std::string what = WriteErrorText(err);
    if (listener != nullptr) {
      listener->WriteFailed(what);
    } else {
      what.push_back('\n');
      (void)!::write(STDERR_FILENO, what.data(), what.size());
    }
  }

  // Waits until a pipe or socket has room for kStreamWrite bytes (poll's POLLOUT: a free page in a pipe, a
  // quarter of the send buffer in a socket), so that the write after it does not block; false when the
  // writer is to stop first. A write that blocked on a reader who never comes would keep the writer, and
  // whoever waits for it to end, there for ever.
  bool WaitForRoom() {
    for (;;) {
      if (stopping.load()) return false;
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, kRoomWaitMs);
      if (r > 0 || (r < 0 && errno != EINTR)) return true;  // room, or an error the write will tell
    }
  }

  // Writes [p, p + n) whole; returns the bytes written before a failure, whose errno goes to *err (0 for a
  // write that took nothing, kStopped when the writer was told to stop while it waited for room).
  static constexpr int kStopped = -1;
  size_t WriteAll(const char* p, size_t n, int* err) {
    size_t out = 0;
    while (out < n) {
      size_t piece = n - out;
      if (stream) {
        if (!WaitForRoom()) {
          *err = kStopped;
          return out;
        }
        piece = std::min(piece, kStreamWrite);
      }
      ssize_t w = ::write(fd, p + out, piece);
      if (w > 0) {
        out += size_t(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      // A destination someone made non-blocking: wait for room, as a blocking one would.
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping.load()) {
        pollfd pfd{fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, 100);
        continue;
      }
      *err = w < 0 ? errno : 0;
      if (*err == EPIPE) TakePendingSigpipe();
      return out;
    }
    return out;
  }

  // Entries [first, first + count) of a batch, bytes long, are out of the queue: written or lost.
  void Finish(size_t bytes, uint64_t count, uint64_t lost) {
    {
      std::lock_guard lock(mu);
      queued -= bytes;
    }
    written.fetch_add(count - lost);
    if (lost > 0) dropped.fetch_add(lost);
    done.fetch_add(count);
    NotifyProgress();
  }

  // Writes a batch in writes of whole entries, at most write_size bytes each (one longer entry alone).
  void WriteBatch(const std::string& batch, const std::vector<uint32_t>& lengths) {
    size_t at = 0;
    for (size_t i = 0; i < lengths.size();) {
      size_t bytes = lengths[i];
      size_t n = 1;
      while (i + n < lengths.size() && bytes + lengths[i + n] <= write_size) bytes += lengths[i + n++];
      if (stopping.load()) {  // writes nothing more: what is left is lost
        Finish(batch.size() - at, lengths.size() - i, lengths.size() - i);
        return;
      }
      int err = 0;
      size_t out = WriteAll(batch.data() + at, bytes, &err);
      uint64_t lost = 0;
      if (out < bytes) {
        // Entries wholly out before the failure count as written; the one it cut and the rest as lost.
        size_t whole = 0;
        uint64_t kept = 0;
        while (kept < n && whole + lengths[i + kept] <= out) whole += lengths[i + kept++];
        lost = n - kept;
        if (err != kStopped) ReportWriteError(err);
      }
      Finish(bytes, n, lost);
      at += bytes;
      i += n;
    }
  }

  // Calls make on the listener and queues the entry it gives, without counting it as dropped when there is
  // no room. False when nothing went out (no listener, no entry, no room), so the notice is tried again.
  template <class Make>
  bool Notice(Make make) {
    std::lock_guard lock(listener_mu);
    if (listener == nullptr) return false;
    std::string entry = make(*listener);
    if (entry.empty()) return false;
    std::lock_guard qlock(mu);
    if (entry.size() > cap - queued) return false;
    pending.append(entry);
    sizes.push_back(uint32_t(entry.size()));
    queued += entry.size();
    pushed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // The drop notices: while entries are dropped, one per period with the count since the previous one;
  // once none were dropped for a period, one with the episode's total. A notice that finds no room waits
  // for the next look. Gives how long the writer may sleep before a notice is due.
  std::optional<Duration> TellDrops() {
    auto now = SteadyClock::now();
    uint64_t total = dropped.load();
    Drops& d = drops;
    if (total > d.seen) {
      if (!d.open) {
        d.open = true;
        d.episode = 0;
        d.since = now;
      }
      d.unreported += total - d.seen;
      d.episode += total - d.seen;
      d.seen = total;
      d.last_drop = now;
    }
    if (!d.open) return std::nullopt;
    if (d.unreported > 0) {
      if (now - d.since < kNoticePeriod) return d.since + kNoticePeriod - now;
      auto period = std::chrono::duration_cast<std::chrono::seconds>(now - d.since);
      if (!Notice([&](Listener& l) { return l.DroppedNotice(d.unreported, period); })) return kNoticePeriod;
      d.unreported = 0;
      d.since = now;
      return kNoticePeriod;
    }
    if (now - d.last_drop < kNoticePeriod) return d.last_drop + kNoticePeriod - now;
    if (!Notice([&](Listener& l) { return l.RecoveredNotice(d.episode); })) return kNoticePeriod;
    d.open = false;
    return std::nullopt;
  }

  void Sleep(std::optional<Duration> limit) {
    std::unique_lock lock(wake_mu);
    if (limit) {
      wake_cv.wait_for(lock, *limit, [this] { return wake; });
    } else {
      wake_cv.wait(lock, [this] { return wake; });
    }
    wake = false;
  }

  void Run() {
    // Signals are for the event loop's threads. A SIGPIPE from writing to a pipe nobody reads any more then
    // stays blocked here, and the write fails with EPIPE instead of ending the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::string batch;
    std::vector<uint32_t> lengths;
    std::optional<Duration> next_notice;
    while (!stopping.load()) {
      {
        std::lock_guard lock(mu);
        if (pending.empty()) {
          writer_idle = true;
        } else {
          batch.swap(pending);
          lengths.swap(sizes);
        }
      }
      if (lengths.empty()) {
        Sleep(next_notice);
      } else {
        auto now = SteadyClock::now();
        if (now - write_size_checked >= kRecheckPeriod) LookAtDestination(now);
        WriteBatch(batch, lengths);
        batch.clear();
        lengths.clear();
        if (batch.capacity() > kKeepCapacity) {
          std::string().swap(batch);
          std::vector<uint32_t>().swap(lengths);
        }
        Sleep(kLinger);  // not idle: entries made meanwhile wake nobody
      }
      next_notice = TellDrops();
    }
    // Stopped: whatever is still queued is lost, and counted so.
    {
      std::lock_guard lock(mu);
      dropped.fetch_add(sizes.size());
      done.fetch_add(sizes.size());
      queued = 0;
      pending.clear();
      sizes.clear();
    }
    std::lock_guard lock(flush_mu);
    exited = true;
    flush_cv.notify_all();
  }

  // Without a writer thread: the caller writes, under the lock, as entries were written before the queue.
  bool WriteNow(std::string_view entry) {
    int err = 0;
    {
      std::lock_guard lock(mu);
      pushed.fetch_add(1, std::memory_order_relaxed);
      size_t out = WriteAll(entry.data(), entry.size(), &err);
      bool ok = out == entry.size();
      (ok ? written : dropped).fetch_add(1);
      done.fetch_add(1);
      if (ok) return true;
    }
    ReportWriteError(err);
    return false;
  }
};

OutputQueue::OutputQueue(int fd, size_t cap) : state_(std::make_shared<State>(fd, cap)) {
  state_->LookAtDestination(SteadyClock::now());
  try {
    state_->thread = std::thread([s = state_] { s->Run(); });
    state_->writer_id = state_->thread.get_id();
  } catch (const std::system_error&) {
    // No thread to be had (a process at its thread limit): entries are written by whoever logs them.
  }
}

OutputQueue::~OutputQueue() {
  State& s = *state_;
  if (!s.thread.joinable()) return;
  Flush();
  // A writer waiting for room in a pipe nobody reads sees this within kRoomWaitMs and abandons the rest.
  s.stopping.store(true);
  s.Wake();
  s.thread.join();
}

bool OutputQueue::Push(std::string_view entry) {
  State& s = *state_;
  if (entry.empty()) return true;
  if (!s.thread.joinable()) return s.WriteNow(entry);
  bool wake;
  {
    std::lock_guard lock(s.mu);
    if (entry.size() > s.cap - s.queued) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    s.pending.append(entry);
    s.sizes.push_back(uint32_t(entry.size()));
    s.queued += entry.size();
    s.pushed.fetch_add(1, std::memory_order_relaxed);
    wake = std::exchange(s.writer_idle, false);
  }
  if (wake) s.Wake();
  return true;
}

bool OutputQueue::Flush(std::chrono::milliseconds patience) {
  State& s = *state_;
  if (!s.thread.joinable() || std::this_thread::get_id() == s.writer_id) return true;
  const uint64_t target = s.pushed.load();
  s.Wake();  // a writer lingering after its last write looks at once
  std::unique_lock lock(s.flush_mu);
  s.flush_waiters.fetch_add(1);
  bool ok = true;
  for (uint64_t seen = s.done.load(); seen < target; seen = s.done.load()) {
    if (s.exited || !s.flush_cv.wait_for(lock, patience, [&] { return s.exited || s.done.load() != seen; })) {
      ok = s.done.load() >= target;
      break;
    }
  }
  s.flush_waiters.fetch_sub(1);
  return ok;
}

bool OutputQueue::Attach(Listener* listener) {
  std::lock_guard lock(state_->listener_mu);
  if (state_->listener != nullptr && state_->listener != listener) return false;
  state_->listener = listener;
  return true;
}

void OutputQueue::Detach(Listener* listener) {
  std::lock_guard lock(state_->listener_mu);
  if (state_->listener == listener) state_->listener = nullptr;
}

uint64_t OutputQueue::dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

uint64_t OutputQueue::written() const { return state_->written.load(std::memory_order_relaxed); }

size_t OutputQueue::queued_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->queued;
}

size_t OutputQueue::cap() const { return state_->cap; }

}  // namespace kiv
