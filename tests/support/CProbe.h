// An object for test offers to name: answers Sync and nothing else.
// Header-only, for test programs that link no test library as well.
#pragma once

#include <KoSync.hh>

namespace TalixTest {

class CProbe : public virtual POA_KoSync::KoORBSync {
 public:
  void Sync() override {}
};

}  // namespace TalixTest
