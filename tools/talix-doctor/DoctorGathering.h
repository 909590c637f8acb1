// Gathers the doctor's facts from this host: the process table, the files of
// the runtime folder, the preferences, the links, /proc/net/igmp, the local
// trader, the discovery group (listened to for a while) and the traders the
// other hosts name. Each source that cannot be read leaves its facts unknown;
// nothing here throws.
#pragma once

#include <omniORB4/CORBA.h>

#include "DoctorFacts.h"

namespace TalixDoctor {

// Pings kept from one listening: far more than a studio's hosts ping in it.
constexpr std::size_t kMaxHeardPings = 4096;
// Longest text kept of a heard ping (identifier, addresses): an identifier has
// 17 characters, "255.255.255.255:65535" 21.
constexpr std::size_t kMaxHeardText = 64;
// Trader endpoints probed at once, and how long each may take to accept.
constexpr std::size_t kMaxProbedTraders = 64;
constexpr int kTraderProbeTimeoutMs = 2500;

// orb: borrowed, used to call the local trader and to listen. listenSeconds:
// 0 does not listen.
tDoctorFacts GatherFacts(CORBA::ORB_ptr orb, double listenSeconds);

}  // namespace TalixDoctor
