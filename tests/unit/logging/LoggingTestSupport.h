// Shared pieces of the logging tests: the preferences that switch network logging on for a
// loopback group, and a Talix::Logger servant that collects the records it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Talix.hh>

#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/PrivateConfig.h"

namespace LoggingTest {

// Every logging test sends and joins on loopback.
constexpr const char* kLoopback = "127.0.0.1";
// How long a test waits for a record that must arrive.
constexpr std::chrono::milliseconds kArrivalTimeout{5000};

// Writes the preferences that make the facility (and the viewer) use group:port on loopback.
inline void ConfigureLoggerGroup(const std::string& group, int port, const char* enabled = "1") {
  KoNetUtils::SetMulticastAddrLogger(group);
  KoNetUtils::SetMulticastAddrLoggerPort(std::to_string(port));
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, kLoopback);
  registry.AddStringEntry(KoPrefKeys::kLoggingNetworkEnabled, enabled);
}

// A POA under orb's root POA, with user ids as a group servant needs them; the root
// POA's manager is activated.
inline PortableServer::POA_ptr MakeGroupPOA(CORBA::ORB_ptr orb, const char* name) {
  CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(object);
  PortableServer::POAManager_var manager = root->the_POAManager();
  CORBA::PolicyList policies;
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POA_var poa = root->create_POA(name, manager, policies);
  manager->activate();
  return poa._retn();
}

// True for the 24-character ctime form of a time, "Tue Dec 15 02:16:51 2026".
inline bool IsCtimeText(const std::string& text) {
  // A: upper-case letter, a: lower-case letter, 9: digit, _: digit or space; the rest literal.
  const std::string shape = "Aaa Aaa _9 99:99:99 9999";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (shape[i]) {
      case 'A':
        if (c < 'A' || c > 'Z') return false;
        break;
      case 'a':
        if (c < 'a' || c > 'z') return false;
        break;
      case '9':
        if (!digit) return false;
        break;
      case '_':
        if (!digit && c != ' ') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// A copy of one received record with plain strings.
struct tRecord {
  long threadId = 0;
  long line = 0;
  long severity = 0;
  long color = 0;
  std::string time, host, component, module, thread, file, text;
};

// The receiving end of a logger group in the test: keeps every record it gets.
class CCollectingLogger : public POA_Talix::Logger {
 public:
  void LogMessage(const Talix::tLogEvent& event) override {
    tRecord record;
    record.threadId = event.mThreadID;
    record.line = event.mLine;
    record.severity = event.mSeverity;
    record.color = event.mColor;
    record.time = event.mTime.in();
    record.host = event.mHost.in();
    record.component = event.mComponent.in();
    record.module = event.mModule.in();
    record.thread = event.mThread.in();
    record.file = event.mFile.in();
    record.text = event.mText.in();
    std::lock_guard<std::mutex> guard(mLock);
    mRecords.push_back(std::move(record));
    mArrived.notify_all();
  }

  // The first record with exactly this text, waiting up to kArrivalTimeout for it.
  std::optional<tRecord> WaitForText(const std::string& text) {
    std::unique_lock<std::mutex> lock(mLock);
    std::optional<tRecord> found;
    mArrived.wait_for(lock, kArrivalTimeout, [&] {
      for (const tRecord& record : mRecords) {
        if (record.text == text) {
          found = record;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Every record whose text contains part (no waiting).
  std::vector<tRecord> RecordsContaining(const std::string& part) {
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<tRecord> out;
    for (const tRecord& record : mRecords) {
      if (record.text.find(part) != std::string::npos) out.push_back(record);
    }
    return out;
  }

 private:
  std::mutex mLock;
  std::condition_variable mArrived;
  std::vector<tRecord> mRecords;
};

}  // namespace LoggingTest
