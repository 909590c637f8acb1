// talix-discoveryctl: send a control operation to the discovery group.
//
// Parse, fill the group and interface from the preferences where no option
// gave them, then make one one-way call on a MIOP group reference. --help goes
// to stdout, errors to stderr as one line each. Exit status: 0 sent, 1 the
// send failed, 2 usage error.
#include <iostream>
#include <string>
#include <vector>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <omniORB4/CORBA.h>
#include <Talix.hh>

#include "CtlOptions.h"
#include "ToolCommon.h"
#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"

namespace {

using namespace TalixDiscoveryCtl;

using TalixTools::CToolORB;
using TalixTools::kExitFailed;
using TalixTools::kExitOk;
using TalixTools::kExitUsage;

const char* const kProgram = "talix-discoveryctl";

std::string describe(const CORBA::SystemException& ex) {
  return TalixTools::DescribeException(ex);
}

// Where options left them empty: the group from the multicast settings, the
// interface from the stored multicast-interface choice.
void fillFromPreferences(tCtlConfig& config) {
  if (config.address.empty()) config.address = KoNetUtils::GetMulticastAddrDiscovery();
  if (config.port.empty()) config.port = KoNetUtils::GetMulticastAddrDiscoveryPort();
  if (config.interfaceAddress.empty())
    config.interfaceAddress = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();
  if (config.command == tCtlCommand::kPingOnce) {
    if (config.pingHostId.empty()) config.pingHostId = KoPorting::GetLocalHostUniqueID();
    if (config.pingTrader.empty())
      config.pingTrader = CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR);
  }
}

const char* operationName(const tCtlConfig& config) {
  switch (config.command) {
    case tCtlCommand::kRebuild:
      return "RebuildDatabase";
    case tCtlCommand::kRestart:
      return "ForceShutdown";
    case tCtlCommand::kLogging:
    case tCtlCommand::kSimple:
      return "GenericSimpleMethod";
    case tCtlCommand::kPingOnce:
      return "Ping";
  }
  return "?";
}

// The trader reference a ping announces: nil when none is known. Throws
// CORBA::SystemException (BAD_PARAM) for a text that is not a reference.
CosTrading::Lookup_ptr pingTrader(CORBA::ORB_ptr orb, const std::string& reference) {
  if (reference.empty()) return CosTrading::Lookup::_nil();
  CORBA::Object_var object = orb->string_to_object(reference.c_str());
  return CosTrading::Lookup::_unchecked_narrow(object);
}

void send(Talix::Discovery_ptr group, CosTrading::Lookup_ptr lookup, const tCtlConfig& config) {
  switch (config.command) {
    case tCtlCommand::kRebuild:
      group->RebuildDatabase();
      break;
    case tCtlCommand::kRestart:
      group->ForceShutdown();
      break;
    case tCtlCommand::kLogging:
    case tCtlCommand::kSimple:
      group->GenericSimpleMethod(config.simpleCommand, config.simpleValue,
                                 config.simpleText.c_str());
      break;
    case tCtlCommand::kPingOnce:
      group->Ping(config.pingHostId.c_str(), lookup, config.pingInstance);
      break;
  }
}

int run(tCtlConfig config) {
  const bool traderGiven = !config.pingTrader.empty();
  fillFromPreferences(config);
  const std::string url = Miop::kDiscoveryGroupUrlPrefix + config.address + ":" + config.port;
  CToolORB orb(kProgram);

  CosTrading::Lookup_var lookup;
  if (config.command == tCtlCommand::kPingOnce) {
    try {
      lookup = pingTrader(orb.get(), config.pingTrader);
    } catch (const CORBA::SystemException& ex) {
      if (traderGiven) {
        std::cerr << kProgram << ": --trader is not a usable reference: " << describe(ex)
                  << std::endl;
        return kExitUsage;
      }
      // A stale or broken preference: announce no trader rather than fail.
      lookup = CosTrading::Lookup::_nil();
    }
  }

  Miop::tSendOptions options;
  options.interfaceAddress = config.interfaceAddress;
  options.ttl = config.ttl;
  Talix::Discovery_var group;
  try {
    group = Miop::ResolveGroup<Talix::Discovery>(orb.get(), url.c_str(), options);
  } catch (const CORBA::BAD_PARAM& ex) {
    std::cerr << kProgram << ": unusable discovery group " << url
              << (config.interfaceAddress.empty() ? "" : " on " + config.interfaceAddress) << ": "
              << describe(ex) << std::endl;
    return kExitFailed;
  }

  try {
    send(group, lookup, config);
  } catch (const CORBA::SystemException& ex) {
    std::cerr << kProgram << ": sending " << operationName(config) << " to " << url
              << " failed: " << describe(ex) << std::endl;
    return kExitFailed;
  }
  if (!config.quiet)
    std::cout << "sent " << operationName(config) << " to " << config.address << ":" << config.port
              << " via "
              << (config.interfaceAddress.empty() ? "the default interface"
                                                  : config.interfaceAddress)
              << std::endl;
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const tCtlParseResult parsed = ParseCtlArguments(std::vector<std::string>(argv + 1, argv + argc));
  const int early = TalixTools::FinishParse(kProgram, parsed, &CtlUsageText);
  if (early != TalixTools::kRunTool) return early;
  return TalixTools::RunReportingExceptions(kProgram, [&] { return run(parsed.config); });
}
