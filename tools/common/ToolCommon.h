// What the command-line tools of the system share: their exit statuses, the
// end of a parse, the ORB a tool owns for its lifetime, and one-line texts for
// CORBA exceptions. Reading the command line is in ToolOptions.h.
#pragma once

#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <omniORB4/CORBA.h>

#include "ToolExit.h"
#include "ToolOptions.h"
#include "ToolSignals.h"
#include "ToolText.h"

namespace TalixTools {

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

// A tool's main after its signal mask: parses the words after the program
// name, ends on --help or a usage error (FinishParse), else gives
// body(config) as RunReportingExceptions does.
template <class Config, class Body>
int RunTool(const char* program, int argc, char** argv,
            tParseResult<Config> (*parse)(const std::vector<std::string>&),
            std::string (*usageText)(), Body&& body) {
  const tParseResult<Config> parsed = parse(std::vector<std::string>(argv + 1, argv + argc));
  const int early = FinishParse(program, parsed, usageText);
  if (early != kRunTool) return early;
  return RunReportingExceptions(program, [&] { return body(parsed.config); });
}

// RunTool for a tool that runs until one of stopSignals comes: they are
// blocked first, before anything can start a thread, so that only the thread
// that waits for them takes them; a closed pipe gives EPIPE instead of ending
// the tool.
template <class Config, class Body>
int RunTool(const char* program, int argc, char** argv, const sigset_t& stopSignals,
            tParseResult<Config> (*parse)(const std::vector<std::string>&),
            std::string (*usageText)(), Body&& body) {
  BlockSignals(stopSignals);
  signal(SIGPIPE, SIG_IGN);
  return RunTool(program, argc, argv, parse, usageText, std::forward<Body>(body));
}

}  // namespace TalixTools
