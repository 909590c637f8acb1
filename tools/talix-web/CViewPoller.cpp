/*
 * Feeds a CNetworkView from one background thread. Each round rereads the status file and expires
 * silent hosts, and every second round also asks the trader for its offers. CORBA failures become
 * a problem text in the view, and the loop tries again on a later round. Start() launches the
 * loop; Stop() interrupts the pause between rounds and joins the thread.
 */
#include "CViewPoller.h"

#include "COfferBrowser.h"
#include "ToolCommon.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"

namespace TalixWeb {
namespace {

// The pause between rounds; the time a round's own work takes comes on top.
constexpr std::chrono::seconds kStatusEvery{1};
// Rounds 0, 2, 4 and so on poll the trader, so the first round already does.
constexpr int kTraderEveryStatusReads = 2;

}  // namespace

CViewPoller::CViewPoller(CORBA::ORB_ptr orb, CNetworkView& view, std::string runtimeFolder)
    : mORB(orb), mView(view), mRuntimeFolder(std::move(runtimeFolder)) {}

CViewPoller::~CViewPoller() {
  Stop();
}

// Call it once: assigning to mThread while it still holds a running thread would terminate the
// program.
void CViewPoller::Start() {
  mThread = std::thread([this] { run(); });
}

void CViewPoller::Stop() {
  {
    // Setting the flag under mLock keeps run() from testing it and then missing the wake-up. The
    // lock is given up before the join because run() needs it to leave its wait. A second call
    // finds nothing to join.
    std::lock_guard<std::mutex> guard(mLock);
    mStopping = true;
  }
  mWake.notify_all();
  if (mThread.joinable()) mThread.join();
}

void CViewPoller::run() {
  for (int round = 0;; ++round) {
    readStatus();
    mView.ExpireSilent();
    if (round % kTraderEveryStatusReads == 0) pollTrader();
    // Taken after the round's work, so a slow trader does not keep Stop() from setting the flag,
    // though its join still waits for that call to return.
    std::unique_lock<std::mutex> lock(mLock);
    // True means a stop was asked for; a timeout gives false and starts the next round.
    if (mWake.wait_for(lock, kStatusEvery, [this] { return mStopping; })) return;
  }
}

void CViewPoller::readStatus() {
  mView.SetStatus(TalixTools::ReadServiceStatus(mRuntimeFolder));
}

void CViewPoller::pollTrader() {
  const std::string reference = CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR);
  if (reference.empty()) {
    mView.SetTraderProblem(std::string("the preference ") + KoPrefKeys::kTradingServiceIOR +
                           " is not set");
    return;
  }
  // SystemException is caught ahead of its base class Exception, so a trader that cannot be
  // reached and one that answers with an error get different texts. Both paths clear the offers in
  // the view.
  try {
    CORBA::Object_var object = mORB->string_to_object(reference.c_str());
    // The unchecked narrow makes no remote call to confirm the type, so an unreachable trader or
    // an object of another type shows up at the query instead.
    CosTrading::Lookup_var lookup = CosTrading::Lookup::_unchecked_narrow(object);
    // A nil reference is turned into a system exception so that it takes the same path as a trader
    // that does not answer.
    if (CORBA::is_nil(lookup)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    TalixOffers::COfferBrowser browser(mORB, lookup);
    mView.SetOffers(browser.ListOffers(std::string(), std::string()));
  } catch (const CORBA::SystemException& ex) {
    mView.SetTraderProblem("the local trader does not answer: " +
                           TalixTools::DescribeException(ex));
  } catch (const CORBA::Exception& ex) {
    mView.SetTraderProblem(std::string("the local trader refused the query: ") + ex._name());
  }
}

}  // namespace TalixWeb
