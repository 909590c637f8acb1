// One received ping, queued by the servant's Ping upcall and run by a worker.
#pragma once

#include <CosTrading.hh>

#include <string>

#include "engine/PingOrigin.h"

class CRB_Discovery;

// Owned by whoever holds it: the dispatcher's queue, the pool's queue, then the
// worker that runs it and destroys it.
class CPingCommand {
 public:
  // discovery: the servant that received the ping; not owned, outlives the
  // command (servants are never destroyed while the engine runs).
  // hostID: copied (a null pointer is taken as the empty identifier, which the
  // processing drops). lookup: duplicated here, released with the command.
  // origin: where the ping's datagram came from (empty when it did not come
  // through the group).
  CPingCommand(CRB_Discovery& discovery, const char* hostID, CosTrading::Lookup_ptr lookup,
               CORBA::LongLong instance,
               DiscoveryEngine::tPingOrigin origin = DiscoveryEngine::tPingOrigin());
  virtual ~CPingCommand();

  CPingCommand(const CPingCommand&) = delete;
  CPingCommand& operator=(const CPingCommand&) = delete;

  // Runs the ping processing on mDiscovery. Lets CORBA::SystemException pass.
  virtual void Do();

 private:
  CRB_Discovery& mDiscovery;
  CosTrading::Lookup_var mLookup;
  std::string mHostID;
  CORBA::LongLong mInstance;
  DiscoveryEngine::tPingOrigin mOrigin;
};

// One received leaving notice (a host that stops cleanly), queued like a ping
// and run by a worker.
class CLeaveCommand : public CPingCommand {
 public:
  // hostID: copied (null = empty, dropped by the processing). source: the
  // sender address of the notice's datagram, dotted IPv4. tag: the notice's
  // value (LeavingNotice.h).
  CLeaveCommand(CRB_Discovery& discovery, const char* hostID, std::string source, CORBA::Long tag);

  // Runs the leave processing on the servant. Lets CORBA::SystemException pass.
  void Do() override;

 private:
  CRB_Discovery& mLeavingDiscovery;
  std::string mLeavingHostID;
  std::string mLeavingSource;
  CORBA::Long mLeavingTag;
};
