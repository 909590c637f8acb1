// The user's folders after the XDG base directory conventions, shared by the
// preferences store and the path helpers of this room.
#pragma once

#include <string>

namespace KoXdg {

// The user's home folder: $HOME when it is absolute, otherwise the password
// database's entry for the effective user; empty when neither is known.
std::string HomeFolder();

// $XDG_CONFIG_HOME when it is absolute, otherwise <home>/.config; empty when
// no home folder is known.
std::string ConfigHome();

// Where systemd-logind makes the users' runtime folders.
extern const char* const kRunUserBase;

// The user's private runtime folder, where the per-user local names live
// (CLocalName): a folder owned by the effective user that group and others
// cannot enter. $XDG_RUNTIME_DIR when it names such a folder; otherwise
// /run/user/<effective uid> when that is one, the folder systemd-logind
// makes for every user with a session and the one the user's systemd manager
// gives its services. So a program started without the variable (after su,
// from cron, by a plain ssh command) or with another user's value (su without
// a login) finds the same names as the service systemd started. Empty when
// neither is such a folder.
std::string PrivateRuntimeFolder();

}  // namespace KoXdg
