#include "DiscoveryORB.h"

#include <ace/Log_Msg.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>

#include <cstdio>
#include <iostream>

#include "CRB_KoORBSync.h"
#include "DiscoverySenderTask.h"
#include "engine/CRB_Discovery.h"
#include "engine/DiscoveryEngine.h"
#include "engine/LeavingNotice.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"

namespace {

// omniORB knows one ORB identifier only.
const char* const kORBIdentifier = "omniORB4";
const char* const kProgramNameSlot = "TalixDiscovery";

// Step of HasShutDown's wait (ms).
const int kShutdownPollMs = 10;
// How long a shutdown waits for the engine's running commands (ms): a remote
// call under way ends within the call timeout, and a stopping engine begins
// no call whose reply brings object references.
const int kEngineStopWaitMs = kDiscoveryCallTimeoutMs + 250;

// The leaving notice goes out this many times, this far apart (ms): one lost
// datagram must not leave the host's copies for the whole expiry.
const int kLeavingNoticeCopies = 2;
const int kLeavingNoticeGapMs = 20;

// Object id of the readiness probe in the discovery POA.
const char* const kSyncObjectId = "KoORBSync";

void printDestroyFailure(const CORBA::Exception& e) {
  std::cout << "Exception caught while destroying discovery ORB\n" << e._name() << std::endl;
}

[[noreturn]] void poaFailure() {
  ACE_ERROR((LM_ERROR, ACE_TEXT(" (%P|%t) Unable to initialize the POA.\n")));
  throw CORBA::BAD_OPERATION();
}

}  // namespace

std::vector<std::string> CDiscoveryORB::BuildORBArguments(const std::string& localAddress) {
  std::vector<std::string> args{kProgramNameSlot};
  if (!localAddress.empty()) {
    // Listen for IIOP on that address only, on a port of the ORB's choosing;
    // references carry the address as dotted decimal.
    args.push_back("-ORBendPoint");
    args.push_back("giop:tcp:" + localAddress + ":");
  }
  return args;
}

std::string CDiscoveryORB::BuildDiscoveryGroupURL() {
  return std::string(Miop::kDiscoveryGroupUrlPrefix) + KoNetUtils::GetMulticastAddrDiscovery() +
         ":" + KoNetUtils::GetMulticastAddrDiscoveryPort();
}

CDiscoveryORB::CDiscoveryORB() {
  mLocalAddress = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();

  // 1. ORB arguments. omniORB keeps pointers into argv only during ORB_init.
  std::vector<std::string> args = BuildORBArguments(mLocalAddress);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());

  // 2. The ORB, with omniORB's own log output on the framework log.
  KoLogger::RouteORBLogToACE();
  mORB = CORBA::ORB_init(argc, argv.data(), kORBIdentifier);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Successfully inited discovery ORB\n")));

  try {
    bringUp();
  } catch (...) {
    // A half-built generation: shut its ORB down before the members go.
    teardown();
    throw;
  }
}

void CDiscoveryORB::bringUp() {
  // 3. Every two-way call gives up after 2500 ms.
  KoCORBAUtils::SetORBTimeout(mORB.in(), kDiscoveryCallTimeoutMs);

  // 4. Root POA.
  CORBA::Object_var rootObj = mORB->resolve_initial_references("RootPOA");
  PortableServer::POA_var rootPOA = PortableServer::POA::_narrow(rootObj.in());
  if (CORBA::is_nil(rootPOA.in())) poaFailure();

  // 5.-7. The trader, its repository and its interfaces.
  mTrader = Trader::CTraderFactory::create_trader(mORB.in(), rootPOA.in(),
                                                  KoCORBAUtils::kDiscoveryTraderOptionCount,
                                                  KoCORBAUtils::kDiscoveryTraderOptions);
  CosTradingRepos::ServiceTypeRepository_var repos = mTypeRepos._this();
  mTrader->support_attributes().type_repos(repos.in());
  mLookup = CosTrading::Lookup::_duplicate(mTrader->trading_components().lookup_if());
  mRegister = CosTrading::Register::_duplicate(mTrader->trading_components().register_if());

  // 8. Publish the Lookup reference for the host's applications.
  {
    CORBA::String_var ior = mORB->object_to_string(mLookup.in());
    CKoRegistry registry;
    registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, ior.in());
  }

  // 9.-13. The POA manager and the single-threaded discovery POA. The group
  // adapter of this ORB takes the place of a group-aware root POA.
  mPOAManager = rootPOA->the_POAManager();
  // The group adapter activates the discovery servant under an id it makes
  // from the group, which omniORB accepts only in a POA with user-assigned
  // ids; the readiness probe therefore gets a user id too (kSyncObjectId).
  mDiscoveryPOA = Miop::CreateGroupPoa(rootPOA.in(), kDiscoveryPOAName, mPOAManager.in(), true);
  if (CORBA::is_nil(mDiscoveryPOA.in())) poaFailure();
  Miop::tReceiveOptions receiveOptions;
  receiveOptions.interfaceAddress = mLocalAddress;
  mGroupAdapter = std::make_unique<Miop::CGroupAdapter>(mORB.in(), receiveOptions);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Successfully created discovery POA\n")));

  // The discovery servant, bound to the group.
  Init();
}

void CDiscoveryORB::Init() {
  mDiscoveryServant = new CRB_Discovery(mORB.in());  // lives as long as the process
  mDiscoveryServant->HoldShutdownWhileStarting();    // until the main sequence's MarkStarted

  const std::string url = BuildDiscoveryGroupURL();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Discovering using corba URL: %C\n"), url.c_str()));

  Miop::tSendOptions sendOptions;
  sendOptions.interfaceAddress = mLocalAddress;
  sendOptions.ttl = KoNetUtils::GetMulticastTTL();
  mDiscoveryGroup = Miop::ResolveGroup<Talix::Discovery>(mORB.in(), url.c_str(), sendOptions);
  if (CORBA::is_nil(mDiscoveryGroup.in())) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Nil discovery object reference, this is bad.\n")));
    throw CORBA::BAD_OPERATION();
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Successfully narrowed discovery interface\n")));

  // A ForceShutdown runs the stop sequence; from its own upcall it must not
  // wait for a delivery (tStopMode::kFromUpcall).
  mDiscoveryServant->SetShutdownAction([this](CRB_Discovery::tShutdownCaller caller) {
    Stop(caller == CRB_Discovery::tShutdownCaller::kOwnUpcall ? tStopMode::kFromUpcall
                                                              : tStopMode::kRestart);
  });
  PortableServer::ObjectId_var id = mGroupAdapter->create_id_for_reference(mDiscoveryGroup.in());
  mGroupAdapter->activate_object_with_id(mDiscoveryPOA.in(), id.in(), mDiscoveryServant);
}

void CDiscoveryORB::InitServant() {
  mPOAManager->activate();
  mDiscoveryServant->Init(mLookup.in(), mRegister.in());
}

void CDiscoveryORB::MarkStarted() {
  if (mDiscoveryServant) mDiscoveryServant->MarkStarted();
}

void CDiscoveryORB::WaitUntilReady(const std::function<bool()>& stillServing) {
  mSyncServant = std::make_unique<CRB_KoORBSync>(mDiscoveryPOA.in());
  {
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(kSyncObjectId);
    mDiscoveryPOA->activate_object_with_id(id.in(), mSyncServant.get());
    CORBA::Object_var obj = mDiscoveryPOA->id_to_reference(id.in());
    mSyncRef = KoSync::KoORBSync::_narrow(obj.in());
  }
  for (;;) {
    while (CORBA::is_nil(mSyncRef.in())) KoPorting::Sleep(kSyncRetryPauseMs);
    try {
      mSyncRef->Sync();
      return;
    } catch (...) {
      // The listener may not run the event loop yet: try again at once.
      if (stillServing && !stillServing()) return;
    }
  }
}

void CDiscoveryORB::Stop(tStopMode mode) {
  // First the intake: a ping upcall waiting on a full engine queue would hold
  // the deliveries' end behind a whole command, and this host's own leaving
  // notice needs no processing. The next generation's servant opens it again.
  DiscoveryEngine::CloseIntake();
  if (mode == tStopMode::kLeaveNetwork) sendLeavingNotice();
  endDeliveriesAndEngineCalls(mode);
  try {
    mORB->shutdown(false);
  } catch (const CORBA::Exception&) {
    // Shut down or destroyed already.
  }
}

void CDiscoveryORB::endDeliveriesAndEngineCalls(tStopMode mode) {
  // A request held by the POA manager (still holding while the generation
  // starts) would keep the receiver, and so stop_delivery, waiting.
  if (!CORBA::is_nil(mPOAManager.in())) {
    try {
      mPOAManager->discard_requests(false);
    } catch (const CORBA::Exception&) {
      // Already inactive: nothing is held.
    }
  }
  if (mGroupAdapter)
    mGroupAdapter->stop_delivery(mode == tStopMode::kFromUpcall
                                     ? Miop::CGroupAdapter::tDeliveryWait::kDropLaterOnly
                                     : Miop::CGroupAdapter::tDeliveryWait::kWaitForRunning);
  // A worker reading a trader's reply makes object references; the ORB's
  // shutdown dismantles what they are made from. The intake is closed, so the
  // workers end after their running command.
  if (!DiscoveryEngine::WaitForWorkersEnded(kEngineStopWaitMs))
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("Discovery: the engine's workers still run as the ORB shuts down\n")));
}

void CDiscoveryORB::sendLeavingNotice() {
  // Set first: a sender still running would ping no more.
  mLeft = true;
  if (CORBA::is_nil(mDiscoveryGroup.in()) || !mDiscoveryServant) return;
  CORBA::LongLong announcedInstance = 0;
  LastAnnouncedPingInstance(announcedInstance);
  const std::string& hostID = mDiscoveryServant->LocalHostID();
  const CORBA::Long tag = DiscoveryEngine::LeavingNoticeTag(announcedInstance);
  for (int copy = 0; copy < kLeavingNoticeCopies; ++copy) {
    if (copy > 0) KoPorting::Sleep(kLeavingNoticeGapMs);
    try {
      mDiscoveryGroup->GenericSimpleMethod(Miop::kLeavingNoticeCommand, tag, hostID.c_str());
    } catch (const CORBA::Exception& e) {
      ACE_DEBUG(
          (LM_WARNING, ACE_TEXT("Discovery: the leaving notice was not sent (%C)\n"), e._name()));
      return;
    }
  }
  DiscoveryEngine::NoteLeavingNoticeSent();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Discovery: leaving notice sent for %C\n"), hostID.c_str()));
}

bool CDiscoveryORB::HasShutDown(int waitMs) const {
  if (CORBA::is_nil(mORB.in())) return true;
  for (int waited = 0;; waited += kShutdownPollMs) {
    try {
      mORB->work_pending();
    } catch (const CORBA::BAD_INV_ORDER& e) {
      if (e.minor() == omni::BAD_INV_ORDER_ORBHasShutdown) return true;
    } catch (const CORBA::Exception&) {
      return true;
    }
    if (waited >= waitMs) return false;
    KoPorting::Sleep(kShutdownPollMs);
  }
}

bool CDiscoveryORB::ProbeTrader(unsigned long& offers) const {
  if (!mTrader) return false;
  try {
    // A call through the ORB and the trader's servants, as a client's would
    // go, but with nothing to build: no offer is listed or copied.
    CosTrading::Admin_ptr admin = mTrader->trading_components().admin_if();
    admin->max_list();
    offers = static_cast<unsigned long>(Trader::CLocalLookup(mTrader->core()).offer_count());
    return true;
  } catch (...) {
    return false;
  }
}

void CDiscoveryORB::SetTraderWriteObserver(Trader::tWriteObserver observer) {
  if (mTrader) mTrader->set_write_observer(std::move(observer));
}

unsigned long long CDiscoveryORB::DeliveredGroupRequests() const {
  return mGroupAdapter ? mGroupAdapter->stats().delivered : 0;
}

CDiscoveryORB::~CDiscoveryORB() {
  teardown();
}

void CDiscoveryORB::teardown() {
  if (!CORBA::is_nil(mORB.in())) {
    DiscoveryEngine::CloseIntake();
    endDeliveriesAndEngineCalls(tStopMode::kRestart);
    // No upcall runs any more: the servant, which outlives this object, must
    // not call back into it.
    if (mDiscoveryServant) mDiscoveryServant->SetShutdownAction(nullptr);
    try {
      mORB->shutdown(true);
    } catch (const CORBA::BAD_INV_ORDER& e) {
      // Shut down already (ForceShutdown, a stop request): destroy follows.
      if (e.minor() != omni::BAD_INV_ORDER_ORBHasShutdown) printDestroyFailure(e);
    } catch (const CORBA::Exception& e) {
      printDestroyFailure(e);
    }
    // The adapter's receiver holds the POA's reference: stop it before the
    // POAs go away with the ORB.
    if (mGroupAdapter) mGroupAdapter->shutdown();
    try {
      mORB->destroy();
    } catch (const CORBA::Exception& e) {
      printDestroyFailure(e);
    }
  }
  if (mGroupAdapter) mGroupAdapter->shutdown();
  mSyncRef = KoSync::KoORBSync::_nil();
  mSyncServant.reset();
  mPOAManager = PortableServer::POAManager::_nil();
  mDiscoveryPOA = PortableServer::POA::_nil();
  mDiscoveryGroup = Talix::Discovery::_nil();
  mRegister = CosTrading::Register::_nil();
  mLookup = CosTrading::Lookup::_nil();
  mGroupAdapter.reset();
  mTrader.reset();  // safe after its ORB: the trader's servants share their state
  mORB = CORBA::ORB::_nil();
}

CDiscoveryTask::CDiscoveryTask(CDiscoveryORB& discoveryORB, const std::string& name)
    : mDiscoveryORB(discoveryORB), mName(name) {}

CDiscoveryTask::~CDiscoveryTask() = default;
