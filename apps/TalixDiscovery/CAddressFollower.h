// Follows the chosen multicast link's IPv4 address for the main sequence, so
// that a host whose address changes (a DHCP lease renewed with a new address,
// a studio re-addressed) serves from the new one without a restart.
//
// The chosen link is known by its hardware address ("Discovery/
// MulticastInterface") and kept for the life of the process. A serving point
// is that link's interface index and the address the generation serves on
// ("Discovery/IPAddressOnTalixSubNet"):
//
//   stored address still on the link           -> unchanged (other addresses
//                                                  that come and go are ignored)
//   stored address gone, another on the link   -> that one (stored)
//   link without IPv4 address                  -> wait for one
//   link gone                                  -> choose a link again; none
//                                                  left: wait for one
//   no Ethernet link at all at the first start -> the ORB's defaults (no address)
//
// A new point (other address, or the link re-created under a new index, whose
// group membership went with the old one) means a new generation. Links
// that are not the chosen one (a VPN, a container bridge) change nothing.
// The kernel's events wake the owner (CNetworkChangeWatcher); nothing polls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "net/CNetworkChangeWatcher.h"

// What a generation serves on.
struct tServingPoint {
  std::string mMACAddress;  // the chosen link; empty with the ORB's defaults
  std::string mLinkName;    // for status lines
  int mIndex = 0;           // the link's interface index; 0 with the defaults
  std::string mAddress;     // IPv4, dotted; empty with the defaults
  bool operator==(const tServingPoint& o) const {
    return mIndex == o.mIndex && mAddress == o.mAddress && mMACAddress == o.mMACAddress;
  }
  bool operator!=(const tServingPoint& o) const { return !(*this == o); }
};

class CAddressFollower {
 public:
  // onChange runs on the watcher's thread after each settled burst of link
  // or address events (the main task wakes its waits with it). Without
  // netlink events (the watcher cannot start) the follower still answers,
  // but learns of changes only when asked. Main task thread.
  explicit CAddressFollower(std::function<void()> onChange);
  ~CAddressFollower();
  CAddressFollower(const CAddressFollower&) = delete;
  CAddressFollower& operator=(const CAddressFollower&) = delete;

  // Where a generation can serve now. True with point filled in; the stored
  // address is rewritten when it changed. False with why (a status line)
  // when there is nothing to serve on yet. firstStart: no generation has
  // served yet, so a host without any Ethernet link serves on the defaults.
  // Reads the kernel's state and the preferences; main task thread.
  bool Evaluate(bool firstStart, tServingPoint& point, std::string& why);

  // Settled bursts of events seen so far; a waiter compares it with the
  // count it last handled. Any thread.
  unsigned long Changes() const { return mChanges; }

 private:
  std::atomic<unsigned long> mChanges{0};
  std::unique_ptr<KoNetUtils::CNetworkChangeWatcher> mWatcher;
};
