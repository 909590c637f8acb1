// talix-offers: browse the offers of a Talix trader from a shell.
//
// Parse, then run one command against one trader. --help goes to stdout,
// errors to stderr as one line each. Exit status: 0 success, 1 the operation
// failed (no trader, or one that cannot be reached, included), 2 usage error
// (a word of the command line that the trader or the ORB refuses included).
#include <signal.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include "CHostTraderFinder.h"
#include "COfferBrowser.h"
#include "OffersOptions.h"
#include "ToolCommon.h"
#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"

namespace {

using namespace TalixOffers;

using TalixTools::kExitFailed;
using TalixTools::kExitOk;
using TalixTools::kExitUsage;

const char* const kProgram = "talix-offers";

// Thrown inside the tool to end it with a message and an exit status.
struct tToolExit {
  int status;
  std::string message;
};

// The signals that end `watch` between two polls.
sigset_t stopSignals() {
  return TalixTools::SignalSet({SIGINT, SIGTERM});
}

std::string describe(const CORBA::SystemException& ex) {
  return TalixTools::DescribeException(ex);
}

class COffersTool {
 public:
  COffersTool(tOffersConfig config, CORBA::ORB_ptr orb) : mConfig(std::move(config)), mORB(orb) {}

  int Run() {
    mLocalHostId = KoPorting::GetLocalHostUniqueID();
    connect();
    switch (mConfig.command) {
      case tOffersCommand::kTypes:
        return runTypes();
      case tOffersCommand::kList:
        return runList();
      case tOffersCommand::kWatch:
        return runWatch();
      case tOffersCommand::kHosts:
        return runHosts();
    }
    return kExitFailed;
  }

 private:
  static std::string localTraderReference() {
    CKoRegistry registry;
    return registry.FindStringEntry(KoPrefKeys::kTradingServiceIOR);
  }

  // Makes mBrowser for the configured trader; throws tToolExit when there is none.
  void connect() {
    CosTrading::Lookup_var lookup;
    if (mConfig.source == tTraderSource::kHostTrader) {
      tDiscoveryGroup group;
      group.address = mConfig.discoveryAddress.empty() ? KoNetUtils::GetMulticastAddrDiscovery()
                                                       : mConfig.discoveryAddress;
      group.port = mConfig.discoveryPort.empty() ? KoNetUtils::GetMulticastAddrDiscoveryPort()
                                                 : mConfig.discoveryPort;
      group.interfaceAddress = mConfig.interfaceAddress;
      if (group.interfaceAddress.empty())
        group.interfaceAddress = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();
      try {
        lookup = FindHostTrader(mORB, group, mConfig.hostTrader, kDefaultPingWaitMs);
      } catch (const CORBA::SystemException& ex) {
        throw tToolExit{kExitFailed, "cannot listen on the discovery group " + group.address + ":" +
                                         group.port + ": " + describe(ex)};
      }
      if (CORBA::is_nil(lookup))
        throw tToolExit{kExitFailed, "no ping from host " + mConfig.hostTrader + " within " +
                                         std::to_string(kDefaultPingWaitMs) + " ms"};
    } else {
      std::string reference = mConfig.ior;
      if (mConfig.source == tTraderSource::kLocal) {
        reference = localTraderReference();
        if (reference.empty())
          throw tToolExit{kExitFailed, std::string("no local trader: the preference ") +
                                           KoPrefKeys::kTradingServiceIOR +
                                           " is not set "
                                           "(is TalixDiscovery running?)"};
      }
      lookup = resolve(reference);
      mCurrentReference = reference;
    }
    mBrowser = std::make_unique<COfferBrowser>(mORB, lookup);
  }

  // A reference given with --ior that is none is a usage error; one read from
  // the preference is a failure of the service's published state.
  CosTrading::Lookup_ptr resolve(const std::string& reference) {
    try {
      CORBA::Object_var object = mORB->string_to_object(reference.c_str());
      if (CORBA::is_nil(object)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
      return CosTrading::Lookup::_unchecked_narrow(object);
    } catch (const CORBA::SystemException& ex) {
      throw tToolExit{mConfig.source == tTraderSource::kIor ? kExitUsage : kExitFailed,
                      "not a usable trader reference: " + describe(ex)};
    }
  }

  [[noreturn]] void unreachable(const CORBA::SystemException& ex) {
    throw tToolExit{kExitFailed, "cannot reach the trader: " + describe(ex)};
  }

  std::vector<tOfferRecord> poll() {
    return FilterByHost(mBrowser->ListOffers(mConfig.serviceType, mConfig.constraint),
                        mConfig.host);
  }

  // One poll with the trader's own faults turned into tool exits; CORBA
  // system exceptions are left to the caller.
  std::vector<tOfferRecord> pollChecked() {
    try {
      return poll();
    } catch (const CosTrading::IllegalConstraint&) {
      throw tToolExit{kExitUsage, "the trader rejects the constraint '" + mConfig.constraint + "'"};
    } catch (const CosTrading::UnknownServiceType&) {
      throw tToolExit{kExitFailed, "unknown service type '" + mConfig.serviceType + "'"};
    } catch (const CosTrading::IllegalServiceType&) {
      throw tToolExit{kExitUsage, "illegal service type name '" + mConfig.serviceType + "'"};
    } catch (const CORBA::UserException& ex) {
      throw tToolExit{kExitFailed, std::string("the trader refused the query: ") + ex._name()};
    }
  }

  // pollChecked with an unreachable trader ending the tool too.
  std::vector<tOfferRecord> pollOnce() {
    try {
      return pollChecked();
    } catch (const CORBA::SystemException& ex) {
      unreachable(ex);
    }
  }

  int runTypes() {
    std::vector<tServiceTypeInfo> types;
    try {
      types = mBrowser->ListTypes();
    } catch (const CORBA::SystemException& ex) {
      unreachable(ex);
    } catch (const CORBA::UserException& ex) {
      throw tToolExit{kExitFailed, std::string("the type repository failed: ") + ex._name()};
    }
    if (mConfig.json)
      std::cout << TalixTools::DumpJson(TypesJson(types), 2) << std::endl;
    else
      std::cout << FormatTypesText(types) << std::flush;
    return kExitOk;
  }

  int runList() {
    const std::vector<tOfferRecord> offers = pollOnce();
    if (mConfig.json)
      std::cout << TalixTools::DumpJson(ListJson(offers, mLocalHostId), 2) << std::endl;
    else
      std::cout << FormatListText(offers, mLocalHostId) << std::flush;
    return kExitOk;
  }

  int runHosts() {
    std::vector<tHostSummary> hosts = SummariseHosts(pollOnce(), mLocalHostId);
    std::map<std::string, tHostLink> links;
    const bool withLinks = readHostLinks(links);
    AttachHostLinks(hosts, links);
    if (mConfig.json)
      std::cout << TalixTools::DumpJson(HostsJson(hosts, withLinks), 2) << std::endl;
    else
      std::cout << FormatHostsText(hosts) << std::flush;
    return kExitOk;
  }

  // What the local service's status file says of each host; false, said
  // once on standard error, when there is none to read here (another host's
  // trader, or no service running for this user).
  static bool readHostLinks(std::map<std::string, tHostLink>& links) {
    const TalixTools::tPublished<TalixTools::tServiceStatus> status =
        TalixTools::ReadServiceStatus();
    if (status.record) {
      links = HostLinksOf(*status.record);
      return true;
    }
    std::cerr << kProgram << ": no status of the local discovery service ("
              << TalixTools::EscapeForTerminal(status.error)
              << "): relay and last heard not shown\n";
    return false;
  }

  static std::vector<tOfferRecord> offersOf(const tOfferSnapshot& snapshot) {
    std::vector<tOfferRecord> offers;
    for (const auto& entry : snapshot) offers.push_back(entry.second);
    return offers;
  }

  void printHostEvents(const tOfferSnapshot& before, const tOfferSnapshot& after) {
    const tHostDiff diff = DiffHosts(SummariseHosts(offersOf(before), mLocalHostId),
                                     SummariseHosts(offersOf(after), mLocalHostId));
    const auto print = [this](char sign, const tHostSummary& host) {
      if (mConfig.json)
        std::cout << TalixTools::DumpJson(HostEventJson(sign, host)) << std::endl;
      else
        std::cout << FormatHostEventText(sign, host) << std::endl;
    };
    for (const tHostSummary& host : diff.departed) print('-', host);
    for (const tHostSummary& host : diff.arrived) print('+', host);
  }

  // What watch prints for the change from one poll to the next.
  void printChanges(const tOfferSnapshot& before, const tOfferSnapshot& after) {
    if (mConfig.watchHosts)
      printHostEvents(before, after);
    else
      printEvents(DiffSnapshots(before, after));
  }

  void printEvents(const tOfferDiff& diff) {
    const auto print = [this](char sign, const tOfferRecord& offer) {
      if (mConfig.json)
        std::cout << TalixTools::DumpJson(EventJson(sign, offer, mLocalHostId)) << std::endl;
      else
        std::cout << FormatEventText(sign, offer, mLocalHostId) << std::endl;
    };
    for (const tOfferRecord& offer : diff.gone) print('-', offer);
    for (const tOfferRecord& offer : diff.appeared) print('+', offer);
  }

  // Sleeps one interval; false when SIGINT or SIGTERM asked to stop.
  bool waitInterval() const { return !TalixTools::SignalWithin(stopSignals(), mConfig.intervalMs); }

  // With the local trader: follows the preference, which the service rewrites
  // with a new trader after each restart.
  void followLocalTrader() {
    if (mConfig.source != tTraderSource::kLocal) return;
    const std::string reference = localTraderReference();
    if (reference.empty() || reference == mCurrentReference) return;
    try {
      CosTrading::Lookup_var lookup = resolve(reference);
      mBrowser = std::make_unique<COfferBrowser>(mORB, lookup);
      mCurrentReference = reference;
      std::cerr << kProgram << ": the local trader changed; following it" << std::endl;
    } catch (const tToolExit&) {
      // an unusable text in the preference: keep the trader we have
    }
  }

  int runWatch() {
    tOfferSnapshot known = MakeSnapshot(pollOnce());
    printChanges(tOfferSnapshot(), known);

    bool reachable = true;
    while (waitInterval()) {
      followLocalTrader();
      tOfferSnapshot now;
      try {
        now = MakeSnapshot(poll());
      } catch (const CORBA::SystemException& ex) {
        if (reachable)
          std::cerr << kProgram << ": cannot reach the trader: " << describe(ex) << "; retrying"
                    << std::endl;
        reachable = false;
        continue;
      } catch (const CosTrading::UnknownServiceType&) {
        // a new trader whose catalogue is not registered yet: it holds no offers
      } catch (const CORBA::UserException& ex) {
        std::cerr << kProgram << ": the trader refused the query: " << ex._name() << std::endl;
        continue;
      }
      if (!reachable) std::cerr << kProgram << ": the trader answers again" << std::endl;
      reachable = true;
      printChanges(known, now);
      known = std::move(now);
    }
    return kExitOk;
  }

  tOffersConfig mConfig;
  CORBA::ORB_ptr mORB;  // borrowed from main
  std::string mLocalHostId;
  std::string mCurrentReference;
  std::unique_ptr<COfferBrowser> mBrowser;
};

}  // namespace

int main(int argc, char** argv) {
  return TalixTools::RunTool(
      kProgram, argc, argv, &ParseOffersArguments, &OffersUsageText,
      [](const tOffersConfig& config) -> int {
        // Blocked before the ORB starts its threads, so that only the waiting
        // main thread takes them.
        if (config.command == tOffersCommand::kWatch) TalixTools::BlockSignals(stopSignals());
        try {
          TalixTools::CToolORB orb(kProgram);
          omniORB::setClientCallTimeout(config.timeoutMs);
          omniORB::setClientConnectTimeout(config.timeoutMs);
          COffersTool tool(config, orb.get());
          return tool.Run();
        } catch (const tToolExit& exit) {
          std::cerr << kProgram << ": " << TalixTools::EscapeForTerminal(exit.message) << std::endl;
          return exit.status;
        }
      });
}
