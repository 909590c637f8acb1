#include "ToolCommon.h"

#include <vector>

namespace TalixTools {

std::string DescribeException(const CORBA::SystemException& ex) {
  std::string text = ex._name();
  if (const char* minor = ex.NP_minorString()) text += std::string(" (") + minor + ")";
  return text;
}

CToolORB::CToolORB(const char* program, const std::string& listenAddress) {
  // The address comes from the preferences: only a dotted quad may become
  // part of the ORB's endpoint text.
  if (!listenAddress.empty() && !IsIPv4(listenAddress)) throw CORBA::BAD_PARAM();
  std::vector<std::string> args{program};
  if (!listenAddress.empty()) {
    args.push_back("-ORBendPoint");
    args.push_back("giop:tcp:" + listenAddress + ":");
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  mORB = CORBA::ORB_init(argc, argv.data());
}

CToolORB::~CToolORB() {
  try {
    mORB->destroy();
  } catch (...) {
    // the process ends anyway
  }
}

}  // namespace TalixTools
