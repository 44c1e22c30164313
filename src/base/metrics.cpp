/*
 * Keeps labelled figures in memory and writes them out as Prometheus text. A Registry hands out
 * one Family per name, and updates then go to that Family under its own lock, not the registry's.
 * A scrape copies the family pointers and collectors under the registry lock, releases it, renders
 * the families in name order and then runs the collectors into one shared Snapshot. Both sources
 * write through appendHead and appendSample, so they share the same layout, escaping and number
 * format.
 */
#include "base/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vz::metrics {

namespace {

const char* typeName(Family::Type t) {
  switch (t) {
    case Family::Type::counter: return "counter";
    case Family::Type::gauge: return "gauge";
    case Family::Type::histogram: return "histogram";
  }
  return "untyped";
}

// HELP text escapes backslash and line feed; a label value also the double
// quote.
std::string escapeText(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

void appendHead(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(escapeText(help, false)).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// name{a="x",b="y"} value
void appendSample(std::string& out, std::string_view name, const std::vector<std::string>& labelNames,
                  const Labels& values, std::string_view extraName, std::string_view extraValue, double value) {
  out.append(name);
  bool any = !labelNames.empty() || !extraName.empty();
  if (any) {
    out += '{';
    bool first = true;
    // Reads values by label position, so it needs at least as many values as names. seriesLocked
    // enforces this for families, and Snapshot::sample builds both lists pair by pair.
    for (std::size_t i = 0; i < labelNames.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out.append(labelNames[i]).append("=\"").append(escapeLabelValue(values[i])).append("\"");
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out.append(extraName).append("=\"").append(extraValue).append("\"");
    }
    out += '}';
  }
  out.append(" ").append(formatValue(value)).append("\n");
}

}  // namespace

std::string escapeLabelValue(std::string_view v) { return escapeText(v, true); }

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 are printed as plain digits, so 3.0 gives "3". Others, such as 2.5,
  // go to to_chars, which writes the shortest text that reads back as the same double. NaN and the
  // infinities are handled earlier because to_chars would spell them differently.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
               std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labelNames_(std::move(labelNames)),
      bounds_(std::move(bounds)) {}

// The caller holds mu_ and must keep holding it while using the reference. A wrong number of
// values aborts here, before a bad key can enter the map and be indexed by appendSample.
Family::Series& Family::seriesLocked(const Labels& values) {
  if (values.size() != labelNames_.size()) {
    std::fprintf(stderr, "metrics: %s takes %zu labels, given %zu\n", name_.c_str(), labelNames_.size(), values.size());
    std::abort();
  }
  auto [it, inserted] = series_.try_emplace(values);
  // Bucket slots are sized once, when the series is made, which lets observe and render index
  // counts by bound without a check.
  if (inserted && type_ == Type::histogram) it->second.counts.assign(bounds_.size(), 0);
  return it->second;
}

void Family::add(const Labels& values, double by) {
  MutexLock lk(mu_);
  seriesLocked(values).value += by;
}

void Family::set(const Labels& values, double value) {
  MutexLock lk(mu_);
  seriesLocked(values).value = value;
}

void Family::observe(const Labels& values, double value) {
  MutexLock lk(mu_);
  Series& s = seriesLocked(values);
  s.value += value;
  ++s.count;
  // Only the first bound that fits is counted, so bounds must ascend. With latencyBounds, 0.03
  // passes 0.005, 0.01 and 0.025 and lands in the 0.05 slot. A value of 200 fits none and shows up
  // only in the sum and the count.
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (value <= bounds_[i]) {
      ++s.counts[i];
      break;
    }
  }
}

double Family::value(const Labels& values) const {
  MutexLock lk(mu_);
  // Uses find instead of seriesLocked so that reading an unused series does not create it and add
  // it to the output.
  auto it = series_.find(values);
  return it == series_.end() ? 0 : it->second.value;
}

std::uint64_t Family::count(const Labels& values) const {
  MutexLock lk(mu_);
  auto it = series_.find(values);
  return it == series_.end() ? 0 : it->second.count;
}

void Family::render(std::string& out) const {
  // The head needs no lock, since name, help and type are const.
  appendHead(out, name_, help_, typeName(type_));
  MutexLock lk(mu_);
  if (type_ != Type::histogram) {
    // A family without labels always has its one series.
    if (labelNames_.empty() && series_.empty()) appendSample(out, name_, {}, {}, {}, {}, 0);
    for (const auto& [values, s] : series_) appendSample(out, name_, labelNames_, values, {}, {}, s.value);
    return;
  }
  const std::string bucket = name_ + "_bucket";
  for (const auto& [values, s] : series_) {
    // Stored counts are per slot, while the format wants running totals: slots 2, 0, 1 are written
    // as 2, 2, 3. The +Inf line takes s.count, which also includes observations above the last
    // bound.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
      cumulative += s.counts[i];
      appendSample(out, bucket, labelNames_, values, "le", formatValue(bounds_[i]), static_cast<double>(cumulative));
    }
    appendSample(out, bucket, labelNames_, values, "le", "+Inf", static_cast<double>(s.count));
    appendSample(out, name_ + "_sum", labelNames_, values, {}, {}, s.value);
    appendSample(out, name_ + "_count", labelNames_, values, {}, {}, static_cast<double>(s.count));
  }
}

void Snapshot::family(std::string_view name, std::string_view help, std::string_view type) {
  appendHead(out_, name, help, type);
}

void Snapshot::sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels,
                      double value) {
  std::vector<std::string> names;
  Labels values;
  for (const auto& [n, v] : labels) {
    names.push_back(n);
    values.push_back(v);
  }
  appendSample(out_, name, names, values, {}, {}, value);
}

std::vector<double> Registry::latencyBounds() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
}

// Lookup and creation share one lock, so two threads asking for a new name get the same Family.
// Families are held by pointer and never removed, so the reference lives as long as the registry.
// When the name already exists, the help and bounds passed in are ignored.
Family& Registry::family(std::string_view name, std::string_view help, Family::Type type,
                         std::vector<std::string> labelNames, std::vector<double> bounds) {
  MutexLock lk(mu_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_
             .emplace(std::string(name), std::make_unique<Family>(std::string(name), std::string(help), type,
                                                                  std::move(labelNames), std::move(bounds)))
             .first;
  } else if (!it->second->sameKind(type, labelNames)) {
    std::fprintf(stderr, "metrics: %s asked for again with another type or other labels\n", it->first.c_str());
    std::abort();
  }
  return *it->second;
}

Family& Registry::counter(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return family(name, help, Family::Type::counter, std::move(labelNames), {});
}

Family& Registry::gauge(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return family(name, help, Family::Type::gauge, std::move(labelNames), {});
}

Family& Registry::histogram(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                            std::vector<double> bounds) {
  return family(name, help, Family::Type::histogram, std::move(labelNames), std::move(bounds));
}

// Collectors are never removed, so whatever the function captures must stay valid for every later
// render.
void Registry::addCollector(std::function<void(Snapshot&)> collect) {
  MutexLock lk(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::render() const {
  std::vector<const Family*> families;
  std::vector<std::function<void(Snapshot&)>> collectors;
  {
    // The lock covers only the copying. Collectors run without it and may therefore call the
    // registry themselves; a family they create appears at the next scrape.
    MutexLock lk(mu_);
    for (const auto& [_, f] : families_) families.push_back(f.get());
    collectors = collectors_;
  }
  std::string out;
  for (const Family* f : families) f->render(out);
  Snapshot snapshot;
  for (const auto& collect : collectors) collect(snapshot);
  out += snapshot.text();
  return out;
}

}  // namespace vz::metrics
