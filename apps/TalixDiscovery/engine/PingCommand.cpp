#include "engine/PingCommand.h"

#include "engine/CRB_Discovery.h"

CPingCommand::CPingCommand(CRB_Discovery& discovery, const char* hostID,
                           CosTrading::Lookup_ptr lookup, CORBA::LongLong instance)
    : mDiscovery(discovery),
      mLookup(CosTrading::Lookup::_duplicate(lookup)),
      mHostID(hostID ? hostID : ""),
      mInstance(instance) {}

CPingCommand::~CPingCommand() = default;

void CPingCommand::Do() {
  mDiscovery.DoPingProcessing(mHostID.c_str(), mLookup.in(), mInstance);
}
