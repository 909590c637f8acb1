// How the doctor shows its findings: one line per finding with its fix for a
// person, one JSON object for scripts. Texts from files and the network are
// made safe for a terminal here.
#pragma once

#include <string>
#include <vector>

#include "DoctorChecks.h"

namespace TalixDoctor {

// "<check>: <text>; fix: <fix>\n" per finding, or one line saying that
// nothing was found.
std::string FindingsText(const std::vector<tFinding>& findings);

// {"healthy":bool,"findings":[{"check","text","fix"}...],"listened_s":n} on one line.
std::string FindingsJson(const std::vector<tFinding>& findings, double listenedSeconds);

}  // namespace TalixDoctor
