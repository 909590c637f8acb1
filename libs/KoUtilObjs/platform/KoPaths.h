// Path helpers on UTF-16 paths (zero-terminated tString units).
//
// None of these functions throws or logs; failures are reported by a false
// result (folder creation reports nothing). A path that is not valid UTF-16 as
// a whole (an unpaired surrogate, say) fails and touches nothing.
//
// Folders on this platform (XDG base directory conventions):
//   GetUsersDefaultDirectoryPath  $HOME/
//   GetProcessPath                the folder that holds the running executable
//   GetLocalApplicationDataPath   <first of $XDG_DATA_DIRS, default /usr/local/share>/Ostrel/
//   GetUserConfigFilePath         <$XDG_CONFIG_HOME, default ~/.config>/Preferences/Ostrel/
#pragma once

#include "platform/tString.h"

namespace KoPaths {

enum tAccess { kA_Read = 0, kA_Write = 1, kA_ReadWrite = 2 };

// Makes every missing folder of path. Where a plain file stands in the place of
// a needed folder, the file is removed and a folder made instead: never point
// it at a path whose components name files that must survive. Failures are
// ignored and the remaining components still tried.
void PathCreateIfNonexistant(const unsigned short* path);
// Copies a file or a folder recursively; false when the copy failed (also when
// the destination exists already).
bool PathCopy(const unsigned short* source, const unsigned short* destination);
// Removes a file or a folder recursively; false when nothing was removed.
bool PathRemove(const unsigned short* path);
// True when a file or folder exists at path.
bool PathExists(const unsigned short* path);
// True when the file can be opened in the given mode (never creates or truncates).
bool CanAccessFile(const unsigned short* path, tAccess access);

// Joins two parts with exactly one "/": one trailing "/" or "\" of the first
// and one leading "/" or "\" of the second are dropped. An empty first part
// gives "/" + second.
tString PathConcat(tString first, tString second);
// As above; second is zero-terminated UTF-16 (null counts as empty).
tString PathConcat(tString first, const unsigned short* second);

// The user's home folder followed by "/".
tString GetUsersDefaultDirectoryPath();
// The folder that contains the program, ending with "/".
tString GetProcessPath();
// The system's shared application-data folder, created if missing, ending with "/".
tString GetLocalApplicationDataPath();
// The user's configuration folder of the system, created if missing, ending with "/".
tString GetUserConfigFilePath();

}  // namespace KoPaths
