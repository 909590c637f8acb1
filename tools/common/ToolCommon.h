// What the command-line tools of the system share: reading option words, the
// ORB a tool owns for its lifetime, and one-line texts for CORBA exceptions.
#ifndef TALIX_TOOLS_COMMON_TOOLCOMMON_H
#define TALIX_TOOLS_COMMON_TOOLCOMMON_H

#include <string>

#include <omniORB4/CORBA.h>

namespace TalixTools {

// Exit statuses of the tools.
constexpr int kExitOk = 0;      // done
constexpr int kExitFailed = 1;  // the operation failed
constexpr int kExitUsage = 2;   // usage error

// True for a dotted-quad IPv4 address.
bool IsIPv4(const std::string& text);

// Reads a decimal number (an optional leading '-') in [low, high]; false for
// anything else, out unchanged.
bool ParseInteger(const std::string& text, long long low, long long high, long long& out);

// Splits "--name=value" into name and value and returns true; any other word
// comes back whole in name, with value empty, and false.
bool SplitOptionWord(const std::string& word, std::string& name, std::string& value);

// "TRANSIENT (TRANSIENT_ConnectFailed)": the exception's name and, when
// omniORB knows it, the name of its minor code.
std::string DescribeException(const CORBA::SystemException& ex);

// The ORB of a tool: initialised from the program name only (the user's
// words are not the ORB's), destroyed with this object. Throws what
// CORBA::ORB_init throws.
class CToolORB {
 public:
  explicit CToolORB(const char* program);
  ~CToolORB();
  CToolORB(const CToolORB&) = delete;
  CToolORB& operator=(const CToolORB&) = delete;

  // Borrowed: valid while this object lives.
  CORBA::ORB_ptr get() const { return mORB.in(); }

 private:
  CORBA::ORB_var mORB;
};

}  // namespace TalixTools

#endif
