// Small CORBA helpers shared by the discovery service and the applications of
// a host: call timeouts, the local trader, the address the discovery service
// listens on, printing offers to the network log, quoting values for trader
// constraints, and the launcher that starts the discovery service and waits
// until it is ready.
#pragma once

#include <CosTrading.hh>

#include <string>

namespace KoCORBAUtils {

// Round-trip timeouts are clamped to this range (milliseconds).
constexpr int kMinCallTimeoutMs = 1;
constexpr int kMaxCallTimeoutMs = 20000000;

// Name of the barrier the discovery service lowers once it runs, and how the
// launcher polls it: at most kBarrierAttempts polls, kBarrierPollMs apart.
constexpr const char* kDiscoveryBarrierName = "com.ostrel.DiscoveryBarrier.cfmessageport";
constexpr int kBarrierPollMs = 1000;
constexpr int kBarrierAttempts = 20;

// Program name of the discovery service, started from a directory.
constexpr const char* kDiscoveryProgramName = "TalixDiscovery";

// Clamps timeoutMs to [kMinCallTimeoutMs, kMaxCallTimeoutMs].
int ClampCallTimeoutMs(int timeoutMs);

// Sets the round-trip timeout of every two-way call made through the ORB by
// threads without a timeout of their own (omniORB's client call timeout), and
// clears the calling thread's own timeout. An expired call raises
// CORBA::TIMEOUT. Never throws; failures go to the framework log.
void SetORBTimeout(CORBA::ORB_ptr orb, int timeoutMs);

// Sets the round-trip timeout of the calling thread only; it overrides the
// ORB-wide one until SetORBTimeout is called on this thread. Works from any
// thread (a thread unknown to omniORB is made known for its lifetime) and
// switches on omniORB's per-thread timeouts (supportPerThreadTimeOut), which
// are off by default. Never throws; failures go to the framework log.
void SetORBTimeoutForCurrentThread(CORBA::ORB_ptr orb, int timeoutMs);

// The local trader's Lookup from the preference "TradingService/IOR".
// Caller owns the result. Throws CORBA::BAD_OPERATION when the IOR gives a
// nil object or not a Lookup; exceptions of the ORB (empty or malformed IOR,
// unreachable trader while narrowing) pass through unchanged.
CosTrading::Lookup_ptr GetLocalLookupIF(CORBA::ORB_ptr orb);

// The IPv4 address the discovery service listens on
// ("Discovery/IPAddressOnTalixSubNet"); empty when not set.
std::string GetLocalIPAddressOnTalixSubNet();

// Sends the offers to the network log under component: one header line, one
// line per offer and one per narrow-string property. Never throws.
void LogOfferInfo(const char* component, const char* serviceType, CosTrading::OfferSeq_var& offers);

// Returns value as a string literal of the trader constraint language: in
// single quotes, with every quote and backslash escaped by a backslash. Every
// constraint built from a value must go through this, e.g.
//   std::string c = std::string("Host_ID == ") + QuoteConstraintString(id);
std::string QuoteConstraintString(const std::string& value);

// For client applications, at their start: rewrites "Discovery/Instance" and,
// once per process, starts the discovery service program
// <directory>/TalixDiscovery (default directory: the install prefix's bin) in
// the background in a session of its own, without a shell, then waits for
// its barrier (at most kBarrierAttempts polls). A relative directory is taken
// from the caller's working directory. A failed start is logged to the
// framework log and is not remembered: the next call tries again. Call from
// one thread only, with StopCORBAWorld.
void StartCORBAWorld(const char* directory);

// For client applications, at their end: drops all thread names and forgets
// the launch, so a later StartCORBAWorld starts the service again. The
// service keeps running.
void StopCORBAWorld();

}  // namespace KoCORBAUtils

namespace KoPorting {
// The address of GetLocalIPAddressOnTalixSubNet as a wide string; empty when
// not set.
void GetLocalHostIPAddress(std::wstring& address);
}  // namespace KoPorting
