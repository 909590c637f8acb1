/*
 * Checks the two sets of path helpers: KoPaths, which works on UTF-16 tString text, and KoPorting,
 * which works on wide strings. The joining and extension tests are plain tables of text. The
 * others call the helpers on real files in a TempDir of their own and confirm most results through
 * std::filesystem, so that a helper is not judged only by its own answer. Within such a test the
 * steps build on each other: what one call creates is the input of later ones.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "PlatformTestSupport.h"
#include "platform/KoPaths.h"
#include "platform/KoPorting.h"

namespace {

namespace fs = std::filesystem;
using platform_test::TempDir;

// Uses tString's implicit conversion to UTF-8, so results compare with plain literals.
std::string narrow(const tString& text) {
  return text;
}

// KoPaths takes at most one separator, '/' or '\', off each side of the joint and always puts a
// '/' there. So "/a//" and "//b" become "/a/" and "/b", joined as "/a///b", and an empty first
// part still yields "/x".
TEST(PathsTest, ConcatJoinsWithOneSeparator) {
  struct Case {
    const char* first;
    const char* second;
    const char* expected;
  };
  const Case koPaths[] = {
      {"/a/", "/b", "/a/b"}, {"C:\\dir\\", "x", "C:\\dir/x"}, {"", "x", "/x"},
      {"/a", "b", "/a/b"},   {"/a//", "//b", "/a///b"},       {"/a", "", "/a/"},
  };
  for (const auto& c : koPaths) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    EXPECT_EQ(c.expected, narrow(KoPaths::PathConcat(tString(c.first), tString(c.second))));
    EXPECT_EQ(c.expected, narrow(KoPaths::PathConcat(tString(c.first), tString(c.second).c_str())));
  }
  // KoPorting differs on an empty or null first part: no separator is added and the second part
  // loses its leading one, so null with "/b" gives "b". A null second part counts as empty and
  // leaves "/a/".
  const struct {
    const wchar_t* first;
    const wchar_t* second;
    const wchar_t* expected;
  } koPorting[] = {
      {L"/a", L"/b", L"/a/b"}, {L"", L"b", L"b"},        {L"/a/", L"b", L"/a/b"},
      {nullptr, L"/b", L"b"},  {L"/a", nullptr, L"/a/"}, {L"/a", L"", L"/a/"},
  };
  for (const auto& c : koPorting) {
    EXPECT_EQ(c.expected, KoPorting::PathConcat(c.first, c.second));
  }
}

// PathStripExt rewrites path in place and hands back the part after the dot without the dot. The
// search does not stop at a slash: "/x.d/file" has its last dot in the folder name, so it splits
// into "/x" and "d/file".
TEST(PathsTest, StripExtSplitsAtTheLastDot) {
  const struct {
    const wchar_t* path;
    const wchar_t* stem;
    const wchar_t* ext;
  } cases[] = {
      {L"archive.tar.gz", L"archive.tar", L"gz"},
      {L"/x.d/file", L"/x", L"d/file"},
      {L"README", L"README", L""},
      {L"trailing.", L"trailing", L""},
  };
  for (const auto& c : cases) {
    std::wstring path = c.path;
    // Filled beforehand so that "README", which has no dot, shows that ext is cleared and not left
    // alone.
    std::wstring ext = L"stale";
    KoPorting::PathStripExt(path, ext);
    EXPECT_EQ(c.stem, path);
    EXPECT_EQ(c.ext, ext);
  }
}

TEST(PathsTest, FileOperations) {
  TempDir dir;
  const fs::path root = dir.path();
  // A file where a folder is needed is replaced; the rest is created.
  std::ofstream(root / "mid") << "in the way";
  const tString deep((root / "mid" / "x" / "y").string());
  KoPaths::PathCreateIfNonexistant(deep.c_str());
  EXPECT_TRUE(fs::is_directory(root / "mid" / "x" / "y"));
  KoPaths::PathCreateIfNonexistant(deep.c_str());  // twice is harmless
  EXPECT_TRUE(KoPaths::PathExists(deep.c_str()));

  // The temporary stream closes at the end of this statement, so the four bytes are on disk before
  // the copy and the size check below.
  std::ofstream(root / "mid" / "x" / "y" / "f.txt") << "data";
  const tString src((root / "mid").string());
  const tString dst((root / "copy").string());
  // The destination becomes the copy of "mid" itself: the file turns up under copy/x/y, not under
  // copy/mid/x/y.
  EXPECT_TRUE(KoPaths::PathCopy(src.c_str(), dst.c_str()));
  EXPECT_TRUE(fs::exists(root / "copy" / "x" / "y" / "f.txt"));
  EXPECT_FALSE(KoPaths::PathCopy(src.c_str(), dst.c_str()));  // destination exists
  // Removal takes the whole tree, not just an empty folder; a second call finds nothing and
  // reports false.
  EXPECT_TRUE(KoPaths::PathRemove(dst.c_str()));
  EXPECT_FALSE(KoPaths::PathExists(dst.c_str()));
  EXPECT_FALSE(KoPaths::PathRemove(dst.c_str()));

  // The wide forms reach the same functions.
  const std::wstring file = (root / "mid" / "x" / "y" / "f.txt").wstring();
  EXPECT_TRUE(KoPorting::PathExists(file.c_str()));
  EXPECT_TRUE(KoPorting::CanAccessFile(file.c_str(), KoPorting::kA_Read));
  EXPECT_TRUE(KoPorting::CanAccessFile(file.c_str(), static_cast<KoPorting::tAccess>(7)));
  EXPECT_FALSE(KoPorting::CanAccessFile((root / "none").wstring().c_str(), KoPorting::kA_Read));
  // Opening for writing neither creates nor truncates.
  EXPECT_TRUE(KoPaths::CanAccessFile(tString(file).c_str(), KoPaths::kA_Write));
  // Still the length of "data"; an open that truncates would leave 0.
  EXPECT_EQ(4u, fs::file_size(file));
  EXPECT_FALSE(KoPaths::CanAccessFile(tString((root / "new").string()).c_str(), KoPaths::kA_Write));
  EXPECT_FALSE(fs::exists(root / "new"));
  // A FIFO does not block the test.
  ASSERT_EQ(0, ::mkfifo((root / "fifo").c_str(), 0600));
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so the call
  // returning at all is half of the check.
  EXPECT_TRUE(KoPaths::CanAccessFile(tString((root / "fifo").string()).c_str(), KoPaths::kA_Read));
}

// A path that is not valid text must never be cut to the part that converts:
// that part names the folder that holds the file. Every helper fails and
// touches nothing.
TEST(PathsTest, PathsThatAreNotValidTextFailAndTouchNothing) {
  TempDir dir;
  const fs::path music = dir.path() / "Music";
  fs::create_directories(music);
  std::ofstream(music / "keep") << "kept";
  const std::string folder = music.string() + "/";
  const tString folderUnits(folder);
  // Appends raw units without any conversion. The part before the bad unit is then a real path,
  // Music/ itself, so a helper that cut the text there would act on that folder.
  const auto withTail = [&](std::initializer_list<unsigned short> tail) {
    tString path = folderUnits;
    path.append(tail);
    return path;
  };
  // UTF-16 paths: a lone high surrogate at the end, a lone low one inside.
  const tString badUnits[] = {withTail({'x', 0xD800}), withTail({0xDC00, 't'})};
  // A Latin-1 name made wide, and wide paths with a surrogate or a value
  // above U+10FFFF.
  std::wstring latin1;
  // In UTF-8 the byte C9 must be followed by a continuation byte, and 't' is none, so the
  // conversion breaks off right after the folder. Keeping that prefix would name Music.
  KoPorting::NarrowTextToWideString((folder + "\xC9t\xE9").c_str(), latin1);
  EXPECT_EQ(latin1, L"") << "a cut-off conversion gives nothing";
  const std::wstring wideFolder = music.wstring() + L"/";
  const std::wstring badWide[] = {latin1, wideFolder + wchar_t(0xD800),
                                  wideFolder + wchar_t(0x110000)};
  const fs::path copy = dir.path() / "copy";
  const tString copyTo(copy.string());

  for (const tString& bad : badUnits) {
    EXPECT_FALSE(KoPaths::PathRemove(bad.c_str()));
    EXPECT_FALSE(KoPaths::PathExists(bad.c_str()));
    EXPECT_FALSE(KoPaths::CanAccessFile(bad.c_str(), KoPaths::kA_Read));
    // The destination is valid, so only the bad source can make this fail; that no copy appeared
    // is checked after the loops.
    EXPECT_FALSE(KoPaths::PathCopy(bad.c_str(), copyTo.c_str()));
    // Here the convertible part is Music/new/, so a cut path would leave a folder "new" behind.
    KoPaths::PathCreateIfNonexistant(withTail({'n', 'e', 'w', '/', 0xD800}).c_str());
  }
  for (const std::wstring& bad : badWide) {
    EXPECT_FALSE(KoPorting::PathRemove(bad.c_str()));
    EXPECT_FALSE(KoPorting::PathExists(bad.c_str()));
    EXPECT_FALSE(KoPorting::CanAccessFile(bad.c_str(), KoPorting::kA_Read));
    EXPECT_FALSE(KoPorting::PathCopy(bad.c_str(), copy.wstring().c_str()));
    KoPorting::PathCreateIfNonexistant((bad + L"/sub").c_str());
  }
  EXPECT_TRUE(fs::exists(music / "keep"));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(music / "new"));
  // Counts the entries, so a stray file under a garbled name is caught too; only "keep" may be
  // there.
  EXPECT_EQ(std::distance(fs::directory_iterator(music), fs::directory_iterator()), 1);
}

TEST(PathsTest, SystemFoldersFollowTheXdgConventions) {
  TempDir dir;
  const fs::path root = dir.path();
  ::setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", ((root / "data").string() + ":/usr/share").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);

  EXPECT_EQ((root / "cfg" / "Preferences" / "Ostrel").string() + "/",
            narrow(KoPaths::GetUserConfigFilePath()));
  // Nothing made root/cfg beforehand, so the getter itself must have created the whole chain of
  // folders.
  EXPECT_TRUE(fs::is_directory(root / "cfg" / "Preferences" / "Ostrel"));
  // The first entry of the colon-separated XDG_DATA_DIRS is the one used; /usr/share is passed
  // over.
  EXPECT_EQ((root / "data" / "Ostrel").string() + "/",
            narrow(KoPaths::GetLocalApplicationDataPath()));
  EXPECT_TRUE(fs::is_directory(root / "data" / "Ostrel"));
  EXPECT_EQ((root / "home").string() + "/", narrow(KoPaths::GetUsersDefaultDirectoryPath()));

  // The program's folder: where this test binary lives.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(exe.parent_path().string() + "/", narrow(KoPaths::GetProcessPath()));
  // Despite its name this gives the folder of the running binary, not the working directory, and
  // without the closing slash that GetProcessPath adds.
  EXPECT_EQ(exe.parent_path().string(), KoPorting::GetCurrentDirectoryPath());
  std::wstring wide;
  KoPorting::GetWideProcessPath(wide);
  EXPECT_EQ(exe.parent_path().wstring() + L"/", wide);
}

}  // namespace
