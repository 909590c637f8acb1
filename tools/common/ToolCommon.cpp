#include "ToolCommon.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace TalixTools {

bool IsIPv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool ParseInteger(const std::string& text, long long low, long long high, long long& out) {
  const size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string::npos)
    return false;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || value < low || value > high) return false;
  out = value;
  return true;
}

bool SplitOptionWord(const std::string& word, std::string& name, std::string& value) {
  const size_t eq = word.find('=');
  if (word.compare(0, 2, "--") != 0 || eq == std::string::npos) {
    name = word;
    value.clear();
    return false;
  }
  name = word.substr(0, eq);
  value = word.substr(eq + 1);
  return true;
}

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
