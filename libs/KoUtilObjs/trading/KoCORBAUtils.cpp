#include "trading/KoCORBAUtils.h"

#include "logging/CKoThreadInfo.h"
#include "logging/LoggerUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "platform/KoPrefKeys.h"
#include "trading/CServiceProcess.h"

#include <ace/ACE.h>
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <omniORB4/internal/orbParameters.h>
#include <omniORB4/omniORB.h>
#include <omnithread.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#ifndef TALIX_INSTALL_BINDIR
#define TALIX_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace {

constexpr long kOfferInfoColor = 0xFFFFFF;
constexpr std::size_t kOfferInfoTextSize = 128;
constexpr std::size_t kInstanceTextSize = 32;

// The launcher of this process; set by StartCORBAWorld, cleared by
// StopCORBAWorld. Used from one thread of the client application only.
std::unique_ptr<CServiceProcess> sDSProcess;

// A thread that omnithread does not know gets a dummy omni_thread for the rest
// of its life, so that a per-thread call timeout set on it persists; the dummy
// is released when the thread ends.
class COmniThreadAdopter {
 public:
  COmniThreadAdopter() {
    if (omni_thread::self() == nullptr) {
      omni_thread::create_dummy();
      mCreated = true;
    }
  }
  ~COmniThreadAdopter() {
    if (mCreated) omni_thread::release_dummy();
  }
  COmniThreadAdopter(const COmniThreadAdopter&) = delete;
  COmniThreadAdopter& operator=(const COmniThreadAdopter&) = delete;

 private:
  bool mCreated = false;
};

void ensureOmniThread() {
  if (omni_thread::self() != nullptr) return;
  thread_local COmniThreadAdopter adopter;
  (void)adopter;
}

}  // namespace

namespace KoCORBAUtils {

int ClampCallTimeoutMs(int timeoutMs) {
  if (timeoutMs < kMinCallTimeoutMs) return kMinCallTimeoutMs;
  if (timeoutMs > kMaxCallTimeoutMs) return kMaxCallTimeoutMs;
  return timeoutMs;
}

void SetORBTimeout(CORBA::ORB_ptr orb, int timeoutMs) {
  try {
    if (CORBA::is_nil(orb)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT(" (%P|%t) Can't find policy manager.\n")));
      return;
    }
    const auto ms = static_cast<CORBA::ULong>(ClampCallTimeoutMs(timeoutMs));
    // Clear the calling thread's own timeout, so that it uses the new
    // ORB-wide value as well.
    if (omni_thread::self() != nullptr) omniORB::setClientThreadCallTimeout(0);
    omniORB::setClientCallTimeout(ms);
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT(" (%P|%t) ERROR while setting ORB Timeout!.\n")));
  }
}

void SetORBTimeoutForCurrentThread(CORBA::ORB_ptr orb, int timeoutMs) {
  try {
    if (CORBA::is_nil(orb)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT(" (%P|%t) Can't find current policy.\n")));
      return;
    }
    const auto ms = static_cast<CORBA::ULong>(ClampCallTimeoutMs(timeoutMs));
    // omniORB looks at a thread's own timeout only while this ORB parameter
    // (supportPerThreadTimeOut, off by default) is on; it is read at every
    // call, so turning it on here covers ORBs created without it.
    omni::orbParameters::supportPerThreadTimeOut = 1;
    ensureOmniThread();
    omniORB::setClientThreadCallTimeout(ms);
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT(" (%P|%t) ERROR while setting ORB Thread Timeout!.\n")));
  }
}

CosTrading::Lookup_ptr GetLocalLookupIF(CORBA::ORB_ptr orb) {
  CKoRegistry registry;
  const std::string ior = registry.FindStringEntry(KoPrefKeys::kTradingServiceIOR);
  CORBA::Object_var object = orb->string_to_object(ior.c_str());
  if (CORBA::is_nil(object)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Can't convert IOR string to object, this is bad.\n")));
    throw CORBA::BAD_OPERATION();
  }
  CosTrading::Lookup_var lookup = CosTrading::Lookup::_narrow(object);
  if (CORBA::is_nil(lookup)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Can't narrow lookup interface, this is bad.\n")));
    throw CORBA::BAD_OPERATION();
  }
  return lookup._retn();
}

std::string GetLocalIPAddressOnTalixSubNet() {
  CKoRegistry registry;
  return registry.FindStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet);
}

void LogOfferInfo(const char* component, const char* serviceType,
                  CosTrading::OfferSeq_var& offers) {
  char text[kOfferInfoTextSize];
  std::snprintf(text, sizeof text, "offers for type %s:", serviceType ? serviceType : "");
  KoLogger::LogMessage(KoLogger::kSevInfo, component, __FILE__, __LINE__, text, kOfferInfoColor);
  if (offers.operator->() == nullptr) return;
  for (CORBA::ULong i = 0; i < offers->length(); ++i) {
    std::snprintf(text, sizeof text, "   offer %d properties:", static_cast<int>(i));
    KoLogger::LogMessage(KoLogger::kSevInfo, component, __FILE__, __LINE__, text, kOfferInfoColor);
    const CosTrading::PropertySeq& properties = offers[i].properties;
    for (CORBA::ULong j = 0; j < properties.length(); ++j) {
      const char* value = nullptr;
      if (!(properties[j].value >>= value)) value = "";
      std::snprintf(text, sizeof text, "      %s = %s", properties[j].name.in(), value);
      KoLogger::LogMessage(KoLogger::kSevInfo, component, __FILE__, __LINE__, text,
                           kOfferInfoColor);
    }
  }
}

std::string QuoteConstraintString(const std::string& value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '\'';
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

void StartCORBAWorld(const char* directory) {
  ACE::init();

  const auto now = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr))));
  char instance[kInstanceTextSize];
  std::snprintf(instance, sizeof instance, "%d", static_cast<int>(now));
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kDiscoveryInstance, instance);

  if (sDSProcess) return;

  // The directory is both the service's working directory and the folder of
  // the program: a relative one must be made absolute first, or the program
  // would be looked for below itself.
  std::string dir = directory ? directory : "";
  if (!dir.empty()) {
    std::error_code ignored;
    dir = std::filesystem::absolute(dir, ignored).string();
  }
  std::string appPath = dir.empty() ? std::string(TALIX_INSTALL_BINDIR) : dir;
  if (appPath.empty() || appPath.back() != '/') appPath += '/';
  appPath += kDiscoveryProgramName;

  sDSProcess = std::make_unique<CServiceProcess>(kDiscoveryProgramName, dir, appPath, "", true);
  if (sDSProcess->StartTalixService() != 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Error activating Discovery Service process\n")));
    // Nothing was started: a later call may try again.
    sDSProcess.reset();
  }
}

void StopCORBAWorld() {
  CKoThreadInfo::Destroy();
  sDSProcess.reset();
}

}  // namespace KoCORBAUtils

namespace KoPorting {
void GetLocalHostIPAddress(std::wstring& address) {
  address.clear();
  KoPorting::NarrowTextToWideString(KoCORBAUtils::GetLocalIPAddressOnTalixSubNet().c_str(),
                                    address);
}
}  // namespace KoPorting
