// Test helpers: an ORB with a single-threaded group POA, and servants that
// record what reaches them.
#pragma once

#include <Miop/MiopCore.h>
#include <omniORB4/CORBA.h>
#include <Talix.hh>
#include "support/CRecordingDiscovery.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace MiopTest {

using TalixTest::CRecorder;
using TalixTest::CRecordingDiscovery;
using TalixTest::tCall;

class CRecordingLogger : public POA_Talix::Logger {
 public:
  // Only a reference is kept, so the recorder must outlive this servant.
  explicit CRecordingLogger(CRecorder& recorder) : mRecorder(recorder) {}
  void LogMessage(const Talix::tLogEvent& event) override {
    tCall c;
    c.operation = "LogMessage";
    // The text goes into a field of its own, beside the whole event, so a test can check it
    // without unpacking the event.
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
  // The cast keeps the low eight bits: 1, 8, 15 and so on, starting again at 1 for index 256.
  // Because 7 is odd, no value repeats within 256 octets, so data shifted by anything but a
  // multiple of 256 shows up as a mismatch.
  for (CORBA::ULong i = 0; i < d.mOctets.length(); ++i) d.mOctets[i] = CORBA::Octet(i * 7 + 1);
  d.mStrings.length(3);
  // The sequence element takes ownership of the duplicated string and frees it. The texts mix
  // ASCII, accented and other characters with an empty string, to exercise wide string
  // marshalling.
  d.mStrings[0] = CORBA::wstring_dup(L"Fader \u00e9\u4e2d");
  d.mStrings[1] = CORBA::wstring_dup(L"");
  d.mStrings[2] = CORBA::wstring_dup(L"\u266b keys \u00fc");
  // These add 2000 bytes of their own, so even BigData(0) is not a small record.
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
  // The lengths must match before the loops below run, since they index b by the length of a.
  if (a.mOctets.length() != b.mOctets.length() || a.mStrings.length() != b.mStrings.length() ||
      a.mLongs.length() != b.mLongs.length() || a.mFloats.length() != b.mFloats.length() ||
      a.mBools.length() != b.mBools.length())
    return false;
  for (CORBA::ULong i = 0; i < a.mOctets.length(); ++i)
    if (a.mOctets[i] != b.mOctets[i]) return false;
  // Wrapping both sides in std::wstring compares the characters; the bare pointers would differ
  // for equal texts.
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
    // The unsigned product wraps modulo 2^64, and each step depends on the one before, so the
    // order of the fields counts.
    for (std::size_t i = 0; i < size; ++i) mHash = (mHash ^ p[i]) * 1099511628211ull;
  }
  // Widening makes every integer field count as eight bytes, whatever its own type. They are
  // hashed in host byte order, so digests match only between processes of the same endianness.
  void Add(long long v) { Add(&v, sizeof(v)); }
  // The terminating zero is hashed too, so "ab" then "c" differs from "a" then "bc".
  void Add(const char* s) { Add(s, std::strlen(s) + 1); }
  void Add(const CORBA::WChar* s) {
    for (; *s; ++s) Add(static_cast<long long>(*s));
    // Marks the end of the text, as the terminating zero does for narrow strings.
    Add(-1LL);
  }
  std::string Text() const { return std::to_string(mHash); }

 private:
  unsigned long long mHash = 14695981039346656037ull;
};

inline std::string DigestOf(const Talix::tGenericSendData& d) {
  CDigest h;
  h.Add(d.mCommandID), h.Add(d.mExtraInfo1), h.Add(d.mExtraInfo2), h.Add(d.mExtraInfo3);
  // Each sequence is preceded by its length, so an element moved from the end of one to the start
  // of the next changes the digest.
  h.Add(d.mOctets.length());
  for (CORBA::ULong i = 0; i < d.mOctets.length(); ++i) h.Add(d.mOctets[i]);
  h.Add(d.mStrings.length());
  for (CORBA::ULong i = 0; i < d.mStrings.length(); ++i) h.Add(d.mStrings[i].in());
  h.Add(d.mLongs.length());
  for (CORBA::ULong i = 0; i < d.mLongs.length(); ++i) h.Add(d.mLongs[i]);
  h.Add(d.mFloats.length());
  // Hashed as raw bytes, because the integer overload would truncate 1.5 to 1 and -0.25 to 0.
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
