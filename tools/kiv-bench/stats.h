// What one worker process counted and measured, how the coordinator adds workers up, and how the
// total is printed: a live progress line, a summary table and a JSON object.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "histogram.h"
#include "options.h"

namespace kiv::bench {

enum class ErrorKind : uint8_t {
  kConnect,      // TCP connect failed (refused, no address, time-out)
  kDescriptors,  // the process ran out of descriptors
  kHandshake,    // no "101 Switching Protocols", or the upgrade took too long
  kWrite,        // a frame could not be written
  kRead,         // the connection failed while reading (reset, ...)
  kPeerClosed,   // the target closed a connection we still used (close frame or end of stream)
  kBadFrame,     // a frame we could not read (reserved bits, masked, oversized control frame)
  kUnexpected,   // a text that is not a role message, or a binary message
  kWrongFd,      // a role message naming another connection than the earlier ones on this connection
  kCount,
};
const char* ErrorName(ErrorKind k);

// Plain counters, summed over workers. Every field is a count except conns_open, a gauge.
struct Counters {
  uint64_t conns_open = 0;
  uint64_t upgrades = 0;  // connections upgraded
  uint64_t closes = 0;    // connections we closed ourselves (churn, failover, end of an upgrade)
  uint64_t reports_sent = 0;
  uint64_t answered = 0;     // reports that got their role message
  uint64_t role_master = 0;  // role messages received, by key
  uint64_t role_slave = 0;
  uint64_t role_unknown = 0;
  uint64_t unsolicited = 0;       // role messages that arrived with no report of the node waiting
  uint64_t unanswered_lock = 0;   // redis mode: no answer while the group was full (update lock period)
  uint64_t unanswered_slave = 0;  // local mode: no answer to a node without a master slot
  uint64_t lost = 0;              // no answer although one was due
  uint64_t abandoned = 0;         // reports still waiting when we closed the node's connection
  uint64_t keepalives = 0;
  uint64_t churned = 0;          // connections replaced by the churn scenario
  uint64_t failover_groups = 0;  // groups whose masters the failover scenario disconnected
  uint64_t failover_done = 0;    // of those, groups that told a next master
  std::array<uint64_t, size_t(ErrorKind::kCount)> errors{};

  void Add(const Counters& o);
  uint64_t ErrorTotal() const;
};

struct Result {
  Counters c;
  Histogram latency;  // report -> role message, microseconds, for reports that were due an answer
  // The same for reports into a full group (Redis and local mode): such a report may go unanswered and
  // its node then hears its role from another node's re-selection, later; kept apart so it does not
  // pass for answer latency.
  Histogram latency_full;
  // With --arrival-stamps: latency's answers, timed to when the kernel took them in rather than to when
  // this client read them; the difference is the load client's own wait.
  Histogram latency_arrival;
  Histogram upgrade;              // TCP connect start -> 101 read, microseconds
  Histogram failover;             // masters disconnected -> next master told, microseconds
  double connect_seconds = 0;     // the phase that opened the fleet
  uint64_t connect_upgrades = 0;  // connections that phase opened (churn opens more later)
  double run_seconds = 0;         // the measured phase
  // idle scenario: the target's VmRSS before the fleet and once it is held, in KiB
  uint64_t rss_before_kb = 0;
  uint64_t rss_after_kb = 0;

  void Merge(const Result& o);
  std::string Serialize() const;
  bool Deserialize(std::string_view in);
};

// One line for stderr: elapsed time, open connections and the rates since the previous line.
// latency: the answers of the interval; its p99 and max are shown when it holds any.
std::string ProgressLine(double elapsed, const Counters& now, const Counters& before, double interval,
                         const Histogram& latency);
std::string SummaryText(const Options& o, const Result& r);
std::string SummaryJson(const Options& o, const Result& r);

}  // namespace kiv::bench
