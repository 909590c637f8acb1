/*
 * Detects changes by comparing two snapshots: polling refreshes the current one from the
 * preferences, and acknowledging copies parts of it into the other. Opening a trader uses the
 * reference last polled, without reading the preferences again.
 */
#include "trading/CTraderFollower.h"

#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"
#include "trading/TradingServiceUtils.h"

#include <utility>
#include <vector>

// Relies on mAcknowledged being declared before mCurrent: known is copied first, then moved from.
CTraderFollower::CTraderFollower(tState known) : mAcknowledged(known), mCurrent(std::move(known)) {}

unsigned CTraderFollower::Poll() {
  try {
    CKoRegistry registry;
    // If the second read throws, the new reference stays in mCurrent unreported; the next
    // successful poll still finds it different from mAcknowledged.
    mCurrent.traderReference = registry.FindStringEntry(KoPrefKeys::kTradingServiceIOR);
    mCurrent.hostAddress = registry.FindStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet);
  } catch (...) {
    // A store that cannot be read now: as if nothing had changed.
    return kNone;
  }
  unsigned changed = kNone;
  // An empty value leaves mAcknowledged alone, so the sequence A, empty, A reports nothing, while
  // A, empty, B reports kTraderChanged.
  if (!mCurrent.traderReference.empty() &&
      mCurrent.traderReference != mAcknowledged.traderReference)
    changed |= kTraderChanged;
  if (!mCurrent.hostAddress.empty() && mCurrent.hostAddress != mAcknowledged.hostAddress)
    changed |= kAddressChanged;
  return changed;
}

void CTraderFollower::Acknowledge(unsigned what) {
  // Copies the polled value, so a reference published since then still shows up as a change.
  if (what & kTraderChanged) mAcknowledged.traderReference = mCurrent.traderReference;
  if (what & kAddressChanged) mAcknowledged.hostAddress = mCurrent.hostAddress;
}

std::unique_ptr<CTradingServiceUtils> CTraderFollower::OpenTrader(CORBA::ORB_ptr orb,
                                                                  int timeoutMs) const {
  if (CORBA::is_nil(orb) || mCurrent.traderReference.empty()) return nullptr;
  // Must precede _narrow and register_if, which may call the remote trader.
  KoCORBAUtils::SetORBTimeoutForCurrentThread(orb, timeoutMs);
  try {
    CORBA::Object_var object = orb->string_to_object(mCurrent.traderReference.c_str());
    CosTrading::Lookup_var lookup = CosTrading::Lookup::_narrow(object.in());
    if (CORBA::is_nil(lookup.in())) return nullptr;
    CosTrading::Register_var reg = lookup->register_if();
    if (CORBA::is_nil(reg.in())) return nullptr;
    auto trader = std::make_unique<CTradingServiceUtils>(lookup.in(), reg.in());
    if (!trader->IsValid()) return nullptr;
    return trader;
  } catch (...) {
    // A malformed text or a trader that does not answer (yet).
    return nullptr;
  }
}
