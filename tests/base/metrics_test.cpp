/*
 * Drives a metrics registry through its counters, gauges, histograms and collectors and compares
 * the text it renders with exact expectations. Callers get a family from the registry by name,
 * help and label names, then update it with label values in the same order. Rendered output also
 * goes through promtoolProblems, a second check that does not depend on the expected strings
 * written here. The remaining tests cover number formatting, updates from several threads, and
 * asking for the same family twice.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/promtool.h"

namespace vz::metrics {
namespace {

using testing::promtoolProblems;

TEST(Metrics, RenderedInTheExpositionFormat) {
  Registry r;
  auto& requests = r.counter("demo_requests_total", "Requests served.", {"route", "code"});
  requests.add({"/api/v1/x", "200"});
  requests.add({"/api/v1/x", "200"}, 2);
  requests.add({"a\"b\\c\nd", "404"});
  r.gauge("demo_open", "Open things.\nSecond line \\ here.").set({}, 3);
  auto& latency = r.histogram("demo_latency_seconds", "How long.", {"endpoint"}, {0.1, 1});
  // Buckets are cumulative: 0.0625 falls under 0.1, 0.5 first counts under 1, and 7.25 only under
  // +Inf, giving 1, 2, 3. The three values are exact in binary, so their sum prints as 7.8125 with
  // no rounding noise.
  latency.observe({"/e"}, 0.0625);
  latency.observe({"/e"}, 0.5);
  latency.observe({"/e"}, 7.25);
  r.addCollector([](Snapshot& s) {
    s.family("demo_by_status", "Things by status.", "gauge");
    s.sample("demo_by_status", {{"status", "running"}}, 2);
    s.sample("demo_by_status", {{"status", "failed"}}, 0);
  });

  // Registered families are expected in name order, not in the order they were created, with the
  // collector's samples after them in the order it emitted them. Label values escape quotes,
  // backslashes and newlines.
  EXPECT_EQ(r.render(),
            "# HELP demo_latency_seconds How long.\n"
            "# TYPE demo_latency_seconds histogram\n"
            "demo_latency_seconds_bucket{endpoint=\"/e\",le=\"0.1\"} 1\n"
            "demo_latency_seconds_bucket{endpoint=\"/e\",le=\"1\"} 2\n"
            "demo_latency_seconds_bucket{endpoint=\"/e\",le=\"+Inf\"} 3\n"
            "demo_latency_seconds_sum{endpoint=\"/e\"} 7.8125\n"
            "demo_latency_seconds_count{endpoint=\"/e\"} 3\n"
            "# HELP demo_open Open things.\\nSecond line \\\\ here.\n"
            "# TYPE demo_open gauge\n"
            "demo_open 3\n"
            "# HELP demo_requests_total Requests served.\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{route=\"/api/v1/x\",code=\"200\"} 3\n"
            "demo_requests_total{route=\"a\\\"b\\\\c\\nd\",code=\"404\"} 1\n"
            "# HELP demo_by_status Things by status.\n"
            "# TYPE demo_by_status gauge\n"
            "demo_by_status{status=\"running\"} 2\n"
            "demo_by_status{status=\"failed\"} 0\n");
  EXPECT_EQ(promtoolProblems(r.render()), "");
}

TEST(Metrics, ValuesAreWrittenAsPrometheusReadsThem) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"}, {42, "42"}, {-3, "-3"}, {0.25, "0.25"}, {1e20, "1e+20"}, {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.value;
  EXPECT_EQ(formatValue(0.0 / 0.0), "NaN");
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto& c = r.counter("demo_total", "Demo.", {"worker"});
  auto& h = r.histogram("demo_seconds", "Demo.", {}, Registry::latencyBounds());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // Threads 0 and 2 share series "0", and 1 and 3 share "1", so each series must reach 2 *
        // 10000 = 20000.
        c.add({std::to_string(t % 2)});
        h.observe({}, 0.001 * (i % 100));
        // Rendering here overlaps with updates from the other threads.
        if (i % 1000 == 0) (void)r.render();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value({"0"}), 20000);
  EXPECT_EQ(c.value({"1"}), 20000);
  EXPECT_EQ(h.count({}), 40000u);
  EXPECT_EQ(promtoolProblems(r.render()), "");
}

TEST(Metrics, AFamilyAskedForAgainIsTheSameOne) {
  Registry r;
  auto& a = r.counter("demo_total", "Demo.", {"x"});
  auto& b = r.counter("demo_total", "Demo.", {"x"});
  EXPECT_EQ(&a, &b);
  // The death statement runs in a child process, so r and a stay usable in this one.
  EXPECT_DEATH(r.gauge("demo_total", "Demo.", {"x"}), "another type or other labels");
  EXPECT_DEATH(a.add({"1", "2"}), "takes 1 labels");
}

}  // namespace
}  // namespace vz::metrics
