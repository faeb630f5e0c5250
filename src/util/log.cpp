/*
 * Builds one process-wide logger on first use, with a development-form logger when NewLogger
 * returns none.
 */
#include "util/log.h"

namespace kiv::util {

log::Logger& Glog() {
  static std::unique_ptr<log::Logger> logger = [] {
    auto l = log::NewLogger();
    return l ? std::move(l) : std::make_unique<log::Logger>(log::Logger::Form::kDevelopment, log::Options{});
  }();
  return *logger;
}

}  // namespace kiv::util
