// What the test programs that stand in for applications share: the offer
// they export and the signals that stop them.
#pragma once

#include <CosTrading.hh>

#include <csignal>
#include <string>

#include "net/KoPortingHost.h"

namespace TalixTest {

// The properties of an offer of an application of this host: its host name,
// its host identifier and a name for people.
inline CosTrading::PropertySeq HostOfferProperties(const std::string& userName) {
  CosTrading::PropertySeq props;
  props.length(3);
  props[0].name = CORBA::string_dup("Host");
  props[0].value <<= KoPorting::GetLocalHostName().c_str();
  props[1].name = CORBA::string_dup("Host_ID");
  props[1].value <<= KoPorting::GetLocalHostUniqueID().c_str();
  props[2].name = CORBA::string_dup("User_Assigned_Name");
  props[2].value <<= userName.c_str();
  return props;
}

// SIGTERM and SIGINT, which these programs take with sigwait or sigtimedwait
// (blocked in every thread).
inline sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  return stop;
}

}  // namespace TalixTest
