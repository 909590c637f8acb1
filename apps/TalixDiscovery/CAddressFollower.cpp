/*
 * Decides which IPv4 address on the chosen network link the discovery service can serve on.
 * Evaluate reads the link's present addresses, lets ChooseLinkAddress weigh them against the
 * stored one, and stores a changed result, which the next call then starts from. The watcher's
 * callback only counts events and wakes the owner; the decision is made when Evaluate is called.
 */
#include "CAddressFollower.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "net/KoNetworkInventory.h"
#include "trading/KoCORBAUtils.h"

bool IsLinkLocalAddress(const std::string& address) {
  return address.compare(0, 8, "169.254.") == 0;
}

std::string ChooseLinkAddress(const std::vector<std::string>& addresses, const std::string& stored,
                              bool takeLinkLocal) {
  const auto routable = std::find_if(addresses.begin(), addresses.end(),
                                     [](const std::string& a) { return !IsLinkLocalAddress(a); });
  const bool storedOnLink =
      std::find(addresses.begin(), addresses.end(), stored) != addresses.end();
  if (storedOnLink && (!IsLinkLocalAddress(stored) || routable == addresses.end())) return stored;
  if (routable != addresses.end()) return *routable;
  if (!stored.empty() && !IsLinkLocalAddress(stored) && !takeLinkLocal) return std::string();
  return addresses.empty() ? std::string() : addresses.front();
}

CAddressFollower::CAddressFollower(std::function<void()> onChange,
                                   std::chrono::milliseconds linkLocalGrace)
    : mLinkLocalGrace(linkLocalGrace) {
  try {
    mWatcher = std::make_unique<KoNetUtils::CNetworkChangeWatcher>([this, onChange] {
      // Counted before the wake-up, so a waiter woken by onChange already sees the new count.
      ++mChanges;
      if (onChange) onChange();
    });
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Discovery: address changes are not followed: %C\n"), e.what()));
  }
}

CAddressFollower::~CAddressFollower() {
  if (mWatcher) mWatcher->Stop();
}

bool CAddressFollower::Evaluate(bool firstStart, tServingPoint& point, std::string& why) {
  std::string mac = KoPorting::GetCurrentMulticastInterface();
  KoPorting::tLinkAddresses link;
  if (mac.empty() || !KoPorting::GetLinkAddresses(mac, link)) {
    // The chosen link is gone (or none was chosen): choose again among the
    // links there are now.
    std::vector<KoPorting::tInterfaceInfo> links;
    KoPorting::GetNetworkInformation(links, false);
    if (links.empty()) {
      if (firstStart) {
        point = tServingPoint();
        return true;
      }
      why = "waiting for a network link";
      return false;
    }
    KoPorting::RestoreMulticastInterface(links);
    mac = KoPorting::GetCurrentMulticastInterface();
    if (!KoPorting::GetLinkAddresses(mac, link)) {
      why = "waiting for a network link";
      return false;
    }
  }
  if (link.mIPv4Addresses.empty()) {
    why = "waiting for an IPv4 address on " + link.mName;
    return false;
  }
  // The stored address stays while the link still has it.
  const std::string stored = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();
  const auto now = tClock::now();
  // A grace of zero or less never waits. Otherwise the first pass cannot be over, as no wait has
  // begun: with 30 s, a wait begun at 0 s ends for a call at 30 s or later.
  const bool graceOver = mLinkLocalGrace.count() <= 0 ||
                         (mWaitingForRoutable && now - mWaitingSince >= mLinkLocalGrace);
  const std::string address = ChooseLinkAddress(link.mIPv4Addresses, stored, graceOver);
  if (address.empty()) {
    // Only the first waiting pass sets the start; setting it on each call would keep pushing the
    // end of the grace away.
    if (!mWaitingForRoutable) {
      mWaitingForRoutable = true;
      mWaitingSince = now;
    }
    why = "waiting for a routable IPv4 address on " + link.mName + " (it has only link-local ones)";
    return false;
  }
  mWaitingForRoutable = false;
  point.mMACAddress = mac;
  point.mLinkName = link.mName;
  point.mIndex = link.mIndex;
  point.mAddress = address;
  if (point.mAddress != stored) {
    KoPorting::tInterfaceInfo info;
    info.mMACAddress = mac;
    info.mIPAddress = point.mAddress;
    KoPorting::SetCurrentMulticastInterface(info);
    ACE_DEBUG((LM_INFO, ACE_TEXT("Discovery: %C now serves on %C (was %C)\n"), link.mName.c_str(),
               point.mAddress.c_str(), stored.empty() ? "none" : stored.c_str()));
  }
  return true;
}
