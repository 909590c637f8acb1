// The repository ids and the wire layout of the remote contract.
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>
#include <CommonDefs.hh>
#include <KoSync.hh>
#include <Talix.hh>

#include <cstring>

#include "support/LogEvents.h"

namespace {

TEST(IdlContract, RepositoryIdsCarryTheOrganisationPrefix) {
  struct Case {
    const char* actual;
    const char* expected;
  } cases[] = {
      {Talix::Discovery::_PD_repoId, "IDL:ostrel.com/Talix/Discovery:1.0"},
      {Talix::Logger::_PD_repoId, "IDL:ostrel.com/Talix/Logger:1.0"},
      {KoSync::KoORBSync::_PD_repoId, "IDL:ostrel.com/KoSync/KoORBSync:1.0"},
      {Talix::_tc_tLogEvent->id(), "IDL:ostrel.com/Talix/tLogEvent:1.0"},
      {Talix::_tc_tGenericSendData->id(), "IDL:ostrel.com/Talix/tGenericSendData:1.0"},
      {Talix::_tc_tSeqOfStringsW->id(), "IDL:ostrel.com/Talix/tSeqOfStringsW:1.0"},
      {TalixCRB::_tc_tNodeAppInfo->id(), "IDL:ostrel.com/TalixCRB/tNodeAppInfo:1.0"},
      {TalixCRB::_tc_tFilterMode->id(), "IDL:ostrel.com/TalixCRB/tFilterMode:1.0"},
  };
  // EXPECT_STREQ compares the characters; EXPECT_EQ on these pointers would compare addresses.
  for (const auto& c : cases) EXPECT_STREQ(c.actual, c.expected);
}

TEST(IdlContract, EnumeratorsKeepTheirOrdinals) {
  // CDR carries an enumerator as its ordinal, so inserting or reordering enumerators changes what
  // a peer built from the earlier IDL decodes. A value of 3 here means that three enumerators come
  // before kAS_NumStates.
  EXPECT_EQ(TalixCRB::kAS_NumStates, 3);
  EXPECT_EQ(TalixCRB::kMM_Layout, 2);
  EXPECT_EQ(TalixCRB::kTDM_PermValue, 2);
  EXPECT_EQ(TalixCRB::kMB_BadButtonID, 2);
  EXPECT_EQ(TalixCRB::kFMCount, 2);
}

TEST(IdlContract, LogEventRoundTripsThroughCdr) {
  // String marshalling needs the code sets that the ORB sets up.
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4");
  // The values are positional, in the order of tLogEventFields: 7 is the thread ID, 42 the line, 4
  // the severity and 0xff8800 the colour.
  const Talix::tLogEvent in = TalixTest::MakeLogEvent(
      {7, 42, 4, 0xff8800, "Thu Dec 14 06:55:00 2023", "studio-1", "Discovery", "TalixDiscovery",
       "Discovery_Main", "main.cpp", "hello"});

  // One stream serves both directions: the insertion fills it and the extraction reads the same
  // bytes from the start.
  cdrMemoryStream stream;
  in >>= stream;
  Talix::tLogEvent out;
  out <<= stream;
  EXPECT_EQ(out.mLine, 42);
  EXPECT_EQ(out.mColor, 0xff8800);
  EXPECT_STREQ(out.mThread, "Discovery_Main");
  EXPECT_STREQ(out.mText, "hello");
  // The checks above are EXPECTs, which do not leave the test on failure, so the ORB is destroyed
  // in either case.
  orb->destroy();
}

}  // namespace
