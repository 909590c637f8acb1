#include "logging/LoggerUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <omniORB4/omniORB.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <Talix.hh>

#include "logging/CKoThreadInfo.h"
#include "logging/CLogCB.h"
#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "platform/KoPrefKeys.h"

namespace KoLogger {

std::atomic<bool> gLoggingEnabled{false};

namespace {

// Framework priorities that pass the process-wide mask while network logging is on:
// LM_TRACE | LM_INFO | LM_NOTICE | LM_ERROR.
constexpr u_long kActivePriorityMask = LM_TRACE | LM_INFO | LM_NOTICE | LM_ERROR;
static_assert(kActivePriorityMask == 0x9A, "framework priority mask of the active state");

// Size of the shared time buffer that GetLogTime fills.
constexpr std::size_t kLogTimeBufferSize = 256;

// How deep sends may nest on one thread: a framework record raised during a send (by the ORB or
// the multicast layer) is sent too; one raised while sending that one is dropped, so a send path
// that keeps logging cannot recurse without end.
constexpr int kMaxSendNesting = 2;

// Severity by framework priority index.
constexpr long sSevs[] = {
    kSevInfo,      // LM_SHUTDOWN
    kSevTrace,     // LM_TRACE
    kSevDebug,     // LM_DEBUG
    kSevInfo,      // LM_INFO
    kSevInfo,      // LM_NOTICE
    kSevWarning,   // LM_WARNING
    kSevInfo,      // LM_STARTUP
    kSevError,     // LM_ERROR
    kSevCritical,  // LM_CRITICAL
    kSevCritical,  // LM_ALERT
    kSevCritical,  // LM_EMERGENCY
};
constexpr unsigned kMaxPrioIndex = sizeof sSevs / sizeof sSevs[0] - 1;

// Registry location of the switch and of the multicast interface's IPv4 address.

// The facility lock: guards sLogger, sLogCB, sLogCBGeneration, the failure state and the time
// buffer, and is held for the whole of every send.
ACE_Recursive_Thread_Mutex& FacilityLock() {
  static ACE_Recursive_Thread_Mutex lock;
  return lock;
}
using tGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

Talix::Logger_var sLogger;  // nil while inactive
// The ORB that sLogger belongs to, held so that a later ORB cannot take its address: a group
// reference dies with its ORB, so a start with another ORB (the service's next generation) must
// resolve the group again instead of keeping a reference that can no longer send.
CORBA::ORB_var sLoggerORB;
std::string sAppName;
std::string sHostName;

// The callback object lives for the rest of the process once made: ACE keeps a plain pointer to it
// in the log object of every thread it was installed on, and those threads may outlive the active
// state, so destroying it would leave them a dangling pointer. StopLogging detaches it instead and
// starts a new generation; an installation of an older generation forwards nothing.
CLogCB* sLogCB = nullptr;
std::atomic<unsigned long> sLogCBGeneration{1};
thread_local unsigned long tInstalledGeneration = 0;

char sTimeBuffer[kLogTimeBufferSize];

// Failed sends: the count since start, and the records dropped by the current run of failures
// (0 while sends work). A run is reported on stderr once at its start and once at its end.
std::atomic<unsigned long> sFailedSends{0};
unsigned long sFailedInRun = 0;

thread_local int tSendNesting = 0;

// Copies a C string into an event member; null becomes "".
const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

void ReportSendFailure(const char* what) {
  ++sFailedSends;
  if (sFailedInRun++ == 0) {
    // Straight to stderr: the framework log may be routed into this very facility.
    std::fprintf(stderr,
                 "KoLogger: network log send failed (%s); records are dropped until a send "
                 "succeeds\n",
                 what);
  }
}

void ReportSendSuccess() {
  if (sFailedInRun != 0) {
    std::fprintf(stderr, "KoLogger: network log sends again after %lu dropped records\n",
                 sFailedInRun);
    sFailedInRun = 0;
  }
}

// Fills and sends one record. The lock must be held. Never throws.
void SendLocked(long severity, const char* component, const char* file, long line, const char* text,
                long color) {
  if (CORBA::is_nil(sLogger.in()) || tSendNesting >= kMaxSendNesting) {
    return;
  }
  ++tSendNesting;
  try {
    Talix::tLogEvent event;
    event.mComponent = OrEmpty(component);
    event.mTime = GetLogTime();
    event.mThread = GetThreadName().c_str();
    event.mFile = OrEmpty(file);
    event.mLine = static_cast<CORBA::Long>(line);
    event.mSeverity = static_cast<CORBA::Long>(severity);
    event.mText = OrEmpty(text);
    event.mHost = sHostName.c_str();
    event.mColor = static_cast<CORBA::Long>(color);
    event.mThreadID =
        static_cast<CORBA::Long>(static_cast<std::uint32_t>(KoPorting::GetCurrentThreadId()));
    event.mModule = sAppName.c_str();
    sLogger->LogMessage(event);
    ReportSendSuccess();
  } catch (const CORBA::Exception& e) {
    ReportSendFailure(e._name());
  } catch (const std::exception& e) {
    ReportSendFailure(e.what());
  }
  --tSendNesting;
}

// The framework's local output: ACE_Log_Msg::STDERR, or CUSTOM once UseJournalPriorities has
// installed sJournalStderr. Switched off while network logging is on.
std::atomic<u_long> sLocalOutput{ACE_Log_Msg::STDERR};

// Writes framework records to stderr, each line behind its "<N>" priority prefix.
class CJournalStderr : public ACE_Log_Msg_Backend {
 public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    const int priority = JournalPriority(record.type());
    std::string out;
    const char* text = record.msg_data();
    bool lineStart = true;
    for (const char* c = text; *c != '\0'; ++c) {
      if (lineStart && *c == '\n') continue;  // no empty lines
      if (lineStart) out += "<" + std::to_string(priority) + ">";
      out += *c;
      lineStart = *c == '\n';
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (out.empty()) return 0;
    std::fwrite(out.data(), 1, out.size(), stderr);  // one call: lines of threads stay whole
    return static_cast<ssize_t>(out.size());
  }
};

// omniORB's log function: each message goes to the calling thread's framework log.
void LogORBMessage(const char* message) {
  if (message == nullptr) {
    return;
  }
  ACE_Log_Priority priority = LM_DEBUG;
  if (strcasestr(message, "error") != nullptr) {
    priority = LM_ERROR;
  } else if (strcasestr(message, "warning") != nullptr) {
    priority = LM_WARNING;
  }
  ACE_Log_Msg::instance()->log(priority, ACE_TEXT("%s"), message);
}

}  // namespace

int JournalPriority(unsigned long acePriority) {
  switch (acePriority) {
    case LM_EMERGENCY:
      return 0;
    case LM_ALERT:
      return 1;
    case LM_CRITICAL:
      return 2;
    case LM_ERROR:
      return 3;
    case LM_WARNING:
      return 4;
    case LM_NOTICE:
      return 5;
    case LM_INFO:
    case LM_STARTUP:
    case LM_SHUTDOWN:
      return 6;
    default:
      return 7;
  }
}

void UseJournalPriorities() {
  static CJournalStderr sJournalStderr;
  tGuard guard(FacilityLock());
  if (sLocalOutput == ACE_Log_Msg::CUSTOM) return;
  ACE_Log_Msg::msg_backend(&sJournalStderr);
  ACE_Log_Msg* framework = ACE_Log_Msg::instance();
  const bool localOn = framework->flags() & ACE_Log_Msg::STDERR;
  sLocalOutput = ACE_Log_Msg::CUSTOM;
  if (localOn) {
    framework->clr_flags(ACE_Log_Msg::STDERR);
    framework->set_flags(ACE_Log_Msg::CUSTOM);
  }
}

bool IsLoggingEnabled() {
  CKoRegistry registry;
  const std::string value = registry.FindStringEntry(KoPrefKeys::kLoggingNetworkEnabled);
  return !value.empty() && value != "0";
}

void InitLogging(CORBA::ORB_ptr orb, const char* threadName) {
  if (!IsLoggingEnabled()) {
    return;
  }
  CKoThreadInfo::Instance()->Init(threadName);
  RouteORBLogToACE();

  tGuard guard(FacilityLock());
  if (CORBA::is_nil(sLogger.in()) || orb != sLoggerORB.in()) {
    sLogger = Talix::Logger::_nil();
    sLoggerORB = CORBA::ORB::_nil();
    KoPorting::GetProcessName(sAppName);
    sHostName = KoPorting::GetLocalHostName();

    const std::string url = std::string(kLoggerGroupURLPrefix) +
                            KoNetUtils::GetMulticastAddrLogger() + ":" +
                            KoNetUtils::GetMulticastAddrLoggerPort();
    Miop::tSendOptions options;
    options.interfaceAddress =
        CKoRegistry().FindStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet);
    options.ttl = KoNetUtils::GetMulticastTTL();
    sLogger = Miop::ResolveGroup<Talix::Logger>(orb, url.c_str(), options);
    if (CORBA::is_nil(sLogger.in())) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Nil logger object reference, this is bad.\n")));
      throw CORBA::BAD_OPERATION();
    }
    sLoggerORB = CORBA::ORB::_duplicate(orb);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Logging using corba URL: %C\n"), url.c_str()));
  }

  ACE_Log_Msg* framework = ACE_Log_Msg::instance();
  framework->set_flags(ACE_Log_Msg::MSG_CALLBACK);
  framework->clr_flags(sLocalOutput);
  if (sLogCB == nullptr) {
    sLogCB = new CLogCB();  // lives for the process, see sLogCB
  }
  framework->msg_callback(sLogCB);
  tInstalledGeneration = sLogCBGeneration.load();
  framework->priority_mask(kActivePriorityMask, ACE_Log_Msg::PROCESS);
  gLoggingEnabled = true;
}

void StopLogging() {
  gLoggingEnabled = false;
  ACE_Log_Msg* framework = ACE_Log_Msg::instance();
  framework->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
  framework->set_flags(sLocalOutput);

  tGuard guard(FacilityLock());
  if (sLogCB != nullptr) {
    if (framework->msg_callback() == sLogCB) {
      framework->msg_callback(nullptr);
    }
    ++sLogCBGeneration;  // every other installation goes inert
  }
  sLogger = Talix::Logger::_nil();
  sLoggerORB = CORBA::ORB::_nil();
}

void LogMessage(long severity, const char* component, const char* file, int line, const char* text,
                long color) {
  tGuard guard(FacilityLock());
  SendLocked(severity, component, file, line, text, color);
}

void LogACEMessage(ACE_Log_Record& record) {
  tGuard guard(FacilityLock());
  SendLocked(MapACEPrioToSev(static_cast<int>(record.priority())), kACELoggerComponent,
             kACELoggerFile, 0, record.msg_data(), 0);
}

long MapACEPrioToSev(int prioIndex) {
  if (static_cast<unsigned>(prioIndex) > kMaxPrioIndex) {
    return kSevInfo;
  }
  return sSevs[prioIndex];
}

const char* GetLogTime() {
  std::snprintf(sTimeBuffer, sizeof sTimeBuffer, "%s", KoPorting::GetCurTimeString().c_str());
  return sTimeBuffer;
}

std::string GetThreadName() {
  return CKoThreadInfo::Instance()->GetName();
}

void RouteORBLogToACE() {
  omniORB::setLogFunction(&LogORBMessage);
}

unsigned long GetFailedSendCount() {
  return sFailedSends.load();
}

}  // namespace KoLogger

CLogCB::~CLogCB() = default;

void CLogCB::log(ACE_Log_Record& record) {
  // Only installations of the current active period forward; see sLogCB.
  if (KoLogger::tInstalledGeneration == KoLogger::sLogCBGeneration.load()) {
    KoLogger::LogACEMessage(record);
  }
}
