// A bounded queue of whole entries in front of one descriptor (standard output in the service), drained by
// a thread of its own, so that a destination that cannot keep up (a full disk, a pipe nobody reads) never
// stalls the threads that log: they copy an entry in under a short lock and go on.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv {

// Entries leave in the order they were pushed, each in one write(2) together with whole neighbours, never
// cut between two writes unless the kernel itself takes less than a write offered, or the entry is longer
// than a pipe takes whole (PIPE_BUF) and goes to a pipe or socket. When the queued bytes would pass the
// cap the new entry is dropped and counted; so is every entry a failed write loses.
//
// Thread safety: every member may be called from any thread. Push never waits for the descriptor; Flush
// and the destructor do, for a bounded time.
class OutputQueue {
 public:
  // 4 MiB. The production log takes about 220 bytes per answered report in Redis mode and 370 in local
  // mode (bench/run.sh; the per-report entries name the node, so sampling keeps nearly all of them): 4 MiB
  // is 5 and 3 seconds of an instance answering 4,000 reports a second, 0.8 and 0.2 seconds at this
  // machine's closed-loop saturation. That rides out a destination's hiccup (a slow flush, a rotation)
  // without a loss, while one that is gone for good shows as drops within seconds instead of as memory:
  // the queue is never a store. The memory is at most about twice this (the batch being written and the
  // entries behind it).
  static constexpr size_t kDefaultCap = size_t(4) << 20;
  // How long Flush waits for a writer that makes no progress (a destination that stopped taking bytes).
  static constexpr std::chrono::milliseconds kFlushPatience{1000};

  // What the writer thread has to tell, made by the logger that attached itself (the queue knows
  // nothing of entry forms). Called on the writer thread, one call at a time.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The entry saying that count entries were dropped over the last period; empty for none.
    virtual std::string DroppedNotice(uint64_t count, std::chrono::seconds period) = 0;
    // The entry saying that entries are no longer dropped, total over the whole episode; empty for none.
    virtual std::string RecoveredNotice(uint64_t total) = 0;
    // A write failed (what: "write error: <reason>"); at most once a second.
    virtual void WriteFailed(std::string_view what) = 0;
  };

  explicit OutputQueue(int fd = STDOUT_FILENO, size_t cap = kDefaultCap);
  // Flushes (bounded by kFlushPatience), then stops the writer and waits for it. A writer that is waiting
  // for room in a pipe or socket nobody reads stops waiting; what it had not written is lost.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues entry whole, or drops it (false) when it would take the queued bytes past the cap.
  bool Push(std::string_view entry);

  // Waits until every entry pushed before the call has been written (or lost to a failed write): true. False
  // when the writer made no progress for `patience`. Call before the descriptor is swapped (dup2) and
  // before the process ends, so that what was logged reaches the destination it was logged for.
  bool Flush(std::chrono::milliseconds patience = kFlushPatience);

  // The first listener attached tells of drops and failures; another is refused (false) until it detaches.
  bool Attach(Listener* listener);
  // Waits for a call into listener in progress to end, so that it may be destroyed right after.
  void Detach(Listener* listener);

  // Entries dropped since the start: over the cap, or lost to failed writes.
  uint64_t dropped() const;
  // Entries written since the start.
  uint64_t written() const;
  // Bytes pushed and not yet written; never above the cap.
  size_t queued_bytes() const;
  size_t cap() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv
