/*
 * Supplies facts about the process, user and kernel on Linux, along with a sleep, small
 * diagnostics and wide-character front ends to the KoPaths functions. The facts come from /proc,
 * uname, the password database and direct system calls; several functions store a fallback first
 * and replace it only once a lookup has succeeded. Wide paths are converted strictly before
 * KoPaths sees them, so one that does not convert never reaches the file system. Plain text takes
 * the lenient, length-limited conversion instead and becomes empty when incomplete. The only state
 * that changes between calls is the running total in OutputMemUsage.
 */
#include "platform/KoPorting.h"

#include <errno.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/KoPaths.h"

namespace KoPorting {

// These are built by a converting constructor while the program starts, so static initialisers in
// other source files must not rely on them being ready.
const tString kOSString_Unknown("Unknown");
const tString kOSString_MacOSX("Mac OS X");
const tString kOSString_Windows95("Windows 95");
const tString kOSString_Windows98("Windows 98");
const tString kOSString_WindowsME("Windows ME");
const tString kOSString_WindowsNT4("Windows NT 4.0");
const tString kOSString_WindowsUnknown4("Windows Unknown 4.x");
const tString kOSString_WindowsNT3("Windows NT 3.51");
const tString kOSString_Windows2000("Windows 2000");
const tString kOSString_WindowsXP("Windows XP");
const tString kOSString_WindowsServer2003("Windows Server 2003 family");
const tString kOSString_WindowsUnknown5("Windows Unknown 5.x");
const tString kOSString_WindowsUnknown("Windows Unknown");
const tString kOSString_Linux("Linux");

namespace {

const char* const kProcessUnknown = "Process Unknown";
const wchar_t* const kUserUnknown = L"User Unknown";
constexpr size_t kMaxProcessNameBytes = 255;
constexpr size_t kMaxUserNameBytes = 255;
// An entry that does not fit makes getpwuid_r fail, which GetCurrentUserName reports as the
// unknown user.
constexpr size_t kPasswdBufferBytes = 16384;
// Longest sleep done with microsecond precision; longer ones sleep whole seconds.
constexpr int kMaxPreciseSleepMs = 32767;
constexpr int kMsPerSecond = 1000;
constexpr long kNsPerMs = 1000000L;
// Also the size of the stack buffer in InvalidReadPtr, so raising it costs stack space.
constexpr unsigned long kMaxSafeReadBytes = 256;
constexpr int kSystemWideNameFailure = static_cast<int>(0x80000000u);
// ctime_r needs at least 26 bytes.
constexpr size_t kCtimeBufferBytes = 64;

std::string baseName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder that holds the program at exePath, with a trailing "/": a
// program inside a "<name>.app/" folder stands for that folder.
std::string programFolder(std::string exePath) {
  static const std::string kBundleSuffix = ".app";
  // "/opt/Foo.app/bin/foo" matches at 8, is cut to "/opt/Foo.app" and finally gives "/opt/". The
  // leftmost match wins, so with nested bundles the outermost one counts.
  for (std::string::size_type at = exePath.find(kBundleSuffix); at != std::string::npos;
       at = exePath.find(kBundleSuffix, at + 1)) {
    const std::string::size_type end = at + kBundleSuffix.size();
    // The suffix must end a path component: "/opt/my.apple/foo" is not a bundle, and the search
    // goes on behind the match.
    if (end == exePath.size() || exePath[end] == '/') {
      exePath.erase(end);
      break;
    }
  }
  const std::string::size_type slash = exePath.rfind('/');
  return slash == std::string::npos ? std::string() : exePath.substr(0, slash + 1);
}

std::string readLink(const char* path) {
  std::vector<char> buffer(4096);
  // readlink writes no terminating zero, so the text is built from the returned length. A failure
  // gives empty text, which programFolder passes on as an empty folder.
  const ssize_t length = ::readlink(path, buffer.data(), buffer.size() - 1);
  return length > 0 ? std::string(buffer.data(), length) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Process, system and user information.

long GetProcessID() {
  return static_cast<long>(::getpid());
}

std::string GetProcessIDStringNarrow() {
  return std::to_string(GetProcessID());
}

void GetProcessName(std::string& name) {
  name = kProcessUnknown;
  const char* own = program_invocation_short_name;
  // A name over the limit is not cut; the unknown text stays.
  if (own != nullptr && *own != '\0' && std::strlen(own) <= kMaxProcessNameBytes) name = own;
}

tString GetProcessNameFromPID(uint64_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // argv[0] as the process gave it, else the kernel's (possibly cut) name.
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::string argv0;
  // Arguments in cmdline are separated by zero bytes, so reading up to the first one yields
  // argv[0]. Kernel threads have an empty cmdline and fall through to comm.
  if (cmdline && std::getline(cmdline, argv0, '\0') && !argv0.empty()) {
    return tString(baseName(argv0));
  }
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return tString(name);
  return tString();
}

void GetNarrowProcessPath(std::string& path) {
  path = programFolder(readLink("/proc/self/exe"));
}

void GetWideProcessPath(std::wstring& path) {
  std::string narrow;
  GetNarrowProcessPath(narrow);
  path = tString(narrow);
}

unsigned long GetCurrentThreadId() {
  // The raw system call does not depend on the C library having a wrapper. In the main thread the
  // value equals the process identifier.
  return static_cast<unsigned long>(::syscall(SYS_gettid));
}

void GetOSMajorMinorVersion(int& major, int& minor) {
  struct utsname names;
  if (::uname(&names) != 0) return;
  int parsedMajor = 0;
  int parsedMinor = 0;
  // "6.1.0-18-amd64" gives 6 and 1. Parsing into locals keeps the caller's values intact when only
  // one number is found.
  if (std::sscanf(names.release, "%d.%d", &parsedMajor, &parsedMinor) == 2) {
    major = parsedMajor;
    minor = parsedMinor;
  }
}

void GetOSInfo(std::wstring& name, std::wstring& version) {
  struct utsname names;
  name = kOSString_Linux;
  // On failure name is already "Linux", while version keeps whatever the caller passed.
  if (::uname(&names) != 0) return;
  name = tString(names.sysname);
  // The numeric part of the release: "6.1.0-18-amd64" gives "6.1.0".
  const std::string release(names.release);
  version = tString(release.substr(0, release.find_first_not_of("0123456789.")));
}

void GetCurrentUserName(std::wstring& name) {
  name = kUserUnknown;
  struct passwd pwd;
  struct passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBufferBytes);
  // A user without an entry gives result 0 with a null found, hence both tests. The strings behind
  // found lie in buffer, which must outlive their use.
  if (getpwuid_r(::geteuid(), &pwd, buffer.data(), buffer.size(), &found) != 0 || !found) return;
  if (std::strlen(found->pw_name) > kMaxUserNameBytes) return;
  tString converted;
  // True means that the conversion was incomplete, so the unknown text stays rather than a damaged
  // name.
  if (KoStringToString(found->pw_name, converted)) return;
  name = converted;
}

bool IsTalixShimApp(const std::wstring& name) {
  static const std::vector<std::wstring> sShimApps = {L"ExVantor",   L"ExVantord",  L"ExQuillon",
                                                      L"ExQuillond", L"TalixRelay", L"TalixRelayd"};
  for (const auto& shim : sShimApps) {
    if (shim == name) return true;
  }
  return false;
}

std::string GetCurTimeString() {
  const time_t now = ::time(nullptr);
  char buffer[kCtimeBufferBytes] = {0};
  if (::ctime_r(&now, buffer) == nullptr) return std::string();
  std::string text(buffer);
  // ctime_r ends its text with a newline.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int Sleep(int ms) {
  if (ms < 0) ms = 0;
  // The fraction is dropped: 40500 sleeps 40 seconds. A signal can end this sleep early, and the
  // result is then the number of seconds left, not an error code.
  if (ms > kMaxPreciseSleepMs) return static_cast<int>(::sleep(ms / kMsPerSecond));
  struct timespec left;
  left.tv_sec = ms / kMsPerSecond;
  // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps tv_nsec below one second, as
  // nanosleep requires.
  left.tv_nsec = (ms % kMsPerSecond) * kNsPerMs;
  // A signal does not cut the sleep short.
  int rc;
  // nanosleep stores the unslept time in left, so each retry waits only for the rest.
  while ((rc = ::nanosleep(&left, &left)) != 0 && errno == EINTR) {
  }
  return rc;
}

int CreateSystemWideName(const char* path) {
  if (path == nullptr) return kSystemWideNameFailure;
  // ftok derives the key from the file's identity, not its name, so the file must exist and a
  // recreated one may give another key.
  const key_t key = ::ftok(path, 0);
  if (key == -1) return kSystemWideNameFailure;
  // 0 is a valid identifier; only -1 means failure.
  const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL);
  // IPC_EXCL makes an existing set count as failure. A System V set outlives the process and stays
  // until it is removed explicitly.
  return id < 0 ? kSystemWideNameFailure : 0;
}

bool InvalidReadPtr(const void* address, unsigned long length) {
  // This test must come first, because the copy below writes length bytes into the fixed buffer.
  if (length > kMaxSafeReadBytes) return true;
  char buffer[kMaxSafeReadBytes];
  struct iovec local = {buffer, length};
  struct iovec remote = {const_cast<void*>(address), length};
  // The kernel does the copying, so an unmapped address comes back as an error instead of a
  // signal. Any other failure of the call also reports the range as unreadable.
  const ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return copied < 0 || static_cast<unsigned long>(copied) != length;
}

int Trace(const wchar_t* text) {
  std::string narrow;
  WideTextToNarrowString(text, narrow);
  // The fixed format keeps percent signs in the text from being interpreted. Text that does not
  // convert prints nothing and returns 0.
  return std::printf("%s", narrow.c_str());
}

int OutputMemUsage(const char* label, int amount, int depth) {
  static int sTotalSoFar = 0;
  // Amount 100 at depth 0 and then 20 at depth 1 prints totals of 100 and 120.
  if (depth == 0) {
    sTotalSoFar = amount;
  } else {
    sTotalSoFar += amount;
  }
  return std::printf("%*s%s: %d, total:%d\n", 2 * depth, "", label ? label : "", amount,
                     sTotalSoFar);
}

void CopyLogFile() {}

// ---------------------------------------------------------------------------
// Text and wide paths.

// A text that did not convert completely (not valid text, or over the
// limit) gives the empty text: a cut-off prefix would name something else,
// such as the folder of a file.
void NarrowTextToWideString(const char* text, std::wstring& out) {
  tString units;
  std::wstring wide;
  // Both conversions return true when incomplete, and wide is used only if neither did.
  const bool cut = KoStringToString(text, units);
  out = !cut && !KoStringToString(units.c_str(), wide) ? wide : std::wstring();
}

// The second step counts bytes: 2000 characters of three bytes each pass the first step but need
// 6000 bytes, so the result is empty.
void WideTextToNarrowString(const wchar_t* text, std::string& out) {
  tString units;
  std::string narrow;
  const bool cut = KoStringToString(text, units);
  out = !cut && !KoStringToString(units.c_str(), narrow) ? narrow : std::string();
}

void PathCreateIfNonexistant(const wchar_t* path) {
  tString units;
  // A null path fails the conversion too, so nothing is created.
  if (KoConvertWhole(path, units)) KoPaths::PathCreateIfNonexistant(units.c_str());
}

bool PathCopy(const wchar_t* source, const wchar_t* destination) {
  tString from;
  tString to;
  // Both paths are converted before the copy starts, so a bad destination leaves the disk
  // untouched.
  return KoConvertWhole(source, from) && KoConvertWhole(destination, to) &&
         KoPaths::PathCopy(from.c_str(), to.c_str());
}

bool PathRemove(const wchar_t* path) {
  tString units;
  return KoConvertWhole(path, units) && KoPaths::PathRemove(units.c_str());
}

bool PathExists(const wchar_t* path) {
  tString units;
  return KoConvertWhole(path, units) && KoPaths::PathExists(units.c_str());
}

bool CanAccessFile(const wchar_t* path, tAccess access) {
  // An unknown value keeps the most demanding mode.
  KoPaths::tAccess mode = KoPaths::kA_ReadWrite;
  if (access == kA_Read) mode = KoPaths::kA_Read;
  if (access == kA_Write) mode = KoPaths::kA_Write;
  tString units;
  return KoConvertWhole(path, units) && KoPaths::CanAccessFile(units.c_str(), mode);
}

std::wstring PathConcat(const wchar_t* first, const wchar_t* second) {
  std::wstring path = first ? first : L"";
  if (!path.empty() && path.back() != L'/') path += L'/';
  // Only one leading "/" is dropped: "a" and "//b" give "a//b". An empty second part leaves the
  // separator, so "a" gives "a/". Backslashes are ordinary characters here, unlike in
  // KoPaths::PathConcat.
  if (second != nullptr && *second != L'\0') path += (*second == L'/') ? second + 1 : second;
  return path;
}

void PathStripExt(std::wstring& path, std::wstring& ext) {
  const std::wstring::size_type dot = path.rfind(L'.');
  if (dot == std::wstring::npos) {
    ext.clear();
    return;
  }
  // The extension must be copied before the erase. "file." also gives an empty ext, so an empty
  // ext does not prove that path is unchanged.
  ext = path.substr(dot + 1);
  path.erase(dot);
}

std::string GetCurrentDirectoryPath() {
  std::string path;
  GetNarrowProcessPath(path);
  // A program directly in "/" gives empty text, the same as an unknown folder.
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace KoPorting
