// A second process for the cross-process platform tests. Commands:
//   write KEY VALUE        exit 0 when the write was committed, else 1
//   read KEY               prints the value
//   writer COUNT PREFIX    writes PREFIX/<i> = <i> and Shared/Last; exit = failed writes
//   write-for MS PREFIX    writes PREFIX/Count = 1, 2, ... for MS milliseconds;
//                          prints "<writes> <failed writes>"
//   barrier NAME raised|lowered
//                          prints "owner" or "taken", then obeys stdin lines
//                          "lower" / "raise" (answering "lowered"/"raised" or "no")
//                          until stdin closes
//   wait NAME INTERVAL ATTEMPTS
//                          prints the number of attempts made
//   process-path           prints the program's folder
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/CBarrier.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"

namespace {

int usage() {
  std::cerr << "usage: platform_helper write|read|writer|write-for|barrier|wait|process-path ...\n";
  return 2;
}

int runBarrier(const std::string& name, bool raised) {
  std::unique_ptr<KoPorting::CBarrier> barrier(KoPorting::CBarrier::Create(name, raised));
  std::cout << (barrier ? "owner" : "taken") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!barrier) {
      std::cout << "no" << std::endl;
    } else if (line == "lower") {
      std::cout << (barrier->Lower() ? "lowered" : "no") << std::endl;
    } else if (line == "raise") {
      std::cout << (barrier->Raise() ? "raised" : "no") << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  CKoRegistry registry;
  if (command == "write" && argc == 4)
    return registry.AddStringEntry(argv[2], argv[3]) == 0 ? 0 : 1;
  if (command == "read" && argc == 3) {
    std::cout << registry.FindStringEntry(argv[2], "", 0) << std::endl;
    return 0;
  }
  if (command == "writer" && argc == 4) {
    const int count = std::atoi(argv[2]);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      const std::string value = std::to_string(i);
      if (registry.AddStringEntry(std::string(argv[3]) + "/" + value, value) != 0) ++failures;
      if (registry.AddStringEntry("Shared/Last", argv[3]) != 0) ++failures;
    }
    return failures;
  }
  if (command == "write-for" && argc == 4) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    const std::string key = std::string(argv[3]) + "/Count";
    int writes = 0, failures = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (registry.AddStringEntry(key, std::to_string(++writes)) != 0) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::cout << writes << " " << failures << std::endl;
    return 0;
  }
  if (command == "barrier" && argc == 4)
    return runBarrier(argv[2], std::string(argv[3]) == "raised");
  if (command == "wait" && argc == 5) {
    KoPorting::CBarrierWaiter waiter(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::cout << waiter.Wait() << std::endl;
    return 0;
  }
  if (command == "process-path") {
    std::string path;
    KoPorting::GetNarrowProcessPath(path);
    std::cout << path << std::endl;
    return 0;
  }
  return usage();
}
