// The parent process of a run: forks the worker processes, shows their live progress, reads the
// target's RSS for the idle scenario, and adds the workers' results up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"
#include "stats.h"

namespace kiv::bench {

// VmRSS of a process in KiB, from /proc/<pid>/status; nullopt when it cannot be read.
std::optional<uint64_t> ReadRssKb(pid_t pid);

// Raises this process's descriptor limit to its hard limit; returns the limit now in force.
uint64_t RaiseDescriptorLimit();

// Runs the scenario with o.procs worker processes. False (with error set) when a worker could not be
// started or ended without a result.
bool Coordinate(const Options& o, Result& out, std::string& error);

}  // namespace kiv::bench
