// Test helpers: an ORB with a single-threaded group POA, and servants that
// record what reaches them.
#ifndef MIOP_TESTS_MIOPTESTSUPPORT_H
#define MIOP_TESTS_MIOPTESTSUPPORT_H

#include <Miop/Miop.h>
#include <omniORB4/CORBA.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace MiopTest {

// One call as a servant saw it.
struct tCall {
  std::string operation;
  std::string text;      // host id, text or the log text
  long long number = 0;  // instance, command, ...
  long value = 0;
  std::string lookupIor;  // stringified Lookup of a Ping, "" when nil
  Talix::tGenericSendData data;
  Talix::tLogEvent event;
};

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
  std::vector<tCall> Calls() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCalls;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<tCall> mCalls;
};

class CRecordingDiscovery : public POA_Talix::Discovery {
 public:
  CRecordingDiscovery(CORBA::ORB_ptr orb, CRecorder& recorder)
      : mOrb(CORBA::ORB::_duplicate(orb)), mRecorder(recorder) {}
  std::function<void()> onCall;  // runs inside every upcall when set

  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override {
    tCall c;
    c.operation = "Ping";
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
    return c;
  }
  void Done(tCall c) {
    if (onCall) onCall();
    mRecorder.Record(std::move(c));
  }
  CORBA::ORB_var mOrb;
  CRecorder& mRecorder;
};

class CRecordingLogger : public POA_Talix::Logger {
 public:
  explicit CRecordingLogger(CRecorder& recorder) : mRecorder(recorder) {}
  void LogMessage(const Talix::tLogEvent& event) override {
    tCall c;
    c.operation = "LogMessage";
    c.text = event.mText.in();
    c.event = event;
    mRecorder.Record(std::move(c));
  }

 private:
  CRecorder& mRecorder;
};

// A URL of the test range: group 239.255.0.<n>, the given port.
inline std::string TestUrl(const char* domain, int n, int port, const char* version = "") {
  return std::string("corbaloc:miop:1.0@1.0-") + domain + "-1" + version + "/239.255.0." +
         std::to_string(n) + ":" + std::to_string(port);
}

inline Miop::tSendOptions LoopbackSend() {
  Miop::tSendOptions o;
  o.interfaceAddress = "127.0.0.1";
  return o;
}

inline Miop::tReceiveOptions LoopbackReceive() {
  Miop::tReceiveOptions o;
  o.interfaceAddress = "127.0.0.1";
  return o;
}

// A generic record whose marshalled size is about octets bytes.
inline Talix::tGenericSendData BigData(std::size_t octets) {
  Talix::tGenericSendData d;
  d.mCommandID = 17;
  d.mExtraInfo1 = -1;
  d.mExtraInfo2 = 0x7fffffff;
  d.mExtraInfo3 = 3;
  d.mOctets.length(static_cast<CORBA::ULong>(octets));
  for (CORBA::ULong i = 0; i < d.mOctets.length(); ++i) d.mOctets[i] = CORBA::Octet(i * 7 + 1);
  d.mStrings.length(3);
  d.mStrings[0] = CORBA::wstring_dup(L"Fader \u00e9\u4e2d");
  d.mStrings[1] = CORBA::wstring_dup(L"");
  d.mStrings[2] = CORBA::wstring_dup(L"\u266b keys \u00fc");
  d.mLongs.length(500);
  for (CORBA::ULong i = 0; i < d.mLongs.length(); ++i) d.mLongs[i] = CORBA::Long(i) * -3;
  d.mFloats.length(3);
  d.mFloats[0] = 1.5f;
  d.mFloats[1] = -0.25f;
  d.mFloats[2] = 3.0e10f;
  d.mBools.length(3);
  d.mBools[0] = true;
  d.mBools[1] = false;
  d.mBools[2] = true;
  return d;
}

inline bool SameData(const Talix::tGenericSendData& a, const Talix::tGenericSendData& b) {
  if (a.mCommandID != b.mCommandID || a.mExtraInfo1 != b.mExtraInfo1 ||
      a.mExtraInfo2 != b.mExtraInfo2 || a.mExtraInfo3 != b.mExtraInfo3)
    return false;
  if (a.mOctets.length() != b.mOctets.length() || a.mStrings.length() != b.mStrings.length() ||
      a.mLongs.length() != b.mLongs.length() || a.mFloats.length() != b.mFloats.length() ||
      a.mBools.length() != b.mBools.length())
    return false;
  for (CORBA::ULong i = 0; i < a.mOctets.length(); ++i)
    if (a.mOctets[i] != b.mOctets[i]) return false;
  for (CORBA::ULong i = 0; i < a.mStrings.length(); ++i)
    if (std::wstring(a.mStrings[i].in()) != std::wstring(b.mStrings[i].in())) return false;
  for (CORBA::ULong i = 0; i < a.mLongs.length(); ++i)
    if (a.mLongs[i] != b.mLongs[i]) return false;
  for (CORBA::ULong i = 0; i < a.mFloats.length(); ++i)
    if (a.mFloats[i] != b.mFloats[i]) return false;
  for (CORBA::ULong i = 0; i < a.mBools.length(); ++i)
    if (a.mBools[i] != b.mBools[i]) return false;
  return true;
}

// A stable text digest of a record (FNV-1a over every field), so that two
// processes can compare what was sent with what arrived.
class CDigest {
 public:
  void Add(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) mHash = (mHash ^ p[i]) * 1099511628211ull;
  }
  void Add(long long v) { Add(&v, sizeof(v)); }
  void Add(const char* s) { Add(s, std::strlen(s) + 1); }
  void Add(const CORBA::WChar* s) {
    for (; *s; ++s) Add(static_cast<long long>(*s));
    Add(-1LL);
  }
  std::string Text() const { return std::to_string(mHash); }

 private:
  unsigned long long mHash = 14695981039346656037ull;
};

inline std::string DigestOf(const Talix::tGenericSendData& d) {
  CDigest h;
  h.Add(d.mCommandID), h.Add(d.mExtraInfo1), h.Add(d.mExtraInfo2), h.Add(d.mExtraInfo3);
  h.Add(d.mOctets.length());
  for (CORBA::ULong i = 0; i < d.mOctets.length(); ++i) h.Add(d.mOctets[i]);
  h.Add(d.mStrings.length());
  for (CORBA::ULong i = 0; i < d.mStrings.length(); ++i) h.Add(d.mStrings[i].in());
  h.Add(d.mLongs.length());
  for (CORBA::ULong i = 0; i < d.mLongs.length(); ++i) h.Add(d.mLongs[i]);
  h.Add(d.mFloats.length());
  for (CORBA::ULong i = 0; i < d.mFloats.length(); ++i) h.Add(&d.mFloats[i], sizeof(float));
  h.Add(d.mBools.length());
  for (CORBA::ULong i = 0; i < d.mBools.length(); ++i) h.Add(d.mBools[i] ? 1 : 0);
  return h.Text();
}

inline std::string DigestOf(const Talix::tLogEvent& e) {
  CDigest h;
  h.Add(e.mThreadID), h.Add(e.mLine), h.Add(e.mSeverity), h.Add(e.mColor);
  for (const char* s : {e.mTime.in(), e.mHost.in(), e.mComponent.in(), e.mModule.in(),
                        e.mThread.in(), e.mFile.in(), e.mText.in()})
    h.Add(s);
  return h.Text();
}

}  // namespace MiopTest

#endif
