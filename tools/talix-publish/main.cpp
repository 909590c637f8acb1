// talix-publish: exports one offer into the local trader, as an application
// would, for an object that the tool serves itself, so that a technician can
// check the network without starting an application.
//
// The offer carries Host and Host_ID of this host and its own Offer_ID, and
// the export announces a new instance, so every other host copies it at this
// host's next ping. It stays until SIGINT, SIGTERM or SIGHUP (or --ttl), then it is
// withdrawn, which is announced again. Meanwhile the tool follows the service:
// a new trader (the service restarted its generation) gets the offer again,
// and a new host address gets a new ORB there and a new object in the offer.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include <KoSync.hh>

#include "PublishOptions.h"
#include "ToolCommon.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "platform/KoPrefKeys.h"
#include "platform/tString.h"
#include "trading/CTraderFollower.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using namespace TalixPublish;
using TalixTools::kExitFailed;
using TalixTools::kExitOk;

const char* const kProgram = "talix-publish";

// The offered object: it answers Sync and _non_existent, which is all the
// local discovery service asks of an offered object to keep its offer.
class CPublishedObject : public POA_KoSync::KoORBSync {
 public:
  void Sync() override {}
};

// True when the catalogue declares the property of this type a wide string.
bool isWideProperty(const std::string& type, const std::string& property) {
  size_t count = 0;
  const KoCORBAUtils::tServiceTypeDef* catalogue = KoCORBAUtils::GetServiceTypeCatalogue(count);
  for (size_t t = 0; t < count; ++t) {
    if (type != catalogue[t].name) continue;
    for (size_t p = 0; p < catalogue[t].propertyCount; ++p)
      if (property == catalogue[t].properties[p].name) return catalogue[t].properties[p].wide;
  }
  return false;
}

CosTrading::PropertySeq offerProperties(const tPublishConfig& config) {
  const std::string hostId = KoPorting::GetLocalHostUniqueID();
  const std::string host = KoPorting::GetLocalHostName();
  CosTrading::PropertySeq properties;
  properties.length(static_cast<CORBA::ULong>(config.properties.size() + 2));
  properties[0].name = CORBA::string_dup(KoCORBAUtils::kProp_Host);
  properties[0].value <<= host.c_str();
  properties[1].name = CORBA::string_dup(KoCORBAUtils::kProp_HostID);
  properties[1].value <<= hostId.c_str();
  CORBA::ULong next = 2;
  for (const auto& [key, value] : config.properties) {
    properties[next].name = CORBA::string_dup(key.c_str());
    if (isWideProperty(config.serviceType, key)) {
      const std::wstring wide = tString(value);
      properties[next].value <<= wide.c_str();
    } else {
      properties[next].value <<= value.c_str();
    }
    ++next;
  }
  return properties;
}

// The signals that end the tool with its offer withdrawn: Ctrl-C, a stop,
// and a closed terminal or ssh session (SIGHUP), so no offer outlives the tool.
sigset_t stopSignals() {
  return TalixTools::SignalSet({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
}

// Steady time in milliseconds.
long long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The tool's ORB and the object it serves. Made anew when the host's address
// changes: the object's reference carries the address its ORB listens on.
class CServedObject {
 public:
  // listenAddress: the host's address on the studio network, or empty for
  // omniORB's choice. Throws what CToolORB throws.
  explicit CServedObject(const std::string& listenAddress) : mORB(kProgram, listenAddress) {
    CORBA::Object_var rootObject = mORB.get()->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(rootObject);
    root->the_POAManager()->activate();
    PortableServer::Servant_var<CPublishedObject> servant = new CPublishedObject();
    PortableServer::ObjectId_var objectId = root->activate_object(servant);
    mObject = root->id_to_reference(objectId);
  }

  CORBA::ORB_ptr orb() const { return mORB.get(); }
  CORBA::Object_ptr object() const { return mObject.in(); }

 private:
  TalixTools::CToolORB mORB;  // destroyed last: it owns what the reference names
  CORBA::Object_var mObject;
};

// The offer the tool keeps in the service's current trader, following the
// service through its new generations (see CTraderFollower).
class CPublication {
 public:
  explicit CPublication(const tPublishConfig& config) : mConfig(config) {}
  ~CPublication() {
    // The trader access uses the ORB: it goes first.
    mTrader.reset();
    mServed.reset();
  }
  CPublication(const CPublication&) = delete;
  CPublication& operator=(const CPublication&) = delete;

  // The first export, with the tool's error statuses; kExitOk once published.
  int Start() {
    if (CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR).empty()) {
      std::cerr << kProgram << ": no local trader: the preference "
                << KoPrefKeys::kTradingServiceIOR
                << " is not set "
                   "(is TalixDiscovery running?)"
                << std::endl;
      return kExitFailed;
    }
    mFollower.Poll();
    mServed = serveOn(mFollower.Current().hostAddress);
    // The service may be between generations: a few attempts, as the
    // library's own trader access makes.
    for (int attempt = 0; attempt < CTradingServiceUtils::kInitAttempts && !mTrader; ++attempt) {
      if (attempt > 0) {
        KoPorting::Sleep(CTradingServiceUtils::kInitRetryPauseMs);
        mFollower.Poll();
      }
      mTrader = mFollower.OpenTrader(mServed->orb(), static_cast<int>(mConfig.timeoutMs));
    }
    if (!mTrader) {
      std::cerr << kProgram << ": cannot reach the local trader" << std::endl;
      return kExitFailed;
    }
    // The trader's refusal of an unknown type only reaches the network log.
    std::vector<std::string> types;
    mTrader->GetTypes(types);
    bool known = false;
    for (const std::string& type : types) known = known || type == mConfig.serviceType;
    if (!known) {
      std::cerr << kProgram << ": the local trader knows no service type '"
                << TalixTools::EscapeForTerminal(mConfig.serviceType) << "'" << std::endl;
      return kExitFailed;
    }
    if (!exportOffer()) {
      std::cerr << kProgram << ": the local trader refused the offer of "
                << TalixTools::EscapeForTerminal(mConfig.serviceType) << std::endl;
      return kExitFailed;
    }
    mFollower.Acknowledge();
    return kExitOk;
  }

  // One look at the service's published state: a new trader gets the offer
  // again; a new host address gets a new ORB there, a new object, and the
  // offer for it in place of the old one. What fails is tried again at the
  // next look.
  void Follow() {
    const unsigned changed = mFollower.Poll();
    if (changed & CTraderFollower::kAddressChanged) {
      // The offer names the object at the old address: it goes with it (from
      // the same trader; a new trader never had it).
      if (!(changed & CTraderFollower::kTraderChanged)) withdraw();
      mTrader.reset();
      mServed.reset();
      mOfferId.clear();
      try {
        mServed = serveOn(mFollower.Current().hostAddress);
      } catch (const CORBA::Exception& ex) {
        std::cerr << kProgram << ": cannot start the ORB again (" << ex._name() << "); trying again"
                  << std::endl;
        return;
      }
      std::cerr << kProgram << ": the host's address changed; serving the offer anew" << std::endl;
      mFollower.Acknowledge(CTraderFollower::kAddressChanged);
    }
    if (!mServed) return;
    if (changed & CTraderFollower::kTraderChanged) {
      // The old trader went with the service's old generation, and the offer
      // with it.
      mTrader.reset();
      mOfferId.clear();
    }
    if (!mOfferId.empty()) return;  // in the current trader already
    if (!mTrader)
      mTrader = mFollower.OpenTrader(mServed->orb(), static_cast<int>(mConfig.timeoutMs));
    if (!mTrader) return;
    if (!exportOffer()) {
      mTrader.reset();  // a trader still starting: opened afresh next time
      return;
    }
    mFollower.Acknowledge(CTraderFollower::kTraderChanged);
  }

  // Withdraws the offer; kExitOk, or kExitFailed when it could not be.
  int Stop() {
    if (mOfferId.empty()) {
      std::cerr << kProgram << ": no offer to withdraw (the local trader is gone)" << std::endl;
      return kExitFailed;
    }
    const std::string offerId = mOfferId;
    if (!withdraw()) {
      std::cerr << kProgram << ": could not withdraw offer "
                << TalixTools::EscapeForTerminal(offerId)
                << " (has the discovery service restarted?)" << std::endl;
      return kExitFailed;
    }
    std::cout << "withdrawn " << TalixTools::EscapeForTerminal(mConfig.serviceType) << ' '
              << TalixTools::EscapeForTerminal(offerId) << std::endl;
    return kExitOk;
  }

 private:
  // A new ORB and object listening on address. Where this host cannot listen
  // there (a stale address, or no address at all), omniORB chooses, so the
  // offer stays served; the next stored address is tried again. Throws what
  // CToolORB throws for the ORB's own choice.
  static std::unique_ptr<CServedObject> serveOn(const std::string& address) {
    if (!address.empty()) {
      try {
        return std::make_unique<CServedObject>(address);
      } catch (const CORBA::Exception& ex) {
        std::cerr << kProgram << ": cannot serve on the stored address "
                  << TalixTools::EscapeForTerminal(address) << " (" << ex._name()
                  << "); serving where the ORB chooses" << std::endl;
      }
    }
    return std::make_unique<CServedObject>(std::string());
  }

  bool exportOffer() {
    CosTrading::PropertySeq properties = offerProperties(mConfig);
    CORBA::String_var offerId;
    if (mTrader->CreateEntry(mConfig.serviceType.c_str(), mServed->object(), properties, true,
                             &offerId) != CTradingServiceUtils::kSuccess)
      return false;
    mOfferId = offerId.in();
    std::cout << "published " << TalixTools::EscapeForTerminal(mConfig.serviceType) << ' '
              << TalixTools::EscapeForTerminal(mOfferId) << std::endl;
    return true;
  }

  // Withdraws the current offer from the current trader; true when it went.
  bool withdraw() {
    if (!mTrader || mOfferId.empty()) return false;
    const std::string constraint = std::string(KoCORBAUtils::kProp_OfferID) +
                                   " == " + KoCORBAUtils::QuoteConstraintString(mOfferId);
    const bool done = mTrader->RemoveAllEntries(mConfig.serviceType.c_str(), constraint.c_str(),
                                                true) == CTradingServiceUtils::kSuccess;
    if (done) mOfferId.clear();
    return done;
  }

  const tPublishConfig& mConfig;
  CTraderFollower mFollower;
  std::unique_ptr<CServedObject> mServed;
  std::unique_ptr<CTradingServiceUtils> mTrader;  // on mServed's ORB
  std::string mOfferId;                           // empty while no offer is in mTrader
};

int publish(const tPublishConfig& config) {
  CPublication publication(config);
  const int started = publication.Start();
  if (started != kExitOk) return started;
  const long long deadline =
      config.ttlSeconds == 0 ? 0 : nowMs() + static_cast<long long>(config.ttlSeconds) * 1000;
  for (;;) {
    long long waitMs = CTraderFollower::kPollPeriodMs;
    if (deadline != 0) waitMs = std::min(waitMs, deadline - nowMs());
    if (waitMs <= 0 || TalixTools::SignalWithin(stopSignals(), waitMs)) break;
    publication.Follow();
  }
  return publication.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  return TalixTools::RunTool(kProgram, argc, argv, stopSignals(), &ParsePublishArguments,
                             &PublishUsageText, &publish);
}
