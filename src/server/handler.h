// Client messages: text messages carry a JSON envelope (only "report" acts), binary messages a protobuf
// envelope dispatched to registered handlers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/slot.h"
#include "report.pb.h"
#include "server/local.h"
#include "server/tokens.h"

namespace kiv::server {

// Handles one text message of connection fd; for a report, the error of the election step it reached.
// With a bearer (node tokens on), a report for another node than its token names is refused unhandled;
// the bearer must outlive the handling.
boost::asio::awaitable<Error> HandleText(std::string msg, int64_t fd, Bearer* bearer = nullptr);
// HandleText without a task of its own, for when it cannot wait on anything: local mode, with the local
// settings already loaded. Nullopt (and nothing done) otherwise; the caller then runs HandleText.
std::optional<Error> HandleTextNow(std::string_view msg, int64_t fd, Bearer* bearer = nullptr);

// Decodes one binary message; returns the decoding error, or none. Handlers run in tasks of their own.
Error HandleTextMsg(std::string_view msgb, int64_t fd);

using HandlerFunc = std::function<Error(std::string data, int64_t fd)>;
// Key -> handler. The service registers none.
extern std::map<std::string, HandlerFunc> Handlers;

// The master quota and the mode, loaded from "server-dev.yaml" in the working directory by the first
// report that gets that far: both 0 until then; afterwards the quota is never 0 again (0 or no file
// gives 30, a negative quota stays negative) and neither changes.
extern Slot<std::atomic<int64_t>> mSetHuiYuanNum;
extern Slot<std::atomic<int64_t>> mMode;

// Local mode's share of the service state: the group table and the two settings above. Building it binds
// mNodeInfos, mSetHuiYuanNum and mMode, for as long as it lives.
class LocalState {
 public:
  LocalState();
  LocalState(const LocalState&) = delete;
  LocalState& operator=(const LocalState&) = delete;

  NodeInfoTable groups;
  std::mutex load_mu;  // held by the one load of the settings; later callers wait on it
  std::atomic<int64_t> quota{0};
  std::atomic<int64_t> mode{0};

 private:
  Slot<NodeInfoTable>::Binding bind_groups_;
  Slot<std::atomic<int64_t>>::Binding bind_quota_;
  Slot<std::atomic<int64_t>>::Binding bind_mode_;
  Slot<LocalState>::Binding bind_self_;
};

// Loads the two values unless loaded: exactly one caller loads and prints the quota and mode line, and
// callers that arrive meanwhile wait for it. Synchronous (one small file read).
void EnsureLocalConfig();

// A text message read in one pass both ways: the envelope with its value as any JSON value, and the
// envelope with its value as a report.
struct TextMessage {
  std::string Key;
  Node Report;
  Error envelopeErr;  // the decoding error of the envelope alone
  Error reportErr;    // the decoding error of the envelope with its value as a report
};
TextMessage DecodeTextMessage(std::string_view msg);

}  // namespace kiv::server
