// The generic core of MIOP (unreliable multicast inter-ORB protocol 1.0)
// groups for omniORB: group URLs, send and receive options, and the group
// object adapter. It knows no IDL interface; the typed group references and
// the interfaces a receiver can dispatch live in <Miop/MiopTalix.h>.
//
// Receivers bind servants to a group with a CGroupAdapter, which joins the
// group, reassembles the packets and delivers each request through the POA
// that holds the servant (a POA made by CreateGroupPoa). During the upcall the
// servant reads the request's sender and service contexts with
// CurrentUpcall() (<Miop/UpcallContext.h>).
#pragma once

#include <Miop/MiopPacket.h>
#include <Miop/UpcallContext.h>
#include <omniORB4/CORBA.h>

#include <memory>
#include <string>

namespace Miop {

// One group URL: corbaloc:miop:1.0@1.0-<domain>-<group id>/<address>:<port>
// (the leading "1.0@" and a trailing "-<reference version>" after the group id
// are optional).
struct tGroupUrl {
  std::string domainId;
  CORBA::ULong groupId = 0;
  CORBA::ULong groupVersion = 0;  // object group reference version, 0 when absent
  std::string address;            // IPv4 multicast group, dotted quad
  CORBA::UShort port = 0;
};

// The CORBA::BAD_PARAM raised for a malformed group URL; message() names the
// fault. Catch it as CORBA::BAD_PARAM where the text does not matter.
class BadGroupUrl : public CORBA::BAD_PARAM {
 public:
  explicit BadGroupUrl(std::string message);
  const char* message() const { return mMessage.c_str(); }

 private:
  std::string mMessage;
};

// Parses a group URL. Throws BadGroupUrl (a CORBA::BAD_PARAM, COMPLETED_NO)
// naming the faulty piece; never returns a partial result.
tGroupUrl ParseGroupUrl(const char* url);

// The canonical text of a parsed URL (what ParseGroupUrl accepts back).
std::string FormatGroupUrl(const tGroupUrl& url);

// How a group reference sends.
struct tSendOptions {
  std::string interfaceAddress;  // IPv4 of the outgoing interface; empty = system default
  int ttl = 1;                   // IP multicast time-to-live, 0..255
  bool loopback = true;          // the sending host receives its own datagrams
  // Largest UDP payload sent, in octets; larger requests are split into several
  // packets. The default fits one 1500-octet Ethernet frame; 33..65507.
  std::size_t maxDatagramSize = kDefaultMaxDatagramSize;
};

struct tReceiveOptions {
  std::string interfaceAddress;  // IPv4 of the interface to join on; empty = system default
};

// Counters of one adapter (for tests and diagnostics).
struct tReceiveStats {
  unsigned long long datagrams = 0;         // datagrams read from the sockets
  unsigned long long malformedPackets = 0;  // datagrams dropped by the packet decoder
  unsigned long long droppedMessages = 0;   // incomplete or broken messages forgotten
  unsigned long long delivered = 0;         // requests handed to a servant
  unsigned long long undeliverable = 0;     // unknown group, operation or bad arguments
};

// The group object adapter of one ORB: joins groups and delivers each received
// request to the servant bound to the group through that servant's POA (POA
// manager state and the POA's thread policy apply). Owns its sockets and its
// receiver thread; shutdown() (also run by the destructor) stops and joins them.
// Call shutdown() before the ORB is destroyed. A POA manager left in the
// holding state holds the receiver thread too, so shutdown() waits until it is
// activated, discarded or deactivated. Thread-safe.
class CGroupAdapter {
 public:
  CGroupAdapter(CORBA::ORB_ptr orb, const tReceiveOptions& options = tReceiveOptions());
  ~CGroupAdapter();
  CGroupAdapter(const CGroupAdapter&) = delete;
  CGroupAdapter& operator=(const CGroupAdapter&) = delete;

  // group: a reference from ResolveGroup (<Miop/MiopTalix.h>). Caller owns the result. Throws
  // CORBA::BAD_PARAM when group is not a group reference.
  PortableServer::ObjectId* create_id_for_reference(CORBA::Object_ptr group);

  // Activates servant in poa under id (an id from create_id_for_reference) and
  // starts receiving the group's requests for it: joins the group on the
  // interface of the options. poa needs the USER_ID policy. Throws what
  // POA::activate_object_with_id throws,
  // CORBA::BAD_PARAM for an id that names no group, CORBA::TRANSIENT when the
  // socket cannot join.
  void activate_object_with_id(PortableServer::POA_ptr poa, const PortableServer::ObjectId& id,
                               PortableServer::Servant servant);

  // What stop_delivery does about the delivery under way.
  enum class tDeliveryWait {
    // Returns once it has ended. An upcall held by a POA manager in the
    // holding state is waited for too: discard or deactivate first.
    kWaitForRunning,
    // Returns at once: for a caller that may itself hold the running delivery
    // up (an upcall, made by another path, to the single-threaded POA the
    // adapter delivers to). Only later requests are dropped.
    kDropLaterOnly,
  };

  // Ends deliveries for good: requests received from now on are dropped and,
  // with kWaitForRunning, no upcall of this adapter runs on return. Called
  // from one of its own upcalls, it returns at once and that upcall is the
  // last. Call it before the ORB is shut down: an ORB must not unpack a
  // request (object references above all) while it shuts down. The caller
  // must hold no lock that an upcall of this adapter takes. Idempotent; any
  // thread.
  void stop_delivery(tDeliveryWait wait = tDeliveryWait::kWaitForRunning);

  // Stops receiving: wakes and joins the receiver thread, closes the sockets.
  // Idempotent. Raises CORBA::BAD_INV_ORDER when called from a servant upcall
  // made by this adapter (it would wait for itself).
  void shutdown();

  tReceiveStats stats() const;

  class Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

// A child POA of root for group servants: user-assigned ids (those that
// create_id_for_reference makes) and, when singleThreaded, one request at a
// time. manager: the POA manager to share; nil for a new one, which starts
// in the holding state. Caller owns the result. Throws what
// POA::create_POA throws.
PortableServer::POA_ptr CreateGroupPoa(PortableServer::POA_ptr root, const char* name,
                                       PortableServer::POAManager_ptr manager, bool singleThreaded);

}  // namespace Miop
