/*
 * Carries a ping or a leaving notice to the worker that handles it. The constructors copy the
 * strings and duplicate the reference, so a queued command does not depend on its caller's
 * arguments; Do lends them to the servant for the length of the call.
 */
#include "engine/PingCommand.h"

#include "engine/CRB_Discovery.h"

CPingCommand::CPingCommand(CRB_Discovery& discovery, const char* hostID,
                           CosTrading::Lookup_ptr lookup, CORBA::LongLong instance,
                           DiscoveryEngine::tPingOrigin origin)
    : mDiscovery(discovery),
      mLookup(CosTrading::Lookup::_duplicate(lookup)),
      mHostID(hostID ? hostID : ""),
      mInstance(instance),
      mOrigin(std::move(origin)) {}

CPingCommand::~CPingCommand() = default;

void CPingCommand::Do() {
  mDiscovery.DoPingProcessing(mHostID.c_str(), mLookup.in(), mInstance, mOrigin);
}

// The base gets an empty identifier, a nil lookup and instance 0, which go unused because Do is
// overridden; its servant reference is private, hence the second one here.
CLeaveCommand::CLeaveCommand(CRB_Discovery& discovery, const char* hostID, std::string source,
                             CORBA::Long tag)
    : CPingCommand(discovery, nullptr, CosTrading::Lookup::_nil(), 0),
      mLeavingDiscovery(discovery),
      mLeavingHostID(hostID ? hostID : ""),
      mLeavingSource(std::move(source)),
      mLeavingTag(tag) {}

void CLeaveCommand::Do() {
  mLeavingDiscovery.DoLeaveProcessing(mLeavingHostID, mLeavingSource, mLeavingTag);
}
