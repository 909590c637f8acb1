#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "PlatformTestSupport.h"
#include "platform/KoFiles.h"

namespace {

namespace fs = std::filesystem;
using platform_test::TempDir;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

fs::path tmpOf(const fs::path& path) {
  return path.string() + ".tmp." + std::to_string(::getpid());
}

// The exact mode whatever the umask, over an older file and over a stale
// temporary file of an earlier write that did not finish.
TEST(FilesTest, ReplacesContentAtExactMode) {
  TempDir dir;
  const fs::path file = dir.path() / "status.json";
  const mode_t oldMask = ::umask(077);
  EXPECT_EQ(KoFiles::WriteFileAtomically(file, "first", 0600), "");
  EXPECT_EQ(readAll(file), "first");
  EXPECT_EQ(modeOf(file), 0600u);
  std::ofstream(tmpOf(file)) << "stale and longer than the new text";
  fs::permissions(tmpOf(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(KoFiles::WriteFileAtomically(file, "second", 0644), "");
  ::umask(oldMask);
  EXPECT_EQ(readAll(file), "second");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_FALSE(fs::exists(tmpOf(file)));
}

TEST(FilesTest, EmptyTextGivesEmptyFile) {
  TempDir dir;
  const fs::path file = dir.path() / "empty";
  std::ofstream(file) << "before";
  EXPECT_EQ(KoFiles::WriteFileAtomically(file, "", 0600), "");
  EXPECT_EQ(fs::file_size(file), 0u);
}

// A link planted at the temporary name must not redirect the write, and a
// failed write leaves the old file and no temporary behind.
TEST(FilesTest, FailuresLeaveTheOldFile) {
  TempDir dir;
  const fs::path file = dir.path() / "metrics.prom";
  const fs::path victim = dir.path() / "victim";
  std::ofstream(file) << "old";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, tmpOf(file));
  const std::string linked = KoFiles::WriteFileAtomically(file, "new", 0600);
  EXPECT_NE(linked.find(tmpOf(file).string()), std::string::npos) << linked;
  EXPECT_EQ(readAll(victim), "keep");
  EXPECT_EQ(readAll(file), "old");
  fs::remove(tmpOf(file));

  const fs::path folder = dir.path() / "a-folder";
  fs::create_directories(folder / "inside");
  EXPECT_NE(KoFiles::WriteFileAtomically(folder, "x", 0600), "");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(tmpOf(folder)));

  const fs::path missing = dir.path() / "no-such-folder" / "file";
  EXPECT_NE(KoFiles::WriteFileAtomically(missing, "x", 0600).find("no-such-folder"),
            std::string::npos);
}

}  // namespace
