// The five commands: each reads what it needs through a Store, builds the views of view.h and prints
// them with format.h. Redis failures come back as the error; the caller prints it and exits 2.
#pragma once

#include <cstdio>
#include <functional>

#include "options.h"
#include "store.h"
#include "view.h"

namespace kiv::admin {

// Where Redis is: --redis (password from KIV_REDIS_PASSWORD), else the entry "cluster1" of
// server-<MODE>.yaml found as the service finds it (working directory, APP_HOME).
Result<Endpoint> ResolveEndpoint(const Options& opts);

// Exit status of a command that ran: 0, or 1 for findings (check) and for names that match nothing
// (group, node).
Result<int> RunGroups(Store& store, const Options& opts, const Quota& quota, std::FILE* out);
Result<int> RunGroup(Store& store, const Options& opts, const Quota& quota, std::FILE* out);
Result<int> RunNode(Store& store, const Options& opts, std::FILE* out);
Result<int> RunCheck(Store& store, const Options& opts, const Quota& quota, std::FILE* out);
// Runs until stop() is true; each line is flushed as it is printed. notice gets one line for stderr
// once the subscription is in place.
Result<int> RunWatch(Store& store, const Options& opts, std::FILE* out,
                     const std::function<void(const std::string&)>& notice,
                     const std::function<bool()>& stop);

}  // namespace kiv::admin
