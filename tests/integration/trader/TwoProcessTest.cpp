// A client process talking IIOP to talix-trader running in a second process.
#include <Trader/Trader.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/CChildProcess.h"
#include "support/WaitUntil.h"

namespace {

using Repos = CosTradingRepos::ServiceTypeRepository;
// Starts talix-trader as a child process, reaches it through the reference it writes to a file,
// and runs one long scenario against it. CTraderProcess owns the child and its temporary
// directory, while Orb supplies the client side of the connection. The test gets the other
// interfaces from Lookup, adds a service type, exports 40 offers, queries and withdraws them, then
// stops the trader. The steps build on each other: later counts depend on the offers that earlier
// steps left.
constexpr std::chrono::milliseconds kStartTimeout(10000);
constexpr std::chrono::milliseconds kStopTimeout(10000);

// The ORB is created on the first call and kept in a static _var, so the returned pointer is
// borrowed and callers must not release it.
CORBA::ORB_ptr Orb() {
  static CORBA::ORB_var orb = [] {
    int argc = 1;
    char arg0[] = "trader_integration_tests";
    char* argv[] = {arg0, nullptr};
    return CORBA::ORB_init(argc, argv, "omniORB4");
  }();
  return orb.in();
}

// One talix-trader child process; killed by the destructor unless stopped.
class CTraderProcess {
 public:
  CTraderProcess() {
    char dir[] = "/tmp/trader-itest-XXXXXX";
    mDir = mkdtemp(dir);
    mIorFile = mDir + "/lookup.ior";
    // Port 0 lets the system pick a free port, so the address can be learned only from the IOR
    // file. The card limits of 128 and 256 lie above the 40 offers exported below, so they cut no
    // result short.
    const std::vector<std::string> args{"--endpoint",
                                        "giop:tcp:127.0.0.1:0",
                                        "--ior-file",
                                        mIorFile,
                                        "-TSthreadsafe",
                                        "-TSconformance",
                                        "standalone",
                                        "-TSmax_return_card",
                                        "128",
                                        "-TSmax_search_card",
                                        "256",
                                        "-TSmax_match_card",
                                        "128"};
    TalixTest::tChildOptions options;
    options.in = options.out = options.err = TalixTest::tStreamMode::kInherit;
    options.defaultSignals = false;
    // A failed launch leaves mProcess null instead of throwing, so that the test can report it
    // through Started.
    try {
      mProcess = std::make_unique<TalixTest::CChildProcess>(TALIX_TRADER_PATH, args, options);
    } catch (const std::runtime_error&) {
    }
  }
  ~CTraderProcess() {
    // The child goes before the directory it writes to. The file must go before rmdir, which
    // removes only an empty directory; if the trader has already deleted it, the failed remove is
    // ignored.
    mProcess.reset();
    std::remove(mIorFile.c_str());
    rmdir(mDir.c_str());
  }

  // The Lookup IOR, once the trader has written it ("" after the start timeout).
  std::string Ior() {
    std::string ior;
    TalixTest::WaitUntil(
        [&] {
          // The file is reopened on each poll because it may not exist at first. A missing or
          // empty file makes the extraction fail, which counts as not ready yet.
          std::ifstream in(mIorFile);
          return in >> ior && ior.rfind("IOR:", 0) == 0;
        },
        kStartTimeout);
    // The result of the wait is not used, so the prefix is checked again: after a timeout ior may
    // be empty or hold other text.
    return ior.rfind("IOR:", 0) == 0 ? ior : "";
  }

  // Sends SIGTERM; returns the exit status, or -1 if it did not stop in time.
  int Stop() { return mProcess->Finish(SIGTERM, kStopTimeout); }

  // Stop needs this to be true, as it uses mProcess directly.
  bool Started() const { return mProcess != nullptr; }
  const std::string& IorFile() const { return mIorFile; }

 private:
  std::string mDir;
  std::string mIorFile;
  std::unique_ptr<TalixTest::CChildProcess> mProcess;
};

CosTrading::Property Prop(const char* name, const char* value) {
  CosTrading::Property p;
  p.name = name;
  // Inserting a const char* copies the string into the Any, so the caller's buffer need not
  // outlive the property.
  p.value <<= value;
  return p;
}

TEST(TwoProcessTest, ServesTheWholeInterfaceOverIiopAndStopsCleanly) {
  CTraderProcess process;
  ASSERT_TRUE(process.Started());
  const std::string ior = process.Ior();
  ASSERT_FALSE(ior.empty());

  CORBA::Object_var obj = Orb()->string_to_object(ior.c_str());
  CosTrading::Lookup_var lookup = CosTrading::Lookup::_narrow(obj.in());
  ASSERT_FALSE(CORBA::is_nil(lookup.in()));
  // The other references all come from Lookup. type_repos is declared as a plain Object, hence the
  // extra narrow.
  CosTrading::Register_var reg = lookup->register_if();
  CosTrading::Admin_var admin = lookup->admin_if();
  CORBA::Object_var reposObj = lookup->type_repos();
  CosTradingRepos::ServiceTypeRepository_var repos = Repos::_narrow(reposObj.in());
  ASSERT_FALSE(CORBA::is_nil(reg.in()));
  ASSERT_FALSE(CORBA::is_nil(admin.in()));
  ASSERT_FALSE(CORBA::is_nil(repos.in()));
  // Matches -TSmax_return_card, which shows that the command line option took effect.
  EXPECT_EQ(admin->max_return_card(), 128u);

  Repos::PropStructSeq props;
  props.length(2);
  props[0].name = "Host_ID";
  // The member takes ownership of the TypeCode assigned to it, so the shared constant has to be
  // duplicated.
  props[0].value_type = CORBA::TypeCode::_duplicate(CORBA::_tc_string);
  props[0].mode = Repos::PROP_MANDATORY;
  props[1].name = "Offer_ID";
  props[1].value_type = CORBA::TypeCode::_duplicate(CORBA::_tc_string);
  // Offer_ID cannot be mandatory: its value is the id that export returns, so it is added
  // afterwards by modify.
  props[1].mode = Repos::PROP_NORMAL;
  repos->add_type("Remote_Type", "IDL:Test/Remote:1.0", props, Repos::ServiceTypeNameSeq());

  // Exports: the offered object is the trader's own Admin, never contacted by export.
  for (int i = 0; i < 40; ++i) {
    CosTrading::PropertySeq p;
    p.length(1);
    // i = 0, 4, ..., 36 give 10 offers with "aa"; the other 30 get "bb".
    p[0] = Prop("Host_ID", i % 4 == 0 ? "aa" : "bb");
    CORBA::String_var id = reg->_cxx_export(admin.in(), "Remote_Type", p);
    CosTrading::PropertySeq mod;
    mod.length(1);
    mod[0] = Prop("Offer_ID", id.in());
    reg->modify(id.in(), CosTrading::PropertyNameSeq(), mod);
  }

  CosTrading::Lookup::SpecifiedProps all;
  all._d(CosTrading::Lookup::all);
  CosTrading::OfferSeq_var offers;
  CosTrading::OfferIterator_var itr;
  CosTrading::PolicyNameSeq_var limits;
  // Ten offers match and how_many is 4, so 4 come back directly and the iterator holds the other
  // 6.
  lookup->query("Remote_Type", "Host_ID == 'aa'", "", CosTrading::PolicySeq(), all, 4, offers.out(),
                itr.out(), limits.out());
  EXPECT_EQ(offers->length(), 4u);
  ASSERT_FALSE(CORBA::is_nil(itr.in()));
  EXPECT_EQ(itr->max_left(), 6u);
  CosTrading::OfferSeq_var rest;
  // Asking for more than the 6 left drains the iterator; false means that nothing remains.
  EXPECT_FALSE(itr->next_n(100, rest.out()));
  EXPECT_EQ(rest->length(), 6u);
  itr->destroy();
  EXPECT_TRUE(offers[0].reference->_is_equivalent(admin.in()));

  // User exceptions cross the wire intact.
  EXPECT_THROW(lookup->query("Remote_Type", "Host_ID == 1", "", CosTrading::PolicySeq(), all, 4,
                             offers.out(), itr.out(), limits.out()),
               CosTrading::IllegalConstraint);
  // The expected exception is UnknownOfferId, not IllegalOfferId, so the id has to be well formed
  // but unassigned.
  EXPECT_THROW(reg->withdraw("0000000000009999Remote_Type"), CosTrading::UnknownOfferId);
  EXPECT_THROW(reg->withdraw_using_constraint("Remote_Type", "Host_ID == 'zz'"),
               CosTrading::Register::NoMatchingOffers);

  // Removes the 30 "bb" offers. The 10 left fit within the 100 asked for, so ids alone holds them
  // all.
  reg->withdraw_using_constraint("Remote_Type", "Host_ID == 'bb'");
  CosTrading::OfferIdSeq_var ids;
  CosTrading::OfferIdIterator_var idItr;
  admin->list_offers(100, ids.out(), idItr.out());
  EXPECT_EQ(ids->length(), 10u);

  EXPECT_EQ(process.Stop(), 0);
  // Checked while process is still in scope, since its destructor would delete the file itself and
  // hide a trader that left it behind.
  std::ifstream gone(process.IorFile());
  EXPECT_FALSE(gone.good());
}

}  // namespace
