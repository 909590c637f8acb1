// `cmake --install` into a scratch prefix, then a client application built
// against the installed library with nothing but its pkg-config file, and run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/CChildProcess.h"
#include "support/PrivateConfig.h"

namespace {

using namespace std::chrono_literals;
using TalixTest::RunProgram;
using TalixTest::tRunResult;

const std::string kCMake = TALIX_CMAKE_COMMAND;
const std::string kBuildDir = TALIX_BUILD_DIR;
const std::string kCompiler = TALIX_CXX_COMPILER;
const std::string kPkgConfig = TALIX_PKG_CONFIG;

// A client application of the library, as the README shows it. It also takes
// the group reference maker (typed layer) and the group adapter (core) of
// Miop, the readiness probe's stubs through <Miop/Miop.h>, and the host
// identity through "net/KoPortingHost.h", so that every one of them must
// compile and link from the installed tree.
const char* const kClientSource = R"(#include <Miop/Miop.h>
#include <Talix.hh>
#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "trading/KoCORBAUtils.h"
#include <iostream>
int main() {
  CKoRegistry registry;
  if (registry.AddStringEntry("Client/Check", "stored") != 0) return 3;
  KoSync::KoORBSync_var probe;
  auto resolve = &Miop::ResolveGroup<Talix::Discovery>;
  auto stats = &Miop::CGroupAdapter::stats;
  if (resolve == nullptr || stats == nullptr || !CORBA::is_nil(probe)) return 4;
  if (KoPorting::GetLocalHostUniqueID() != KoNetUtils::GetFirstMACAddressNarrow()) return 5;
  Talix::Discovery_var group;
  std::cout << KoNetUtils::GetMulticastAddrDiscovery() << ' '
            << registry.FindStringEntry({"Client"}, "Check") << ' '
            << (CORBA::is_nil(group) ? "nil" : "set") << ' '
            << KoCORBAUtils::QuoteConstraintString("studio") << std::endl;
  return 0;
}
)";

// Removes the scratch folder (an installed tree is large) on every way out.
struct tScratchRemover {
  std::string path;
  ~tScratchRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST(InstallTest, InstallsServiceToolsLibraryAndUnitAndAClientBuildsWithPkgConfig) {
  const std::string scratch = TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
  const tScratchRemover remover{scratch};
  const std::string prefix = scratch + "/prefix";

  const tRunResult install = RunProgram(kCMake, {"--install", kBuildDir, "--prefix", prefix}, 120s);
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  for (const char* file :
       {"bin/TalixDiscovery", "bin/talix-discoveryctl", "bin/talix-offers",
        "include/KoUtilObjs/platform/CKoRegistry.h", "include/KoUtilObjs/net/KoNetUtils.h",
        "include/KoUtilObjs/trading/TradingServiceUtils.h", "include/KoUtilObjs/Miop/Miop.h",
        "include/KoUtilObjs/Talix.hh", "share/idl/talix/Talix.idl",
        "lib/systemd/user/talix-discovery.service", "lib/systemd/user/talix-relay.service",
        "bin/talix-relay", "lib/systemd/user-preset/90-talix-discovery.preset", "bin/talix-web",
        "lib/systemd/user/talix-web.service", "share/man/man1/talix-publish.1.gz",
        "share/man/man5/talix-preferences.5.gz", "share/bash-completion/completions/talix-offers"})
    EXPECT_TRUE(exists(prefix + "/" + file)) << file;
  // The unit names the service under the prefix of this install, not the
  // one the build was configured with.
  EXPECT_NE(readFile(prefix + "/lib/systemd/user/talix-discovery.service")
                .find("ExecStart=" + prefix + "/bin/TalixDiscovery\n"),
            std::string::npos);
  EXPECT_NE(readFile(prefix + "/lib/systemd/user/talix-relay.service")
                .find("ExecStart=" + prefix + "/bin/talix-relay\n"),
            std::string::npos);

  // Find the pkg-config file wherever the library folder is.
  std::string pcDir;
  for (const char* dir : {"lib/pkgconfig", "lib64/pkgconfig", "lib/x86_64-linux-gnu/pkgconfig"})
    if (exists(prefix + "/" + dir + "/KoUtilObjs.pc")) pcDir = prefix + "/" + dir;
  ASSERT_FALSE(pcDir.empty()) << "no KoUtilObjs.pc";
  ::setenv("PKG_CONFIG_PATH", pcDir.c_str(), 1);
  const tRunResult flags = RunProgram(kPkgConfig, {"--cflags", "--libs", "KoUtilObjs"});
  ASSERT_EQ(flags.status, 0) << flags.err;
  EXPECT_NE(flags.out.find(prefix), std::string::npos) << "relocated: " << flags.out;

  const std::string source = scratch + "/client.cpp";
  const std::string program = scratch + "/client";
  std::ofstream(source) << kClientSource;
  std::vector<std::string> compile = {"-std=c++17", source, "-o", program};
  for (const std::string& flag : words(flags.out)) compile.push_back(flag);
    // Under a sanitizer build the installed libraries are instrumented too.
#if defined(__SANITIZE_ADDRESS__)
  compile.push_back("-fsanitize=address,undefined");
#elif defined(__SANITIZE_THREAD__)
  compile.push_back("-fsanitize=thread");
#endif
  const tRunResult built = RunProgram(kCompiler, compile, 180s);
  ASSERT_EQ(built.status, 0) << built.err;

  const tRunResult ran = RunProgram(program, {});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.rfind("224.1.239.2 stored nil ", 0), 0u) << ran.out;
}

}  // namespace
