// MIOP groups for omniORB: the generic core (<Miop/MiopCore.h>) and the typed
// group references of the system's interfaces (<Miop/MiopTalix.h>). Code that
// needs no IDL interface includes the core alone.
#pragma once

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
// Clients of this header have always had the readiness probe's stubs from it.
#include <KoSync.hh>
