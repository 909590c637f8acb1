// Internals shared by the group references, the group adapter and the typed
// layer: the send socket of one group reference, the shape of one typed group
// interface, and the private POA that holds the references.
#pragma once

#include <Miop/CCdrCheck.h>
#include <Miop/GiopRequest.h>
#include <Miop/MiopCore.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Miop {

// The send side of one group reference: a UDP socket set up for multicast.
// Thread-safe (sendto on one socket from several threads).
class CGroupSender {
 public:
  // Throws CORBA::BAD_PARAM for bad options, CORBA::TRANSIENT when the
  // socket cannot be made or set up.
  CGroupSender(const tGroupUrl& url, const tSendOptions& options);
  ~CGroupSender();
  CGroupSender(const CGroupSender&) = delete;
  CGroupSender& operator=(const CGroupSender&) = delete;

  const tGroupUrl& url() const { return mUrl; }
  // The encoded UIPMC profile of the group, made once (see EncodeGroupProfile).
  const std::vector<std::uint8_t>& profile() const { return mProfile; }
  CORBA::ULong NextRequestId() { return mNextRequestId.fetch_add(1, std::memory_order_relaxed); }

  // Splits message into packets and sends them in order. Throws
  // CORBA::TRANSIENT (COMPLETED_NO) when the kernel refuses a datagram,
  // CORBA::MARSHAL when the message needs too many packets.
  void Send(const std::vector<std::uint8_t>& message);

 private:
  tGroupUrl mUrl;
  std::size_t mMaxDatagramSize;
  int mSocket = -1;
  sockaddr_in mTo{};
  std::vector<std::uint8_t> mProfile;
  std::atomic<CORBA::ULong> mNextRequestId{1};
};

// One group interface: how its requests are delivered to a servant and how
// its sending proxy is made. The typed layer holds one static entry per
// interface; adding an interface = one more entry there.
struct tGroupInterface {
  const char* name;    // e.g. "Talix::Discovery"; part of the proxy's object id
  const char* repoId;  // repository id the bound servant must support
  // Unmarshals the arguments of operation from body and invokes it on target
  // (a reference of repoId). Returns false for an unknown operation. Throws
  // CORBA::MARSHAL for undecodable arguments, and whatever the call raises.
  bool (*dispatch)(CORBA::Object_ptr target, const std::string& operation, cdrStream& body);
  // Walks the arguments of operation without unmarshalling them; false when
  // they are malformed. True for an unknown operation (dispatch reports it).
  bool (*check)(const std::string& operation, CCdrCheck& in);
  // A new sending proxy servant that owns sender (reference count 1).
  PortableServer::ServantBase* (*makeProxy)(std::unique_ptr<CGroupSender> sender);
  // Largest whole message (octets) a receiver reassembles for this interface:
  // fitted to what its operations carry, so that a sender cannot make a
  // receiver hold more.
  std::size_t maxMessageBytes;
};

// Among the interfaces that ResolveGroupObject has seen in this process;
// nullptr when name is not one of them.
const tGroupInterface* FindGroupInterface(const std::string& name);

// True when the arguments of the request are well formed for iface.
bool ArgumentsWellFormed(const tGroupInterface& iface, const std::vector<std::uint8_t>& message,
                         const tParsedRequest& request);

// Resolves a group reference of iface (a static entry: the core keeps its
// address). The shared body of the ResolveGroup specialisations.
CORBA::Object_ptr ResolveGroupObject(CORBA::ORB_ptr orb, const char* url,
                                     const tSendOptions& options, const tGroupInterface& iface);

// For a reference made by ResolveGroup on orb: its group and interface.
// Returns false for any other reference.
bool DescribeGroupReference(CORBA::ORB_ptr orb, CORBA::Object_ptr group, tGroupUrl& url,
                            std::string& interfaceName);

}  // namespace Miop
