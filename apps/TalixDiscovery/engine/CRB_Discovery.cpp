#include "engine/CRB_Discovery.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <Miop/CDropReport.h>
#include <Miop/UpcallContext.h>
#include <Trader/CTrader.h>

#include <cstring>
#include <memory>
#include <utility>

#include "engine/DiscoveryEngine.h"
#include "engine/EngineClock.h"
#include "engine/EngineLog.h"
#include "engine/EngineState.h"
#include "engine/HostIdentity.h"
#include "engine/LinkedHostTable.h"
#include "engine/PingCommand.h"
#include "logging/LoggerUtils.h"
#include "net/KoPortingHost.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

using namespace DiscoveryEngine;

namespace {
// GenericSimpleMethod commands.
constexpr CORBA::Long kCommandLoggingOn = 1;
constexpr CORBA::Long kCommandLoggingOff = 2;

// Pings dropped at intake, for one log line per interval.
Miop::CDropReport sIntakeDrops;
// Leaving notices dropped at intake, likewise.
Miop::CDropReport sLeaveDrops;

// The sender address of the group datagram being delivered; empty for a call
// that did not come through the group.
std::string upcallSource() {
  const Miop::tUpcallContext* upcall = Miop::CurrentUpcall();
  return upcall ? upcall->sourceAddress : std::string();
}

// Octets of lookup's encoded reference ("IOR:" and two hex digits an octet).
std::size_t referenceOctets(CORBA::ORB_ptr orb, CosTrading::Lookup_ptr lookup) {
  if (CORBA::is_nil(lookup)) return 0;
  CORBA::String_var text = orb->object_to_string(lookup);
  return (std::strlen(text.in()) - 4) / 2;
}
}  // namespace

const char* CheckPingArguments(CORBA::ORB_ptr orb, const char* hostId,
                               CosTrading::Lookup_ptr lookup, tPingDrop* reason) {
  tPingDrop ignored;
  tPingDrop& why = reason ? *reason : ignored;
  why = tPingDrop::kOversized;
  if (hostId && std::strlen(hostId) > kMaxPingHostIdBytes) return "host identifier too long";
  try {
    if (referenceOctets(orb, lookup) > kMaxPingReferenceBytes) return "trader reference too long";
  } catch (const CORBA::Exception&) {
    why = tPingDrop::kUnusableReference;
    return "trader reference unusable";
  }
  return nullptr;
}

CRB_Discovery::CRB_Discovery(CORBA::ORB_ptr orb)
    : mLocalHostID(ProcessHostID()),
      mLocalHostName(KoPorting::GetLocalHostName()),
      mLocalLookup(CosTrading::Lookup::_nil()),
      mORB(CORBA::ORB::_duplicate(orb)) {
  sThreadManager.Start();
}

CRB_Discovery::~CRB_Discovery() {
  sThreadManager.Shutdown();
}

void CRB_Discovery::Init(CosTrading::Lookup_ptr lookup, CosTrading::Register_ptr reg) {
  try {
    // The service's own trader is written in-process: each copy is exported with its
    // Offer_ID already set, in one step, and a host's copies are withdrawn without an
    // exception for a type that has none.
    CTradingServiceUtils::tStampedExport stampedExport;
    CTradingServiceUtils::tLocalWithdraw localWithdraw;
    if (auto local = Trader::CLocalRegister::Find(reg)) {
      stampedExport = [local](CORBA::Object_ptr object, const char* type,
                              const CosTrading::PropertySeq& properties) {
        return local->export_with_own_id(object, type, properties, KoCORBAUtils::kProp_OfferID);
      };
      localWithdraw = [local](const char* type, const char* constraint) {
        return local->withdraw_matching(type, constraint);
      };
    }
    auto utils = std::make_unique<CTradingServiceUtils>(lookup, reg, std::move(stampedExport),
                                                        std::move(localWithdraw));
    std::shared_ptr<Trader::CLocalLookup> store = Trader::CLocalLookup::Find(lookup);
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    mLocalLookup = CosTrading::Lookup::_duplicate(lookup);
    mLocalStore = std::move(store);
    sTSUtils = std::move(utils);
    // The table outlives the trader: the new, empty trader holds no copies, so
    // every host is copied again at its next ping. A worker still holding an
    // entry from before hands it back as not replicated.
    for (auto& entry : sLinkedHostMap) MarkNotReplicated(entry.second);
  } catch (...) {
    // The previous trader access stays in place.
  }
}

void CRB_Discovery::Ping(const char* hostId, CosTrading::Lookup_ptr lookup,
                         CORBA::LongLong instance) {
  NotePingReceived();
  if (HandledAtIntake(hostId, lookup, instance)) return;
  if (std::unique_ptr<CPingCommand> command = Intake(hostId, lookup, instance))
    if (sThreadManager.AdoptCommand(command.release()) < 0)
      NotePingDropped(tPingDrop::kQueueClosed);
}

bool CRB_Discovery::HandledAtIntake(const char* hostId, CosTrading::Lookup_ptr lookup,
                                    CORBA::LongLong instance) {
  // Most pings of a studio in its steady state: the host's offers are copied at
  // this instance, and a worker would only note the time. Doing that here spares
  // the queue, the worker hand-over and the reference's checks.
  if (!hostId || !sThreadManager.Accepting()) return false;
  const std::string hostID(hostId);
  if (!isNewStyleHostID(hostID) || IsLocalHost(hostID)) return false;
  if (!RefreshReplicatedAtIntake(hostID, instance, Now(), CurrentPingOrigin(),
                                 TraderEndpoint(lookup)))
    return false;
  sThreadManager.NoteHandledAtIntake();
  return true;
}

std::unique_ptr<CPingCommand> CRB_Discovery::Intake(const char* hostId,
                                                    CosTrading::Lookup_ptr lookup,
                                                    CORBA::LongLong instance) {
  tPingDrop reason = tPingDrop::kOversized;
  if (const char* fault = CheckPingArguments(mORB.in(), hostId, lookup, &reason)) {
    NotePingDropped(reason);
    if (const auto count = sIntakeDrops.Note())
      ACE_DEBUG((LM_WARNING, ACE_TEXT("Discovery: dropped %Q ping(s) at intake, the last: %C\n"),
                 static_cast<unsigned long long>(count), fault));
    return nullptr;
  }
  return std::make_unique<CPingCommand>(*this, hostId, lookup, instance, CurrentPingOrigin());
}

void CRB_Discovery::RebuildDatabase() {
  try {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    if (!guard.locked()) return;
    for (auto it = sLinkedHostMap.begin(); it != sLinkedHostMap.end();) {
      RemoveAllNodeInterfaces(it->first, it->second);
      // A claimed entry stays until its holder hands it back (as not
      // replicated), so that no second worker copies the host meanwhile.
      if (it->second.mInUse) {
        MarkNotReplicated(it->second);
        ++it;
      } else {
        it = sLinkedHostMap.erase(it);
      }
    }
  } catch (...) {
    // A control operation throws nothing of its own.
  }
}

void CRB_Discovery::ForceShutdown() {
  forceShutdown(tShutdownCaller::kOwnUpcall);
}

void CRB_Discovery::forceShutdown(tShutdownCaller caller) {
  std::function<void(tShutdownCaller)> action;
  {
    std::lock_guard<std::mutex> guard(mStartLock);
    if (!mStarted) {
      mShutdownHeld = true;  // done by MarkStarted
      return;
    }
    action = mShutdownAction;
  }
  if (action) {
    action(caller);
    return;
  }
  try {
    mORB->shutdown(false);
  } catch (...) {
  }
}

void CRB_Discovery::SetShutdownAction(std::function<void(tShutdownCaller)> action) {
  std::lock_guard<std::mutex> guard(mStartLock);
  mShutdownAction = std::move(action);
}

void CRB_Discovery::HoldShutdownWhileStarting() {
  std::lock_guard<std::mutex> guard(mStartLock);
  mStarted = false;
}

void CRB_Discovery::MarkStarted() {
  {
    std::lock_guard<std::mutex> guard(mStartLock);
    mStarted = true;
    if (!mShutdownHeld) return;
  }
  forceShutdown(tShutdownCaller::kEndOfStart);
}

void CRB_Discovery::GenericSimpleMethod(CORBA::Long command, CORBA::Long value, const char* text) {
  if (command == Miop::kLeavingNoticeCommand) {
    NoteLeavingNoticeReceived();
    // Queued like a ping: the upcall does no more work than a ping's.
    const std::string source = upcallSource();
    const char* fault = nullptr;
    if (source.empty())
      fault = "not received through the discovery group";
    else if (!text || std::strlen(text) > kMaxPingHostIdBytes)
      fault = "host identifier missing or too long";
    if (fault) {
      if (const auto count = sLeaveDrops.Note())
        ACE_DEBUG((LM_WARNING,
                   ACE_TEXT("Discovery: dropped %Q leaving notice(s) at intake, the last: %C\n"),
                   static_cast<unsigned long long>(count), fault));
      return;
    }
    sThreadManager.AdoptCommand(new CLeaveCommand(*this, text, source, value));
  } else if (command == kCommandLoggingOn) {
    gNetworkLoggingEnabled = true;
    logControlMessage(0, KoLogger::kSevInfo, "Discovery logging ENABLED");
  } else if (command == kCommandLoggingOff) {
    gNetworkLoggingEnabled = false;
    logControlMessage(0, KoLogger::kSevInfo, "Discovery logging DISABLED");
  }
}

void CRB_Discovery::GenericComplexMethod(const Talix::tGenericSendData& /*data*/) {}

bool CRB_Discovery::IsLocalHost(const std::string& hostID) const {
  return hostID == mLocalHostID || hostID == mLocalHostName;
}
