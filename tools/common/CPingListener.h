// Listens on the discovery group for pings, as the discovery services do, and
// hands each one to the tool with what the datagram said about its road: the
// sender's address, the relay that carried it, the trader it names.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <omniORB4/CORBA.h>

#include <CosTrading.hh>

namespace TalixTools {

struct tDiscoveryGroup {
  std::string address;           // dotted IPv4 group address
  std::string port;              // decimal port
  std::string interfaceAddress;  // IPv4 to join on; empty = system default
};

// One ping as heard.
struct tHeardPing {
  std::string hostId;
  CORBA::LongLong instance = 0;
  std::string source;  // dotted address of the datagram's sender ("" when unknown)
  std::string relay;   // "address:port" of the relay named in its relayed mark; "" when direct
  std::string trader;  // "host:port" of the trader reference's first IIOP profile; "" when none
};

// Joined to the group from construction to destruction. Not copyable.
class CPingListener {
 public:
  // Called on the listener's receiver thread for each ping, one at a time;
  // lookup is borrowed for the call. Returns true when the tool has heard
  // enough (Wait then returns). Must return quickly and not throw.
  using tOnPing = std::function<bool(const tHeardPing& ping, CosTrading::Lookup_ptr lookup)>;

  // orb: borrowed, must outlive this object; the manager of its root POA is
  // activated. poaName: a child POA of that name is made (and destroyed).
  // Throws CORBA::SystemException when the group cannot be joined.
  CPingListener(CORBA::ORB_ptr orb, const tDiscoveryGroup& group, const char* poaName,
                tOnPing onPing);
  // Leaves the group; no callback runs after it returns.
  ~CPingListener();
  CPingListener(const CPingListener&) = delete;
  CPingListener& operator=(const CPingListener&) = delete;

  // Waits at most waitMs for a callback to return true; true when one did.
  bool Wait(unsigned waitMs);

  class Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

}  // namespace TalixTools
