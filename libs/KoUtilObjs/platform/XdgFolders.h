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

}  // namespace KoXdg
