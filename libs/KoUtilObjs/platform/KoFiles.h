// Whole-file writes that readers never see half done.
#pragma once

#include <sys/types.h>

#include <string>

namespace KoFiles {

// Replaces the file at path with text, so that a reader opening path sees
// either the old content or the new one, never a mix. Writes
// "<path>.tmp.<pid>" in the same folder (created with O_NOFOLLOW, so a link
// planted at that name is never followed, and set to exactly mode whatever the
// umask), then renames it over path. The folder must exist. No fsync: the
// files written this way are status that the next write replaces.
// Returns "" on success, otherwise a one-line error text naming the path and
// the cause; on failure the temporary file is removed and path is untouched.
// Never throws; safe to call from any thread (one writer per path).
std::string WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode);

}  // namespace KoFiles
