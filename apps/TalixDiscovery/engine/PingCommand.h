// One received ping, queued by the servant's Ping upcall and run by a worker.
#ifndef TALIX_DISCOVERY_ENGINE_PINGCOMMAND_H
#define TALIX_DISCOVERY_ENGINE_PINGCOMMAND_H

#include <CosTrading.hh>

#include <string>

class CRB_Discovery;

// Owned by whoever holds it: the dispatcher's queue, the pool's queue, then the
// worker that runs it and destroys it.
class CPingCommand {
 public:
  // discovery: the servant that received the ping; not owned, outlives the
  // command (servants are never destroyed while the engine runs).
  // hostID: copied (a null pointer is taken as the empty identifier, which the
  // processing drops). lookup: duplicated here, released with the command.
  CPingCommand(CRB_Discovery& discovery, const char* hostID, CosTrading::Lookup_ptr lookup,
               CORBA::LongLong instance);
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
};

#endif
