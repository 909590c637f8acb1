// The engine's detailed log records: component "Discovery", the prefix "[16] ",
// sent through the network log facility only while gNetworkLoggingEnabled is
// on. Texts are cut to 127 characters, like every formatted network record.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace DiscoveryEngine {

constexpr const char* kLoggingComponent = "Discovery";
constexpr const char* kLogPrefixString = "[16] ";
// Size of the formatting buffer: at most 127 characters of text are sent.
constexpr std::size_t kLogTextBufferBytes = 128;

// The engine's logging switch: false at start, set and cleared only by the
// control operation GenericSimpleMethod (commands 1 and 2). Read by the workers
// without a lock.
extern std::atomic<bool> gNetworkLoggingEnabled;

// Sends one engine record if the switch is on. format is the record's text
// without the prefix; the prefix is added here. Never throws.
void logMessage(long colour, long severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sends a record whatever the engine's switch (the control operation's own
// records): component "Discovery", text = prefix + text, unformatted.
void logControlMessage(long colour, long severity, const char* text);

// Receives every engine record that is sent (text with its prefix), whether or
// not the network log facility is active. For tests and diagnostics; install it
// before the engine runs and remove it (empty function) after it has stopped.
using tLogObserver = std::function<void(long colour, long severity, const std::string& text)>;
void SetLogObserver(tLogObserver observer);

}  // namespace DiscoveryEngine
