// What the command-line tools of the system share: reading option words, the
// ORB a tool owns for its lifetime, and one-line texts for CORBA exceptions.
#pragma once

#include <exception>
#include <iostream>
#include <string>

#include <omniORB4/CORBA.h>

#include "ToolOptions.h"
#include "ToolText.h"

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
// words are not the ORB's), destroyed with this object. With a listenAddress
// (a dotted quad), the ORB listens for IIOP on that address only and the
// references it makes carry it; otherwise omniORB chooses. Throws what
// CORBA::ORB_init throws (CORBA::INITIALIZE when it cannot listen there),
// and CORBA::BAD_PARAM for a listenAddress that is not a dotted quad.
class CToolORB {
 public:
  explicit CToolORB(const char* program, const std::string& listenAddress = std::string());
  ~CToolORB();
  CToolORB(const CToolORB&) = delete;
  CToolORB& operator=(const CToolORB&) = delete;

  // Borrowed: valid while this object lives.
  CORBA::ORB_ptr get() const { return mORB.in(); }

 private:
  CORBA::ORB_var mORB;
};

// FinishParse's answer when the tool is to run.
constexpr int kRunTool = -1;

// Ends a parse that does not run the tool: --help prints usageText() on
// stdout and gives kExitOk; a usage error prints "<program>: <error> (try
// --help)" on stderr and gives kExitUsage. kRunTool otherwise.
template <class Config>
int FinishParse(const char* program, const tParseResult<Config>& parsed,
                std::string (*usageText)()) {
  switch (parsed.outcome) {
    case tParseOutcome::kHelp:
      std::cout << usageText();
      return kExitOk;
    case tParseOutcome::kUsageError:
      std::cerr << program << ": " << parsed.error << " (try --help)" << std::endl;
      return kExitUsage;
    case tParseOutcome::kRun:
      break;
  }
  return kRunTool;
}

// Runs body and gives its status; a CORBA or standard exception that leaves
// it is printed as "<program>: <text>" on stderr and gives kExitFailed.
template <class Body>
int RunReportingExceptions(const char* program, Body&& body) {
  try {
    return body();
  } catch (const CORBA::SystemException& ex) {
    std::cerr << program << ": " << DescribeException(ex) << std::endl;
  } catch (const CORBA::Exception& ex) {
    std::cerr << program << ": " << ex._name() << std::endl;
  } catch (const std::exception& ex) {
    std::cerr << program << ": " << ex.what() << std::endl;
  }
  return kExitFailed;
}

}  // namespace TalixTools
