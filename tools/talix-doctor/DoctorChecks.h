// The doctor's checks: each reads the facts (DoctorFacts.h) and names what is
// wrong, one finding per fault, with what to do about it. A check whose facts
// were not gathered (a file absent, no listening) stays silent rather than
// guess; the facts that decide each one are named at its function.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "DoctorFacts.h"

namespace TalixDoctor {

struct tFinding {
  std::string check;  // stable name of the check ("link-down"), for scripts
  std::string text;   // what is wrong, one line
  std::string fix;    // what to do, one line
};

// The service's ping period, and how long a host may be silent before the
// doctor calls the network quiet (two periods and room).
constexpr double kPingPeriodS = 7;
constexpr double kHostSilenceS = 15;
// Own pings must have come back within this (two periods and room).
constexpr double kOwnPingSilenceS = 16;
// The service and the relay rewrite their files every 2 s.
constexpr double kStatusStaleS = 10;
// Listening this long hears every host that pings once per period.
constexpr double kFullListenS = kPingPeriodS + 0.5;

// Every check below, in the order a technician reads them: the service, the
// store, the link, the group, the other hosts, the relay.
std::vector<tFinding> RunChecks(const tDoctorFacts& facts);

std::vector<tFinding> CheckService(const tDoctorFacts& facts);
std::vector<tFinding> CheckStore(const tDoctorFacts& facts);
std::vector<tFinding> CheckLink(const tDoctorFacts& facts);
std::vector<tFinding> CheckGroup(const tDoctorFacts& facts);
std::vector<tFinding> CheckPings(const tDoctorFacts& facts);
std::vector<tFinding> CheckIdentifiers(const tDoctorFacts& facts);
std::vector<tFinding> CheckTraders(const tDoctorFacts& facts);
std::vector<tFinding> CheckRelay(const tDoctorFacts& facts);

// True when /proc/net/igmp text lists group (dotted) as joined on device.
bool GroupJoined(const std::string& igmpText, const std::string& device, const std::string& group);

// The latest trader endpoint ("host:port") each other host names: from the
// status file, then from what the doctor heard (newer). Empty endpoints are
// left out.
std::map<std::string, std::string> LatestTraders(const tDoctorFacts& facts);

// The link the service chose (by its hardware address, case ignored), or null.
const KoPorting::tLinkSurvey* ChosenLink(const tDoctorFacts& facts);

}  // namespace TalixDoctor
