#include "CAddressFollower.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "net/KoNetworkInventory.h"
#include "trading/KoCORBAUtils.h"

CAddressFollower::CAddressFollower(std::function<void()> onChange) {
  try {
    mWatcher = std::make_unique<KoNetUtils::CNetworkChangeWatcher>([this, onChange] {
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
  const auto& addresses = link.mIPv4Addresses;
  const bool keep = std::find(addresses.begin(), addresses.end(), stored) != addresses.end();
  point.mMACAddress = mac;
  point.mLinkName = link.mName;
  point.mIndex = link.mIndex;
  point.mAddress = keep ? stored : addresses.front();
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
