// The style sheet and the script of the page, compiled into the program so
// that it serves nothing from the file system and fetches nothing.
#pragma once

namespace TalixWeb {

extern const char* const kPageStyle;
// Opens /events and replaces the page's fragments with those the server sends.
extern const char* const kPageScript;

}  // namespace TalixWeb
