// A writer of the Prometheus text exposition format (version 0.0.4): metric
// families, each with its HELP and TYPE lines, then its samples. Every sample
// carries the writer's common labels first (the service's uid label).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CPrometheusText {
 public:
  using tLabels = std::vector<std::pair<std::string, std::string>>;

  // commonLabels go on every sample, before its own labels.
  explicit CPrometheusText(tLabels commonLabels);

  // Starts a family: type "counter", "gauge" or "histogram". Names are the
  // caller's constants and are written as given.
  void Family(const std::string& name, const char* type, const std::string& help);
  // One sample of the current family (name may carry a suffix: _bucket,
  // _sum, _count). Label values are escaped (backslash, quote, newline).
  void Sample(const std::string& name, const tLabels& labels, double value);
  // A histogram's samples from per-bucket counts (not cumulative; one more
  // count than bounds, the last for values past the last bound) and the sum.
  void Histogram(const std::string& name, const std::vector<double>& bounds,
                 const std::vector<std::uint64_t>& counts, double sum);

  const std::string& Text() const { return mText; }

  // The text of value as the format writes it: integers without a fraction,
  // "+Inf", "-Inf", "NaN".
  static std::string FormatValue(double value);
  static std::string EscapeLabelValue(const std::string& value);

 private:
  tLabels mCommon;
  std::string mText;
};
