/*
 * Turns the list of findings into terminal lines or a JSON object; an empty list is what counts as
 * healthy in both.
 */
#include "DoctorReport.h"

#include <nlohmann/json.hpp>

#include "ToolText.h"

namespace TalixDoctor {

std::string FindingsText(const std::vector<tFinding>& findings) {
  if (findings.empty()) return "healthy: no fault found\n";
  std::string out;
  // Text and fix may quote outside input and are escaped; the check name is written as it is.
  for (const auto& f : findings)
    out += f.check + ": " + TalixTools::EscapeForTerminal(f.text) +
           "; fix: " + TalixTools::EscapeForTerminal(f.fix) + "\n";
  return out;
}

std::string FindingsJson(const std::vector<tFinding>& findings, double listenedSeconds) {
  // Starts as an explicit array so that no findings print as [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : findings)
    list.push_back({{"check", f.check}, {"text", f.text}, {"fix", f.fix}});
  const nlohmann::json report{
      {"healthy", findings.empty()}, {"findings", list}, {"listened_s", listenedSeconds}};
  return TalixTools::DumpJson(report) + "\n";
}

}  // namespace TalixDoctor
