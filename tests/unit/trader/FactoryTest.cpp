// The factory's option vector.
#include "TraderFixture.h"

namespace TraderTest {
namespace {

// Puts an element in the place argv keeps for the program name, so the options proper begin at
// index 1 and the count includes it. The vector is taken by value, which leaves the caller's list
// unchanged.
std::unique_ptr<Trader::CTrader> Make(std::vector<const char*> options) {
  options.insert(options.begin(), "dummy");
  return Trader::CTraderFactory::create_trader(Orb(), RootPoa(), static_cast<int>(options.size()),
                                               options.data());
}

TEST(FactoryTest, RefusesBadOptionsNamingThem) {
  struct Case {
    std::vector<const char*> options;
    const char* named;
  };
  // Covers a missing value, trailing letters, a negative number, one too large for 32 bits (the
  // limit is 4294967295), unknown words and an unknown option.
  const Case cases[] = {
      {{"-TSmax_search_card"}, "-TSmax_search_card"},
      {{"-TSmax_search_card", "12x"}, "-TSmax_search_card"},
      {{"-TSmax_return_card", "-1"}, "-TSmax_return_card"},
      {{"-TSmax_match_card", "99999999999"}, "-TSmax_match_card"},
      {{"-TSconformance", "linked"}, "-TSconformance"},
      {{"-TSconformance", "fancy"}, "-TSconformance"},
      {{"-TSdef_follow_policy", "sometimes"}, "-TSdef_follow_policy"},
      {{"-TSsupports_modifiable_properties", "maybe"}, "-TSsupports_modifiable_properties"},
      {{"-TSbogus"}, "-TSbogus"},
  };
  for (const auto& c : cases) {
    try {
      Make(c.options);
      // Reached only if the trader was created, since a refusal leaves through the handler.
      ADD_FAILURE() << "accepted " << c.named;
    } catch (const Trader::InvalidOption& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(FactoryTest, DefaultsFollowMaximaAndConformanceShapesTheInterfaces) {
  // The default of 3 comes before the maximum of 2 and still ends up as 2, so the limits are
  // reconciled whatever the order of the options. The return default isn't given and follows its
  // maximum of 7. The -ORB option is passed over without an error.
  auto trader = Make({"-TSmax_return_card", "7", "-TSdef_match_card", "3", "-TSmax_match_card", "2",
                      "-ORBignored"});
  CosTrading::Admin_ptr admin = trader->trading_components().admin_if();
  EXPECT_EQ(admin->def_return_card(), 7u);
  EXPECT_EQ(admin->max_match_card(), 2u);
  EXPECT_EQ(admin->def_match_card(), 2u);

  // This level exposes Lookup alone. The next one adds Register but still no Admin, and its
  // capital letter shows that case doesn't matter.
  auto query = Make({"-TSconformance", "query"});
  EXPECT_FALSE(CORBA::is_nil(query->trading_components().lookup_if()));
  EXPECT_TRUE(CORBA::is_nil(query->trading_components().register_if()));
  EXPECT_TRUE(CORBA::is_nil(query->trading_components().admin_if()));

  auto simple = Make({"-TSconformance", "Simple"});
  EXPECT_FALSE(CORBA::is_nil(simple->trading_components().register_if()));
  EXPECT_TRUE(CORBA::is_nil(simple->trading_components().admin_if()));
}

}  // namespace
}  // namespace TraderTest
