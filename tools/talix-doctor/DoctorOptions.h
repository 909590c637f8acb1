// Command line of talix-doctor. ParseDoctorArguments only reads the words it
// is given, so every usage rule can be checked alone.
#pragma once

#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixDoctor {

// How long the doctor listens on the discovery group by default, in seconds:
// a little over one ping period, so that every pinging host is heard once.
constexpr double kDefaultListenS = 8;
constexpr double kMaxListenS = 600;

struct tDoctorConfig {
  bool json = false;
  double listenSeconds = kDefaultListenS;  // 0: do not listen
};

using tDoctorParseResult = TalixTools::tParseResult<tDoctorConfig>;

// Reads the arguments after the program name. Never throws for bad input.
tDoctorParseResult ParseDoctorArguments(const std::vector<std::string>& args);

std::string DoctorUsageText();

}  // namespace TalixDoctor
