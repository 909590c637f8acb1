// talix-publish: exports one offer into the local trader, as an application
// would, for an object that the tool serves itself, so that a technician can
// check the network without starting an application.
//
// The offer carries Host and Host_ID of this host and its own Offer_ID, and
// the export announces a new instance, so every other host copies it at this
// host's next ping. It stays until SIGINT, SIGTERM or SIGHUP (or --ttl), then it is
// withdrawn, which is announced again.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include <KoSync.hh>

#include "PublishOptions.h"
#include "ToolCommon.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "platform/tString.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using namespace TalixPublish;
using TalixTools::kExitFailed;
using TalixTools::kExitOk;
using TalixTools::kExitUsage;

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
  sigset_t stop;
  sigemptyset(&stop);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, sig);
  return stop;
}

// Waits for one of the stop signals (blocked in every thread), at most
// ttlSeconds when that is not 0.
void waitForStop(unsigned ttlSeconds) {
  const sigset_t stop = stopSignals();
  if (ttlSeconds == 0) {
    int received = 0;
    while (sigwait(&stop, &received) != 0) {
    }
    return;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ttlSeconds;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long leftNs =
        (deadline.tv_sec - now.tv_sec) * 1000000000LL + deadline.tv_nsec - now.tv_nsec;
    if (leftNs <= 0) return;
    const timespec left{static_cast<time_t>(leftNs / 1000000000LL),
                        static_cast<long>(leftNs % 1000000000LL)};
    if (sigtimedwait(&stop, nullptr, &left) >= 0 || errno == EAGAIN) return;
  }
}

int publish(const tPublishConfig& config, CORBA::ORB_ptr orb) {
  if (CKoRegistry().FindStringEntry({"TradingService"}, "IOR").empty()) {
    std::cerr << kProgram
              << ": no local trader: the preference TradingService/IOR is not set "
                 "(is TalixDiscovery running?)"
              << std::endl;
    return kExitUsage;
  }

  CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObject);
  root->the_POAManager()->activate();
  PortableServer::Servant_var<CPublishedObject> servant = new CPublishedObject();
  PortableServer::ObjectId_var objectId = root->activate_object(servant);
  CORBA::Object_var object = root->id_to_reference(objectId);

  CTradingServiceUtils trader(orb, static_cast<int>(config.timeoutMs));
  if (!trader.IsValid()) {
    std::cerr << kProgram << ": cannot reach the local trader" << std::endl;
    return kExitUsage;
  }
  // The trader's refusal of an unknown type only reaches the network log.
  std::vector<std::string> types;
  trader.GetTypes(types);
  bool known = false;
  for (const std::string& type : types) known = known || type == config.serviceType;
  if (!known) {
    std::cerr << kProgram << ": the local trader knows no service type '" << config.serviceType
              << "'" << std::endl;
    return kExitFailed;
  }

  CosTrading::PropertySeq properties = offerProperties(config);
  CORBA::String_var offerId;
  if (trader.CreateEntry(config.serviceType.c_str(), object, properties, true, &offerId) !=
      CTradingServiceUtils::kSuccess) {
    std::cerr << kProgram << ": the local trader refused the offer of " << config.serviceType
              << std::endl;
    return kExitFailed;
  }
  std::cout << "published " << config.serviceType << ' ' << offerId.in() << std::endl;

  waitForStop(config.ttlSeconds);

  const std::string constraint = std::string(KoCORBAUtils::kProp_OfferID) +
                                 " == " + KoCORBAUtils::QuoteConstraintString(offerId.in());
  if (trader.RemoveAllEntries(config.serviceType.c_str(), constraint.c_str(), true) !=
      CTradingServiceUtils::kSuccess) {
    std::cerr << kProgram << ": could not withdraw offer " << offerId.in()
              << " (has the discovery service restarted?)" << std::endl;
    return kExitFailed;
  }
  std::cout << "withdrawn " << config.serviceType << ' ' << offerId.in() << std::endl;
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const tPublishParseResult parsed =
      ParsePublishArguments(std::vector<std::string>(argv + 1, argv + argc));
  const int early = TalixTools::FinishParse(kProgram, parsed, &PublishUsageText);
  if (early != TalixTools::kRunTool) return early;

  // Blocked before the ORB starts its threads, so that only waitForStop takes them.
  const sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    TalixTools::CToolORB orb(kProgram);
    return publish(parsed.config, orb.get());
  } catch (const CORBA::SystemException& ex) {
    std::cerr << kProgram << ": " << TalixTools::DescribeException(ex) << std::endl;
    return kExitFailed;
  } catch (const CORBA::Exception& ex) {
    std::cerr << kProgram << ": " << ex._name() << std::endl;
    return kExitFailed;
  }
}
