// Operator figures in the Prometheus text exposition format (0.0.4).
//
// A Registry holds metric families: counters, gauges and histograms, each
// with a fixed list of label names. Series are made on first use of a set
// of label values and kept for the life of the registry, so label values
// must come from a small fixed set (a route template, a status class),
// never from user input. Figures that the service already knows elsewhere
// (deployments by status, say) are given by a collector called at each
// scrape. Every operation is thread-safe; updates take one short lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz::metrics {

using Labels = std::vector<std::string>;

class Family {
 public:
  enum class Type { counter, gauge, histogram };
  Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
         std::vector<double> bounds = {});
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // Counters and gauges. values: one per label name.
  void add(const Labels& values, double by = 1) EXCLUDES(mu_);
  void set(const Labels& values, double value) EXCLUDES(mu_);  // gauges
  // Histograms: one observation.
  void observe(const Labels& values, double value) EXCLUDES(mu_);

  // The value of a counter or gauge series (0 when it was never used), for
  // tests and collectors.
  double value(const Labels& values) const EXCLUDES(mu_);
  // The number of observations of a histogram series.
  std::uint64_t count(const Labels& values) const EXCLUDES(mu_);

  void render(std::string& out) const EXCLUDES(mu_);
  bool sameKind(Type type, const std::vector<std::string>& labelNames) const {
    return type == type_ && labelNames == labelNames_;
  }

 private:
  struct Series {
    double value = 0;                   // counter, gauge; histogram: the sum
    std::uint64_t count = 0;            // histogram
    std::vector<std::uint64_t> counts;  // histogram, per bound (not cumulative)
  };
  Series& seriesLocked(const Labels& values) REQUIRES(mu_);

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;
  mutable Mutex mu_;
  std::map<Labels, Series> series_ GUARDED_BY(mu_);
};

// Writes the samples of a family whose values are known only at a scrape.
class Snapshot {
 public:
  // One family: its # HELP and # TYPE lines.
  void family(std::string_view name, std::string_view help, std::string_view type);
  // One sample of the family last begun.
  void sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels, double value);
  std::string& text() { return out_; }

 private:
  std::string out_;
};

class Registry {
 public:
  // Seconds, from 5 ms to 2 minutes: Host calls, file writes.
  static std::vector<double> latencyBounds();

  // The family of that name, made on first use. Asking again for a name with
  // another type or other labels is a programming error (it aborts).
  Family& counter(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  Family& gauge(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  Family& histogram(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                    std::vector<double> bounds) EXCLUDES(mu_);

  // Called at every scrape, after the families, in the order added.
  void addCollector(std::function<void(Snapshot&)> collect) EXCLUDES(mu_);

  // The exposition text of every family and collector.
  std::string render() const EXCLUDES(mu_);

 private:
  Family& family(std::string_view name, std::string_view help, Family::Type type, std::vector<std::string> labelNames,
                 std::vector<double> bounds) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_ GUARDED_BY(mu_);
  std::vector<std::function<void(Snapshot&)>> collectors_ GUARDED_BY(mu_);
};

// A label value or HELP text escaped for the exposition format.
std::string escapeLabelValue(std::string_view v);
// A sample value: integers without a fraction, +Inf, -Inf, NaN.
std::string formatValue(double v);

}  // namespace vz::metrics
