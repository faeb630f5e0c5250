// Client messages: text messages carry a JSON envelope (only "report" acts), binary messages a protobuf
// envelope dispatched to registered handlers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/base/error.h"

namespace kiv::server {

// Handles one text message of connection fd; for a report, the error of the election step it reached.
boost::asio::awaitable<Error> HandleText(std::string msg, int64_t fd);

// Decodes one binary message; returns the decoding error, or none. Handlers run in tasks of their own.
Error HandleTextMsg(std::string_view msgb, int64_t fd);

using HandlerFunc = std::function<Error(std::string data, int64_t fd)>;
// Key -> handler. The service registers none.
extern std::map<std::string, HandlerFunc> Handlers;

}  // namespace kiv::server
