#include "engine/EngineLog.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "logging/LoggerUtils.h"

namespace DiscoveryEngine {

std::atomic<bool> gNetworkLoggingEnabled{false};

namespace {
// The observer is called without sObserverLock held: records are written while
// the engine holds its own locks, and an observer may take them in turn.
// SetLogObserver waits until no call of the observer it replaces is running.
std::mutex sObserverLock;
std::condition_variable sObserverIdle;
std::shared_ptr<const tLogObserver> sObserver;  // guarded by sObserverLock
int sObserverCalls = 0;                         // guarded by sObserverLock
std::atomic<bool> sHasObserver{false};

void observe(long colour, long severity, const std::string& text) {
  if (!sHasObserver.load(std::memory_order_acquire)) return;
  std::shared_ptr<const tLogObserver> observer;
  {
    std::lock_guard<std::mutex> guard(sObserverLock);
    if (!sObserver) return;
    observer = sObserver;
    ++sObserverCalls;
  }
  struct tCallEnd {
    ~tCallEnd() {
      std::lock_guard<std::mutex> guard(sObserverLock);
      if (--sObserverCalls == 0) sObserverIdle.notify_all();
    }
  } end;
  (*observer)(colour, severity, text);
}

void deliver(long colour, long severity, const char* text) {
  observe(colour, severity, text);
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
  observe(colour, severity, whole);
  try {
    KoLogger::NetLog(kLoggingComponent, colour, severity, whole.c_str());
  } catch (...) {
  }
}

void SetLogObserver(tLogObserver observer) {
  std::unique_lock<std::mutex> guard(sObserverLock);
  sObserver = observer ? std::make_shared<const tLogObserver>(std::move(observer)) : nullptr;
  sHasObserver.store(static_cast<bool>(sObserver), std::memory_order_release);
  // A call of the observer replaced may still be running in another thread.
  sObserverIdle.wait(guard, [] { return sObserverCalls == 0; });
}

}  // namespace DiscoveryEngine
