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
// A link-local address (169.254/16) gives way to a routable one on the same
// link, and is not taken in place of a routable one that left: for
// kLinkLocalGrace the follower waits for a routable address (a DHCP lease
// being renewed, an address manager that puts a link-local address up at
// once beside the DHCP exchange); after it, the link-local address serves
// (a studio that runs on link-local addresses, as the link choice allows).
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
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// How long a routable address that left is waited for before a link-local
// one serves in its place.
constexpr std::chrono::seconds kLinkLocalGrace{30};

// True for an address of 169.254.0.0/16 (dotted).
bool IsLinkLocalAddress(const std::string& address);

// The address to serve on among the chosen link's IPv4 addresses (kernel
// order, not empty), stored being the one served so far: stored while it is
// on the link, unless it is link-local and a routable one is there; else the
// first routable one; else (only link-local ones) the first of them, but
// empty (wait) while stored is a routable address and takeLinkLocal is false.
std::string ChooseLinkAddress(const std::vector<std::string>& addresses, const std::string& stored,
                              bool takeLinkLocal);

class CAddressFollower {
 public:
  // onChange runs on the watcher's thread after each settled burst of link
  // or address events (the main task wakes its waits with it). Without
  // netlink events (the watcher cannot start) the follower still answers,
  // but learns of changes only when asked. linkLocalGrace: see
  // kLinkLocalGrace (tests shorten it). Main task thread.
  explicit CAddressFollower(std::function<void()> onChange,
                            std::chrono::milliseconds linkLocalGrace = kLinkLocalGrace);
  ~CAddressFollower();
  CAddressFollower(const CAddressFollower&) = delete;
  CAddressFollower& operator=(const CAddressFollower&) = delete;

  // Where a generation can serve now. True with point filled in; the stored
  // address is rewritten when it changed. False with why (a status line)
  // when there is nothing to serve on yet; while it waits for a routable
  // address, the caller asks again within the grace to learn when it is over. firstStart: no
  // generation has served yet, so a host without any Ethernet link serves on the defaults. Reads
  // the kernel's state and the preferences; main task thread.
  bool Evaluate(bool firstStart, tServingPoint& point, std::string& why);

  // Settled bursts of events seen so far; a waiter compares it with the
  // count it last handled. Any thread.
  unsigned long Changes() const { return mChanges; }

 private:
  using tClock = std::chrono::steady_clock;

  std::atomic<unsigned long> mChanges{0};
  std::unique_ptr<KoNetUtils::CNetworkChangeWatcher> mWatcher;
  const std::chrono::milliseconds mLinkLocalGrace;
  // Since when only link-local addresses are on the link in place of the
  // routable one served; unset otherwise (main task thread only).
  bool mWaitingForRoutable = false;
  tClock::time_point mWaitingSince;
};
