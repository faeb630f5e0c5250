/*
 * Collects timings in lock-free histograms and writes metrics as Prometheus text. Observe counts
 * each value in a single bucket, and Take turns those counts into the running totals the format
 * wants. An Exposition appends to one string: Family writes a metric's header lines, then the
 * Sample overloads write its lines through Head, and HistogramSamples builds on them.
 * WriteProcessMetrics reads the process's own figures from /proc and system calls, and reports
 * them the same way.
 */
#include "common/base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kiv::metrics {

Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // The slot past the last bound takes values above every bound, hence <= here and in Take.
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// Bounds must ascend, since the scan stops at the first one not below the value. A value equal to
// a bound belongs to that bound's bucket: with bounds 0.1 and 0.5, 0.1 goes to slot 0, 0.3 to slot
// 1 and 2 to slot 2.
void Histogram::Observe(double seconds) {
  size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(seconds, std::memory_order_relaxed);
}

// Sums the buckets as it goes: counts 1, 1, 1 become 1, 2, 3. Nothing stops Observe meanwhile, so
// the sum may include or lack an observation that the buckets do not.
Histogram::Snapshot Histogram::Take() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t run = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    run += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = run;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace {

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// A bare quote would end the label value and a bare newline the sample's line, so both are
// escaped, as is the backslash that introduces escapes.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Ends with the space that separates name and value, so callers append the value directly.
void Exposition::Head(std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  out_ += name;
  if (labels.size() == 0) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    AppendLabelValue(out_, v);
    out_ += '"';
  }
  out_ += "} ";
}

void Exposition::Sample(std::string_view name, double value,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  Head(name, labels);
  AppendValue(out_, value);
  out_ += '\n';
}

// Integers have their own overloads so that large counts print digit for digit, without rounding
// or an exponent.
void Exposition::Sample(std::string_view name, uint64_t value,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  Head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Exposition::Sample(std::string_view name, int64_t value,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  Head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

// Writes no header; the caller calls Family first. The count is the last cumulative bucket, so it
// agrees with the +Inf line even while observations arrive.
void Exposition::HistogramSamples(std::string_view name, const Histogram& h) {
  Histogram::Snapshot s = h.Take();
  std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < s.bounds.size(); ++i) {
    std::string le;
    AppendValue(le, s.bounds[i]);
    Sample(bucket, s.cumulative[i], {{"le", le}});
  }
  Sample(bucket, s.cumulative.back(), {{"le", "+Inf"}});
  Sample(std::string(name) + "_sum", s.sum);
  Sample(std::string(name) + "_count", s.cumulative.back());
}

namespace {

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
int64_t BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      int64_t t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of a line whose first word is not the key.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

int64_t OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

double Num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  size_t close = stat.rfind(')');
  // The last parenthesis is the one sought, as the command name may contain some itself.
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(std::move(s));
  // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return;
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  const double page = double(::sysconf(_SC_PAGESIZE));
  // Field n is f[n - 3]. Both times are in clock ticks: 250 + 50 at 100 ticks a second give 3
  // seconds.
  double cpu = (Num(f[11]) + Num(f[12])) / ticks;
  // The start time counts ticks from boot, so boot time is added to make it a Unix time.
  double start = double(BootTime()) + Num(f[19]) / ticks;

  out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  out.Sample("process_cpu_seconds_total", cpu);
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.Sample("process_resident_memory_bytes", Num(f[21]) * page);
  out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.Sample("process_virtual_memory_bytes", Num(f[20]));
  out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.Sample("process_open_fds", OpenDescriptors());
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", uint64_t(lim.rlim_cur));
  }
  out.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  out.Sample("process_start_time_seconds", start);
}

}  // namespace kiv::metrics
