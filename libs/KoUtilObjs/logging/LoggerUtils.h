// The network log facility: records sent as one-way LogMessage calls to the logger multicast
// group, the forwarding of ACE_Log_Msg output into that group, and the formatting NetLog calls.
//
// States: inactive (no logger reference, every send is a no-op, framework output on stderr) and
// active (reference held, framework output forwarded from the initialising thread). InitLogging
// moves to active when the preference "Logging/NetworkEnabled" allows it; StopLogging returns to
// inactive. Lock order: a caller's own locks (the engine's) first, then the facility's lock.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <type_traits>

#include <omniORB4/CORBA.h>

class ACE_Log_Record;

namespace KoLogger {

// True between a successful InitLogging and StopLogging. NetLog reads it without a lock; a stale
// read sends or skips one record.
extern std::atomic<bool> gLoggingEnabled;

// Sends one record (severity, component, file, line, text, colour) if the logger reference exists,
// whatever gLoggingEnabled says. Any thread; takes the facility lock for the whole send (callers
// may hold their own locks, never the other way round). Null strings are sent as "". A send that
// fails is dropped and counted (see GetFailedSendCount); nothing is thrown.
void LogMessage(long severity, const char* component, const char* file, int line, const char* text,
                long color);

// Size of the stack buffer that the formatting NetLog overloads format into; a text is cut to
// kNetLogBufferSize - 1 characters.
constexpr std::size_t kNetLogBufferSize = 128;

namespace detail {
// NetLog takes const char*, int or long arguments (any scalar that printf can take).
template <class... Args>
constexpr bool AllNetLogArgs() {
  return (... && (std::is_scalar_v<std::decay_t<Args>> && !std::is_null_pointer_v<Args>));
}
}  // namespace detail

// NetLog: component, colour, severity (colour before severity, the reverse of LogMessage), a
// format and 0 to 3 arguments. Returns at once while gLoggingEnabled is false. Without arguments
// the format is sent whole as the text, '%' included. With arguments the text is formatted with
// snprintf into a kNetLogBufferSize-byte stack buffer. The record's file and line are those of the
// overload in this header, not the caller's.
//
// Example: NetLog("Discovery", 0xFF, kSevWarning, "host %s silent for %d s", host, seconds);
//
// The lines of the four LogMessage calls below are part of what a viewer shows (file:line), so
// keep the overloads where they are when editing this header.
// clang-format off
// No arguments: the format is the text.
inline void NetLog(const char* component, long color, long severity, const char* format) {
  if (!gLoggingEnabled) return;
  LogMessage(severity, component, __FILE__, __LINE__, format, color);
}
// One argument.
template <class A1>
inline void NetLog(const char* component, long color, long severity, const char* format, A1 a1) {
  static_assert(detail::AllNetLogArgs<A1>(), "NetLog takes const char*, int or long");
  if (!gLoggingEnabled) return;
  char text[kNetLogBufferSize];
  std::snprintf(text, sizeof text, format, a1);
  LogMessage(severity, component, __FILE__, __LINE__, text, color);
}
// Two arguments.
template <class A1, class A2>
inline void NetLog(const char* component, long color, long severity, const char* format, A1 a1, A2 a2) {
  static_assert(detail::AllNetLogArgs<A1, A2>(), "NetLog takes const char*, int or long");
  if (!gLoggingEnabled) return;
  char text[kNetLogBufferSize];
  std::snprintf(text, sizeof text, format, a1, a2);
  LogMessage(severity, component, __FILE__, __LINE__, text, color);
}
// Three arguments.
template <class A1, class A2, class A3>
inline void NetLog(const char* component, long color, long severity, const char* format, A1 a1, A2 a2, A3 a3) {
  static_assert(detail::AllNetLogArgs<A1, A2, A3>(), "NetLog takes const char*, int or long");
  if (!gLoggingEnabled) return;
  char text[kNetLogBufferSize];
  std::snprintf(text, sizeof text, format, a1, a2, a3);
  LogMessage(severity, component, __FILE__, __LINE__, text, color);
}
// clang-format on

// Severities of a record.
constexpr long kSevInfo = 0;
constexpr long kSevTrace = 1;
constexpr long kSevDebug = 2;
constexpr long kSevWarning = 3;
constexpr long kSevError = 4;
constexpr long kSevCritical = 6;

// Component and file of records forwarded from the framework log.
constexpr const char* kACELoggerComponent = "ACE Logger";
constexpr const char* kACELoggerFile = "unknown";

// Start of the logger group URL; the group address, ":" and the port follow.
constexpr const char* kLoggerGroupURLPrefix = "corbaloc:miop:1.0@1.0-TalixLogger-1/";

// Starts network logging when IsLoggingEnabled() allows it, else returns at once without effect.
// Names the calling thread threadName, resolves the logger group from the current multicast
// settings (once per ORB; kept until StopLogging or a start with another ORB), forwards the
// framework log output of the calling thread to the group, stops the framework's stderr output and
// sets the process-wide priority mask to LM_TRACE | LM_INFO | LM_NOTICE | LM_ERROR. The datagrams
// leave through the stored multicast interface ("Discovery/IPAddressOnTalixSubNet"), or the
// system's default when none is stored. orb: borrowed; must outlive the active state. Throws
// CORBA::BAD_OPERATION when the logger reference cannot be made (state stays inactive), or the
// ORB's exception for a URL it rejects. Must not be called with the facility lock held by another
// thread's caller chain (no caller holds it outside this unit).
void InitLogging(CORBA::ORB_ptr orb, const char* threadName);

// Ends network logging: clears gLoggingEnabled, returns the framework output to stderr and drops
// the logger reference and the callback. The priority mask stays as InitLogging set it. Safe in
// either state and from any thread.
void StopLogging();

// From now on the framework's local output (stderr, while network logging is off) writes each
// line with the "<N>" syslog priority prefix that journald reads ("<3>" for LM_ERROR, "<4>" for
// LM_WARNING, "<7>" for LM_DEBUG, ...), so that a service's journal can be filtered by priority.
// Process-wide; for the daemons. Idempotent.
void UseJournalPriorities();

// The syslog priority (0..7) of a framework priority (an ACE_Log_Priority bit).
int JournalPriority(unsigned long acePriority);

// The preference test: "Logging/NetworkEnabled" is non-empty and not "0". Read at every call.
bool IsLoggingEnabled();

// Sends one framework record: component "ACE Logger", file "unknown", line 0, colour 0, severity
// MapACEPrioToSev(record.priority()), text the record's message. Same locking and failure
// handling as LogMessage.
void LogACEMessage(ACE_Log_Record& record);

// Severity of a framework priority index (the base-2 logarithm of the ACE priority bit); 0 for an
// index over 10 or negative.
long MapACEPrioToSev(int prioIndex);

// The current local time as the 24-character ctime text, in a static buffer of 256 bytes that
// the next call overwrites. Call only with the facility lock held (LogMessage does).
const char* GetLogTime();

// The calling thread's name from CKoThreadInfo ("" when never named).
std::string GetThreadName();

// Routes omniORB's own log output into ACE_Log_Msg (LM_ERROR for errors, LM_WARNING for warnings,
// LM_DEBUG otherwise), so that ORB messages follow the framework log's path. Idempotent; call
// before or after ORB_init. InitLogging calls it too.
void RouteORBLogToACE();

// Number of records whose send failed and were dropped since the process started. A failed send
// writes one line to stderr when a run of failures begins and one when sending works again.
unsigned long GetFailedSendCount();

}  // namespace KoLogger
