/*
 * Joins the discovery group with a servant of its own and turns each ping into a tHeardPing for
 * the tool's callback. Pings arrive on the receiver thread, while the tool's thread sits in Wait;
 * the two meet only in a flag guarded by a mutex. Impl holds the servant and the group membership,
 * so the object's lifetime is the listening time.
 */
#include "CPingListener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <Miop/RelayMark.h>
#include <Miop/UpcallContext.h>
#include <Talix.hh>

#include "CToolGroups.h"
#include "trading/ObjectEndpoint.h"

namespace TalixTools {
namespace {

// Servant of the discovery group that passes pings on and ignores every other
// operation.
class CRB_PingListener : public virtual POA_Talix::Discovery {
 public:
  explicit CRB_PingListener(CPingListener::tOnPing onPing) : mOnPing(std::move(onPing)) {}

  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override {
    tHeardPing ping;
    ping.hostId = hostId ? hostId : "";
    ping.instance = instance;
    // Without upcall data, source and relay both stay empty. With it, relay is empty when no mark
    // was sent and "?" when a mark is present but cannot be read.
    if (const Miop::tUpcallContext* upcall = Miop::CurrentUpcall()) {
      ping.source = upcall->sourceAddress;
      if (const Miop::tServiceContext* mark =
              upcall->FindServiceContext(Miop::kRelayedMarkContextId))
        if (!Miop::ReadRelayedMark(mark->data.data(), mark->data.size(), ping.relay))
          ping.relay = "?";
    }
    ping.trader = KoCORBAUtils::IiopEndpoint(lookup);
    bool enough = false;
    try {
      // Called without the lock, so a slow callback does not block a thread entering or leaving
      // Wait.
      enough = mOnPing(ping, lookup);
    } catch (...) {
      // the tool's callback must not throw; a throw counts as "go on"
    }
    if (!enough) return;
    std::lock_guard<std::mutex> guard(mLock);
    // Set under the lock so that Wait cannot miss it between testing the flag and going to sleep.
    // It is never cleared: later Waits return true at once.
    mEnough = true;
    mChanged.notify_all();
  }
  void RebuildDatabase() override {}
  void ForceShutdown() override {}
  void GenericSimpleMethod(CORBA::Long, CORBA::Long, const char*) override {}
  void GenericComplexMethod(const Talix::tGenericSendData&) override {}

  bool Wait(unsigned waitMs) {
    std::unique_lock<std::mutex> lock(mLock);
    // The predicate absorbs spurious wake-ups and makes the result the flag's value, even at the
    // timeout.
    return mChanged.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return mEnough; });
  }

 private:
  CPingListener::tOnPing mOnPing;
  std::mutex mLock;  // guards mEnough
  std::condition_variable mChanged;
  bool mEnough = false;
};

}  // namespace

class CPingListener::Impl {
 public:
  Impl(CORBA::ORB_ptr orb, const tDiscoveryGroup& group, const char* poaName, tOnPing onPing)
      : mServant(new CRB_PingListener(std::move(onPing))),
        mGroups(orb, poaName, group.interfaceAddress) {
    const std::string url = Miop::kDiscoveryGroupUrlPrefix + group.address + ":" + group.port;
    Talix::Discovery_var groupRef = Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str());
    // Comes last, since pings may reach the servant as soon as the group is joined.
    mGroups.Join(groupRef, mServant.in());
  }

  bool Wait(unsigned waitMs) { return mServant->Wait(waitMs); }

 private:
  // Must stay declared before mGroups: members are destroyed in reverse order.
  PortableServer::Servant_var<CRB_PingListener> mServant;
  CToolGroups mGroups;  // stops before the servant goes
};

CPingListener::CPingListener(CORBA::ORB_ptr orb, const tDiscoveryGroup& group, const char* poaName,
                             tOnPing onPing)
    : mImpl(std::make_unique<Impl>(orb, group, poaName, std::move(onPing))) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
CPingListener::~CPingListener() = default;

bool CPingListener::Wait(unsigned waitMs) {
  return mImpl->Wait(waitMs);
}

}  // namespace TalixTools
