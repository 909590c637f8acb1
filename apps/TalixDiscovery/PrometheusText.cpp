/*
 * Gathers metric families into one growing string. Family writes a metric's two header lines and
 * Sample appends a line below them, so a caller must finish one family's samples before starting
 * the next. Histogram builds its lines through Sample, which passes label values through
 * EscapeLabelValue and numbers through FormatValue. Nothing clears the text, so one writer serves
 * for one exposition.
 */
#include "PrometheusText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

CPrometheusText::CPrometheusText(tLabels commonLabels) : mCommon(std::move(commonLabels)) {}

void CPrometheusText::Family(const std::string& name, const char* type, const std::string& help) {
  mText += "# HELP " + name + " " + help + "\n";
  mText += "# TYPE " + name + " " + type + "\n";
}

void CPrometheusText::Sample(const std::string& name, const tLabels& labels, double value) {
  mText += name;
  bool first = true;
  for (const tLabels* set : {static_cast<const tLabels*>(&mCommon), &labels}) {
    for (const auto& label : *set) {
      // The first label of either set opens the brace, so a sample without labels gets no braces.
      mText += first ? "{" : ",";
      first = false;
      mText += label.first + "=\"" + EscapeLabelValue(label.second) + "\"";
    }
  }
  if (!first) mText += "}";
  mText += " " + FormatValue(value) + "\n";
}

void CPrometheusText::Histogram(const std::string& name, const std::vector<double>& bounds,
                                const std::vector<std::uint64_t>& counts, double sum) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // Counts 2, 3, 1 with bounds 0.1 and 1 give buckets of 2, 5 and, for +Inf, 6; _count repeats
    // the 6. A missing count adds zero.
    cumulative += i < counts.size() ? counts[i] : 0;
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    Sample(name + "_bucket", {{"le", le}}, static_cast<double>(cumulative));
  }
  Sample(name + "_sum", {}, sum);
  Sample(name + "_count", {}, static_cast<double>(cumulative));
}

std::string CPrometheusText::FormatValue(double value) {
  // NaN and infinities go first because printf would spell them in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  // Whole numbers up to 2^53 exactly, without exponent.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // The shortest of the two that reads back as the same double.
  std::snprintf(text, sizeof text, "%.15g", value);
  // 0.1 survives 15 digits; 0.1 + 0.2 does not and becomes 0.30000000000000004.
  if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string CPrometheusText::EscapeLabelValue(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}
