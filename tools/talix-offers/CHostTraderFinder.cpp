#include "CHostTraderFinder.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <Miop/Miop.h>
#include <Talix.hh>

namespace TalixOffers {
namespace {

const char* const kFinderPOAName = "TalixOffersFinderPOA";

bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// Listens on the discovery group for the Ping of one host; every other
// operation of the group is ignored.
class CRB_PingCatcher : public virtual POA_Talix::Discovery {
 public:
  explicit CRB_PingCatcher(std::string hostId) : mHostId(std::move(hostId)) {}

  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong) override {
    if (!hostId || !equalsIgnoringCase(mHostId, hostId) || CORBA::is_nil(lookup)) return;
    std::lock_guard<std::mutex> guard(mLock);
    if (mFound) return;
    mFound = true;
    mLookup = CosTrading::Lookup::_duplicate(lookup);
    mArrived.notify_all();
  }
  void RebuildDatabase() override {}
  void ForceShutdown() override {}
  void GenericSimpleMethod(CORBA::Long, CORBA::Long, const char*) override {}
  void GenericComplexMethod(const Talix::tGenericSendData&) override {}

  // Waits up to waitMs for the ping; the caller owns the result (nil: none came).
  CosTrading::Lookup_ptr Wait(unsigned waitMs) {
    std::unique_lock<std::mutex> lock(mLock);
    mArrived.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return mFound; });
    return mFound ? CosTrading::Lookup::_duplicate(mLookup) : CosTrading::Lookup::_nil();
  }

 private:
  const std::string mHostId;
  std::mutex mLock;  // guards mFound and mLookup
  std::condition_variable mArrived;
  bool mFound = false;
  CosTrading::Lookup_var mLookup;
};

}  // namespace

CosTrading::Lookup_ptr FindHostTrader(CORBA::ORB_ptr orb, const tDiscoveryGroup& group,
                                      const std::string& hostId, unsigned waitMs) {
  const std::string url = Miop::kDiscoveryGroupUrlPrefix + group.address + ":" + group.port;

  CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObject);
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_var poa = Miop::CreateGroupPoa(root, kFinderPOAName, manager, false);

  PortableServer::Servant_var<CRB_PingCatcher> catcher(new CRB_PingCatcher(hostId));
  CosTrading::Lookup_var found;
  {
    Miop::tReceiveOptions options;
    options.interfaceAddress = group.interfaceAddress;
    Miop::CGroupAdapter adapter(orb, options);
    Talix::Discovery_var groupRef = Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str());
    PortableServer::ObjectId_var id = adapter.create_id_for_reference(groupRef);
    adapter.activate_object_with_id(poa, id.in(), catcher.in());
    manager->activate();
    found = catcher->Wait(waitMs);
    adapter.shutdown();
  }
  poa->destroy(true, true);
  return found._retn();
}

}  // namespace TalixOffers
