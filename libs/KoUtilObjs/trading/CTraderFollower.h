// Lets an application follow the discovery service of its host.
//
// The service publishes its trader's reference in the preference
// "TradingService/IOR" and the host's address on the studio network in
// "Discovery/IPAddressOnTalixSubNet". Both change while an application runs:
// every new generation of the service (a ForceShutdown, a rebuild, a restart
// of the service, an address change) brings a new trader, empty of the offers
// of the old one, and an address change leaves the application's own object
// references naming an address the host no longer has. An application that
// keeps offers exported therefore asks this helper now and then (every
// kPollPeriodMs is enough: a new generation takes seconds) and acts on what
// changed:
//
//   CTraderFollower follower;
//   for (;;) {                                   // once a period
//     const unsigned changed = follower.Poll();
//     if (changed & CTraderFollower::kAddressChanged) {
//       // start the ORB again on follower.Current().hostAddress and make the
//       // objects anew (their references carry the old address)
//     }
//     if (changed != CTraderFollower::kNone) {
//       auto trader = follower.OpenTrader(orb, timeoutMs);
//       if (trader && <export the offers into *trader>) follower.Acknowledge();
//     }
//   }
//
// Poll() keeps reporting a change until it is acknowledged, so a trader that
// could not take the offers yet (the service is still starting its
// generation) is tried again at the next poll. Not thread-safe: one thread
// of the application owns the object.
#pragma once

#include <omniORB4/CORBA.h>

#include <memory>
#include <string>

class CTradingServiceUtils;

class CTraderFollower {
 public:
  // How often an application should poll.
  static constexpr int kPollPeriodMs = 1000;

  // What Poll() reports, as bits.
  static constexpr unsigned kNone = 0;
  static constexpr unsigned kTraderChanged = 1;   // another trader is published
  static constexpr unsigned kAddressChanged = 2;  // the host's address changed

  // The service's published state, as the last Poll() read it.
  struct tState {
    std::string traderReference;  // stringified Lookup reference; empty while none is published
    std::string hostAddress;      // dotted quad; empty while none is stored
  };

  // Knows no state yet: the first Poll() reports the trader (and the address)
  // published at that time as changed.
  CTraderFollower() = default;
  // Takes known as acknowledged already: for an application that exported
  // into known.traderReference from known.hostAddress before it made the
  // follower.
  explicit CTraderFollower(tState known);

  // Reads both preferences and returns the bits of what differs from the
  // acknowledged state. A value that is not published (an empty preference,
  // a service between generations) is no change: there is nothing to act on.
  // Never throws.
  unsigned Poll();

  // The state the last Poll() read.
  const tState& Current() const { return mCurrent; }

  // The application has acted on Current(): later polls compare with it.
  // With what, only those parts (say the address, once the ORB runs on it,
  // while the export into the new trader still fails).
  void Acknowledge(unsigned what = kTraderChanged | kAddressChanged);

  // Access to the trader of Current(): a valid CTradingServiceUtils, or null
  // when no trader is published or it cannot be reached. The calling
  // thread's round-trip timeout is timeoutMs afterwards (see
  // KoCORBAUtils::SetORBTimeoutForCurrentThread). Tries once; the next poll
  // is the retry. Never throws.
  std::unique_ptr<CTradingServiceUtils> OpenTrader(CORBA::ORB_ptr orb, int timeoutMs) const;

 private:
  tState mAcknowledged;
  tState mCurrent;
};
