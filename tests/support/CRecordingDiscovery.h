// A Talix::Discovery servant that records every call reaching it, and the recorder it
// writes to (which a Logger servant of a test can share).
#pragma once

#include <Miop/UpcallContext.h>
#include <Talix.hh>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace TalixTest {

// One call as a servant saw it.
struct tCall {
  std::string operation;
  std::string text;      // host id, text or the log text
  long long number = 0;  // instance, command, ...
  long value = 0;
  std::string lookupIor;  // stringified Lookup of a Ping, "" when nil
  // What the group adapter told the upcall: the sender's address ("" for a
  // call that did not come through a group) and the service context ids.
  std::string source;
  std::vector<unsigned long> contextIds;
  Talix::tGenericSendData data;
  Talix::tLogEvent event;
};

// The calls in arrival order; safe from any thread.
class CRecorder {
 public:
  void Record(tCall call) {
    std::lock_guard<std::mutex> guard(mMutex);
    mCalls.push_back(std::move(call));
    mChanged.notify_all();
  }
  // Waits until at least n calls arrived or timeout passed; returns the calls.
  std::vector<tCall> WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, timeout, [&] { return mCalls.size() >= n; });
    return mCalls;
  }
  // The call after the first `seen` ones, waiting at most timeout; false when none came.
  bool Next(std::size_t seen, tCall& call, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, timeout, [&] { return mCalls.size() > seen; })) return false;
    call = mCalls[seen];
    return true;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCalls.size();
  }
  std::vector<tCall> Calls() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCalls;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<tCall> mCalls;
};

class CRecordingDiscovery : public virtual POA_Talix::Discovery {
 public:
  CRecordingDiscovery(CORBA::ORB_ptr orb, CRecorder& recorder)
      : mOrb(CORBA::ORB::_duplicate(orb)), mRecorder(recorder) {}
  std::function<void()> onCall;  // runs inside every upcall when set

  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override {
    tCall c = Named("Ping");
    c.text = hostId;
    c.number = instance;
    if (!CORBA::is_nil(lookup)) {
      CORBA::String_var ior = mOrb->object_to_string(lookup);
      c.lookupIor = ior.in();
    }
    Done(std::move(c));
  }
  void RebuildDatabase() override { Done(Named("RebuildDatabase")); }
  void ForceShutdown() override { Done(Named("ForceShutdown")); }
  void GenericSimpleMethod(CORBA::Long command, CORBA::Long value, const char* text) override {
    tCall c = Named("GenericSimpleMethod");
    c.number = command;
    c.value = value;
    c.text = text;
    Done(std::move(c));
  }
  void GenericComplexMethod(const Talix::tGenericSendData& data) override {
    tCall c = Named("GenericComplexMethod");
    c.data = data;
    Done(std::move(c));
  }

 private:
  static tCall Named(const char* op) {
    tCall c;
    c.operation = op;
    if (const Miop::tUpcallContext* upcall = Miop::CurrentUpcall()) {
      c.source = upcall->sourceAddress;
      for (const auto& context : *upcall->serviceContexts) c.contextIds.push_back(context.id);
    }
    return c;
  }
  void Done(tCall c) {
    if (onCall) onCall();
    mRecorder.Record(std::move(c));
  }
  CORBA::ORB_var mOrb;
  CRecorder& mRecorder;
};

}  // namespace TalixTest
