// What a group upcall knows of the request it serves: the datagram's sender
// and the request's service contexts. A servant bound to a group through a
// CGroupAdapter reads it with CurrentUpcall() while its operation runs; the
// IDL operations carry no such argument, and a receiver must be able to tell
// where a request came from (to check a sender, to note a relay).
//
// The adapter sets the context on its receiver thread around each delivery
// (the POA runs the colocated upcall on that thread). Nothing else is
// shared: the context lives on the delivering thread's stack.
#pragma once

#include <netinet/in.h>
#include <omniORB4/CORBA.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Miop {

// One service context of a request: its id and its context_data octets as
// they travel (usually an encapsulation).
struct tServiceContext {
  CORBA::ULong id = 0;
  std::vector<std::uint8_t> data;
};

struct tUpcallContext {
  // The sender of the datagram that completed the request (its last packet),
  // as the kernel reported it. Through a relay this is the relay.
  sockaddr_in source{};
  // source's IPv4 address, dotted ("10.77.0.1").
  std::string sourceAddress;
  // The request's service contexts in the order they were sent, the code sets
  // context included. Borrowed: valid while the upcall runs.
  const std::vector<tServiceContext>* serviceContexts = nullptr;

  // The data of the first context with id, or null when there is none.
  const tServiceContext* FindServiceContext(CORBA::ULong id) const;
};

// The context of the group upcall that runs on the calling thread, or null
// outside one (a direct CORBA call, a worker thread, a call the upcall makes
// to another thread). Valid until the upcall returns: copy what is needed
// later. Never throws.
const tUpcallContext* CurrentUpcall();

// Makes a context the calling thread's current one for the life of the scope,
// and restores the previous one after (scopes nest). The group adapter opens
// one around each upcall; a test opens one to call a servant as the adapter
// would. context must outlive the scope. Not copyable; stays on its thread.
class CUpcallScope {
 public:
  explicit CUpcallScope(const tUpcallContext& context);
  ~CUpcallScope();
  CUpcallScope(const CUpcallScope&) = delete;
  CUpcallScope& operator=(const CUpcallScope&) = delete;

 private:
  const tUpcallContext* mPrevious;
};

// A context for sender address:port (dotted IPv4) with the given service
// contexts (may be null: none). For tests and for callers that deliver by
// other paths. Throws CORBA::BAD_PARAM when address is not dotted IPv4.
tUpcallContext MakeUpcallContext(const std::string& address, unsigned short port,
                                 const std::vector<tServiceContext>* serviceContexts = nullptr);

}  // namespace Miop
