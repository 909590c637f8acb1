/*
 * Puts a fixed prefix before the given name and leaves the claim itself to CLocalName; a refusal
 * is explained on stderr only when another user is the holder.
 */
#include "SingleInstanceName.h"

#include <unistd.h>

#include <cstdio>

namespace {
const char* const kOrganisationPrefix = "com.ostrel.";
}

CSingleInstanceName::CSingleInstanceName(const std::string& name)
    : mName(kOrganisationPrefix + name) {}

bool CSingleInstanceName::Register() {
  if (mName.Register()) return true;
  if (mName.ForeignHolder() >= 0) {
    std::fprintf(stderr,
                 "TalixDiscovery: the instance name is held by user %ld, not by this user (%ld); "
                 "set XDG_RUNTIME_DIR to this user's runtime folder\n",
                 mName.ForeignHolder(), static_cast<long>(::geteuid()));
  }
  return false;
}
