// KoPorting: the portability layer of the shared utility library.
//
// Process, user and system facts, the time text, sleeping, wide-path helpers
// and small diagnostics. The named barrier is in platform/CBarrier.h; the host
// identity (a net matter) in net/KoPortingHost.h.
// Nothing here throws; information functions fall back to fixed texts
// ("Process Unknown", "User Unknown") or empty results.
#pragma once

#include <cstdint>
#include <string>

#include "platform/tString.h"

namespace KoPorting {

// ---------------------------------------------------------------------------
// Operating-system names.
extern const tString kOSString_Unknown;            // "Unknown"
extern const tString kOSString_MacOSX;             // "Mac OS X"
extern const tString kOSString_Windows95;          // "Windows 95"
extern const tString kOSString_Windows98;          // "Windows 98"
extern const tString kOSString_WindowsME;          // "Windows ME"
extern const tString kOSString_WindowsNT4;         // "Windows NT 4.0"
extern const tString kOSString_WindowsUnknown4;    // "Windows Unknown 4.x"
extern const tString kOSString_WindowsNT3;         // "Windows NT 3.51"
extern const tString kOSString_Windows2000;        // "Windows 2000"
extern const tString kOSString_WindowsXP;          // "Windows XP"
extern const tString kOSString_WindowsServer2003;  // "Windows Server 2003 family"
extern const tString kOSString_WindowsUnknown5;    // "Windows Unknown 5.x"
extern const tString kOSString_WindowsUnknown;     // "Windows Unknown"
extern const tString kOSString_Linux;              // "Linux", what this platform reports

// An empty base that makes a derived class non-copyable by intent only: its
// special members do nothing.
class Uncopyable {
 public:
  Uncopyable() {}
  ~Uncopyable() {}
  Uncopyable(const Uncopyable&) {}
  Uncopyable& operator=(const Uncopyable&) { return *this; }
};

// ---------------------------------------------------------------------------
// Process, system and user information.

long GetProcessID();
// The process identifier in decimal.
std::string GetProcessIDStringNarrow();
// The process's name (its executable's file name), or "Process Unknown".
void GetProcessName(std::string& name);
// The name of the process with that identifier; empty when it cannot be found.
tString GetProcessNameFromPID(uint64_t pid);
// The folder that holds the running program, with a trailing "/". For a
// program inside a "<name>.app/" folder, the folder that holds that folder.
void GetNarrowProcessPath(std::string& path);
void GetWideProcessPath(std::wstring& path);
// The kernel's identifier of the calling thread (as shown by ps -L).
unsigned long GetCurrentThreadId();
// The running kernel's major and minor version numbers; unchanged outputs on failure.
void GetOSMajorMinorVersion(int& major, int& minor);
// The system's name ("Linux") and its kernel version ("6.1.0").
void GetOSInfo(std::wstring& name, std::wstring& version);
// The user's short account name, or "User Unknown".
void GetCurrentUserName(std::wstring& name);
// True when name is exactly one of the system's shim applications.
bool IsTalixShimApp(const std::wstring& name);
// The local time as the C library's 24-character text, without a newline.
std::string GetCurTimeString();
// Sleeps ms milliseconds (at most 32767 with microsecond precision, longer in
// whole seconds; negative as 0). Returns the underlying sleep call's result.
int Sleep(int ms);
// Creates an exclusive System V semaphore set keyed on the existing file path.
// Returns 0 on success, 0x80000000 on failure (including when it exists already).
int CreateSystemWideName(const char* path);
// True when the range cannot be read (always for length > 256), tested
// without faulting.
bool InvalidReadPtr(const void* address, unsigned long length);
// Writes text to standard output unchanged (as UTF-8); the print result.
int Trace(const wchar_t* text);
// Prints "<2*depth spaces><label>: <amount>, total:<running total>"; depth 0
// restarts the total. Not thread-safe. Returns the print result.
int OutputMemUsage(const char* label, int amount, int depth);
// Does nothing on this platform.
void CopyLogFile();

// ---------------------------------------------------------------------------
// Ini-file entries: do nothing on this platform (value is left as passed).
void GetIniFileEntry(const std::string& fileName, const std::string& section,
                     const std::string& key, std::string& value);
void SetIniFileEntry(const std::string& fileName, const std::string& section,
                     const std::string& key, const std::string& value);

// ---------------------------------------------------------------------------
// Text and wide paths.

// Through tString, so both steps carry the 4095-unit limit. A text that does
// not convert completely (invalid, or over the limit) gives the empty text.
void NarrowTextToWideString(const char* text, std::wstring& out);
void WideTextToNarrowString(const wchar_t* text, std::string& out);

enum tAccess { kA_Read = 0, kA_Write = 1, kA_ReadWrite = 2 };

// The KoPaths functions of the same names on wide paths. A path that is not
// valid text as a whole (a surrogate or a value above U+10FFFF) fails and
// touches nothing.
void PathCreateIfNonexistant(const wchar_t* path);
bool PathCopy(const wchar_t* source, const wchar_t* destination);
bool PathRemove(const wchar_t* path);
bool PathExists(const wchar_t* path);
// kA_Read and kA_Write map to the same KoPaths modes, anything else to read-write.
bool CanAccessFile(const wchar_t* path, tAccess access);
// first (null as empty), "/" unless it is empty or ends with "/", then second
// without one leading "/". An empty first gives second alone.
std::wstring PathConcat(const wchar_t* first, const wchar_t* second);
// Splits at the last "." (any, also one in a folder name): ext becomes what
// follows it, path what precedes it. Without a ".", ext is empty and path stays.
void PathStripExt(std::wstring& path, std::wstring& ext);
// The program's folder without its trailing "/".
std::string GetCurrentDirectoryPath();

}  // namespace KoPorting
