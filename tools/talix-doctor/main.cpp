// talix-doctor: name what keeps this host from the Talix network.
//
// Parse, gather the facts (DoctorGathering), judge them (DoctorChecks), print
// one line per finding or one JSON object. --help goes to stdout, errors to
// stderr. Exit status: 0 healthy, 1 findings (or the doctor could not run),
// 2 usage error.
#include <ace/Log_Msg.h>
#include <omniORB4/CORBA.h>

#include <iostream>
#include <string>
#include <vector>

#include "DoctorChecks.h"
#include "DoctorGathering.h"
#include "DoctorOptions.h"
#include "DoctorReport.h"
#include "ToolCommon.h"

namespace {

const char* const kProgram = "talix-doctor";
// Every call the doctor makes to a trader gives up after this.
constexpr unsigned kCallTimeoutMs = 2500;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = TalixDoctor::ParseDoctorArguments(args);
  const int early = TalixTools::FinishParse(kProgram, parsed, TalixDoctor::DoctorUsageText);
  if (early != TalixTools::kRunTool) return early;
  const TalixDoctor::tDoctorConfig& config = parsed.config;

  // The library's own error lines (a store it cannot read) are findings here.
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
  return TalixTools::RunReportingExceptions(kProgram, [&] {
    TalixTools::CToolORB orb(kProgram);
    omniORB::setClientCallTimeout(kCallTimeoutMs);
    const TalixDoctor::tDoctorFacts facts =
        TalixDoctor::GatherFacts(orb.get(), config.listenSeconds);
    const auto findings = TalixDoctor::RunChecks(facts);
    std::cout << (config.json ? TalixDoctor::FindingsJson(findings, facts.heard.seconds)
                              : TalixDoctor::FindingsText(findings))
              << std::flush;
    return findings.empty() ? TalixTools::kExitOk : TalixTools::kExitFailed;
  });
}
