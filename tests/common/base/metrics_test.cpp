/*
 * Checks that counters and histograms count correctly, also under concurrent use, and that
 * Exposition writes them in the Prometheus text format. Values go in through Inc and Observe; Take
 * returns a histogram's running totals and sum, which HistogramSamples turns into lines.
 * Exposition appends to one text, so a family's header has to be written before its samples.
 */
#include "common/base/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kiv::metrics {
namespace {

TEST(Histogram, CountsEachObservationInTheFirstBucketThatHoldsIt) {
  Histogram h{0.001, 0.01, 0.1};
  // Totals are cumulative: 0.0005 and 0.001 make 2, 0.002 makes 3, 0.05 and 0.1 make 5, and 3.0,
  // above the last bound, only enters the final +Inf entry, 6.
  for (double v : {0.0005, 0.001, 0.002, 0.05, 0.1, 3.0}) h.Observe(v);
  auto s = h.Take();
  // An observation equal to a bound belongs to that bound's bucket ("le").
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 3, 5, 6}));
  EXPECT_DOUBLE_EQ(s.sum, 0.0005 + 0.001 + 0.002 + 0.05 + 0.1 + 3.0);
}

TEST(Counter, LosesNothingUnderConcurrentIncrements) {
  Counter c;
  Histogram h{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        c.Inc();
        h.Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 400000u);
  // The sum can be compared exactly because 0.5 and its multiples up to 200000 have no rounding
  // error, whatever order the threads add in.
  EXPECT_EQ(h.Take().cumulative.back(), 400000u);
  EXPECT_DOUBLE_EQ(h.Take().sum, 200000.0);
}

TEST(Exposition, WritesTheTextFormat) {
  Exposition out;
  out.Family("kiv_x_total", "counter", "Things.");
  out.Sample("kiv_x_total", uint64_t(7), {{"kind", "a"}, {"why", "q\"uo\\te\nnl"}});
  out.Sample("kiv_x_total", int64_t(-1));
  Histogram h{0.5};
  h.Observe(0.25);
  h.Observe(2);
  out.Family("kiv_t_seconds", "histogram", "Times.");
  out.HistogramSamples("kiv_t_seconds", h);
  EXPECT_EQ(out.text(),
            "# HELP kiv_x_total Things.\n# TYPE kiv_x_total counter\n"
            "kiv_x_total{kind=\"a\",why=\"q\\\"uo\\\\te\\nnl\"} 7\n"
            "kiv_x_total -1\n"
            "# HELP kiv_t_seconds Times.\n# TYPE kiv_t_seconds histogram\n"
            "kiv_t_seconds_bucket{le=\"0.5\"} 1\n"
            "kiv_t_seconds_bucket{le=\"+Inf\"} 2\n"
            "kiv_t_seconds_sum 2.25\n"
            "kiv_t_seconds_count 2\n");
}

TEST(ProcessMetrics, ReadsThisProcess) {
  Exposition out;
  WriteProcessMetrics(out);
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                           "process_open_fds ", "process_max_fds ", "process_start_time_seconds "}) {
    // The line feed before the name and the space after it match only a sample without labels, not
    // the HELP or TYPE line.
    EXPECT_NE(out.text().find(std::string("\n") + name), std::string::npos) << name << "\n" << out.text();
  }
}

}  // namespace
}  // namespace kiv::metrics
