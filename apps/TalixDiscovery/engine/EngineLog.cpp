#include "engine/EngineLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "logging/LoggerUtils.h"

namespace DiscoveryEngine {

std::atomic<bool> gNetworkLoggingEnabled{false};

namespace {
std::mutex sObserverLock;
tLogObserver sObserver;  // guarded by sObserverLock
std::atomic<bool> sHasObserver{false};

void deliver(long colour, long severity, const char* text) {
  if (sHasObserver.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(sObserverLock);
    if (sObserver) sObserver(colour, severity, text);
  }
  try {
    KoLogger::NetLog(kLoggingComponent, colour, severity, "%s", text);
  } catch (...) {
    // A failed log send never disturbs the engine.
  }
}
}  // namespace

void logMessage(long colour, long severity, const char* format, ...) {
  if (!gNetworkLoggingEnabled.load(std::memory_order_relaxed)) return;
  if (!KoLogger::gLoggingEnabled && !sHasObserver.load(std::memory_order_acquire)) return;
  const std::string prefixed = std::string(kLogPrefixString) + format;
  char text[kLogTextBufferBytes];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, prefixed.c_str(), args);
#pragma GCC diagnostic pop
  va_end(args);
  deliver(colour, severity, text);
}

void logControlMessage(long colour, long severity, const char* text) {
  const std::string whole = std::string(kLogPrefixString) + text;
  if (sHasObserver.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(sObserverLock);
    if (sObserver) sObserver(colour, severity, whole);
  }
  try {
    KoLogger::NetLog(kLoggingComponent, colour, severity, whole.c_str());
  } catch (...) {
  }
}

void SetLogObserver(tLogObserver observer) {
  std::lock_guard<std::mutex> guard(sObserverLock);
  sObserver = std::move(observer);
  sHasObserver.store(static_cast<bool>(sObserver), std::memory_order_release);
}

}  // namespace DiscoveryEngine
