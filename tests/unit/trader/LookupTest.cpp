// Lookup::query through the Lookup reference: policies, cardinalities, iterators, preferences,
// subtypes, desired properties, the per-host index and parallel use.
#include "TraderFixture.h"

#include "Iterators.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace TraderTest {
namespace {

CosTrading::Policy Policy(const char* name, const CORBA::Any& value) {
  CosTrading::Policy p;
  p.name = name;
  p.value = value;
  return p;
}

CosTrading::PolicySeq Policies(std::initializer_list<CosTrading::Policy> list) {
  return SeqOf<CosTrading::PolicySeq>(list);
}

// The _var members own the offers and the iterator reference and release them with the result. The
// limits are kept as a set because their order doesn't matter to the tests.
struct Result {
  CosTrading::OfferSeq_var offers;
  CosTrading::OfferIterator_var itr;
  std::set<std::string> limits;
};

// Derived inherits Host_ID and Rank from Base and adds Extra, so its offers can also answer a
// query for Base.
class LookupTest : public TraderFixture {
 protected:
  void SetUp() override {
    TraderFixture::SetUp();
    AddType("Base", {Def("Host_ID", CORBA::_tc_string), Def("Rank", CORBA::_tc_long)});
    AddType("Derived", {Def("Extra", CORBA::_tc_string)}, {"Base"});
  }

  // Ranks run from 0 to count - 1 in export order, so a rank tells an offer's position in the
  // type.
  void Fill(const char* type, int count, const char* host = "h") {
    for (int i = 0; i < count; ++i)
      Export(type, Props({Prop("Host_ID", Str(host)), Prop("Rank", Long(i))}));
  }

  // Asks for all properties. The default how_many of 1000 lies far above the return limit of 128,
  // so the result normally arrives whole in the sequence and the iterator stays nil.
  Result Run(const char* type, const char* constr, const CosTrading::PolicySeq& policies,
             CORBA::ULong how_many = 1000, const char* pref = "") {
    Result r;
    CosTrading::Lookup::SpecifiedProps desired;
    desired._d(CosTrading::Lookup::all);
    CosTrading::PolicyNameSeq_var limits;
    mLookup->query(type, constr, pref, policies, desired, how_many, r.offers.out(), r.itr.out(),
                   limits.out());
    for (CORBA::ULong i = 0; i < limits->length(); ++i) r.limits.insert(limits[i].in());
    return r;
  }
};

TEST_F(LookupTest, PolicyErrors) {
  Fill("Base", 1);
  struct Case {
    CosTrading::PolicySeq policies;
    const char* expected;
  };
  const CosTrading::PolicySeq dup =
      Policies({Policy("search_card", ULong(1)), Policy("search_card", ULong(2))});
  // Turns the outcome into a name so that the table can hold it. An exception outside these four
  // escapes and fails the test.
  auto kind = [&](const CosTrading::PolicySeq& p) -> std::string {
    try {
      Run("Base", "", p);
      return "none";
    } catch (const CosTrading::Lookup::PolicyTypeMismatch&) {
      return "PolicyTypeMismatch";
    } catch (const CosTrading::Lookup::IllegalPolicyName&) {
      return "IllegalPolicyName";
    } catch (const CosTrading::DuplicatePolicyName&) {
      return "DuplicatePolicyName";
    } catch (const CosTrading::Lookup::InvalidPolicyValue&) {
      return "InvalidPolicyValue";
    }
  };
  CosTrading::TraderName elsewhere;
  elsewhere.length(1);
  elsewhere[0] = "elsewhere";
  CORBA::Any traderAny;
  traderAny <<= elsewhere;
  CORBA::Any emptyTrader;
  emptyTrader <<= CosTrading::TraderName();
  CORBA::Any follow;
  follow <<= CosTrading::always;
  // A policy value must have the exact type: a signed 5 is refused for search_card although it
  // would fit. A starting trader is accepted only as an empty name, which means this trader.
  // Following links is accepted as a policy even though this trader doesn't go beyond itself.
  const Case cases[] = {
      {Policies({Policy("search_card", Long(5))}), "PolicyTypeMismatch"},
      {Policies({Policy("exact_type_match", ULong(1))}), "PolicyTypeMismatch"},
      {Policies({Policy("link_follow_rule", ULong(1))}), "PolicyTypeMismatch"},
      {Policies({Policy("request_id", Str("x"))}), "PolicyTypeMismatch"},
      {Policies({Policy("starting_trader", Str("x"))}), "PolicyTypeMismatch"},
      {Policies({Policy("no_such_policy", ULong(1))}), "IllegalPolicyName"},
      {Policies({Policy("bad name", ULong(1))}), "IllegalPolicyName"},
      {dup, "DuplicatePolicyName"},
      {Policies({Policy("starting_trader", traderAny)}), "InvalidPolicyValue"},
      {Policies({Policy("starting_trader", emptyTrader)}), "none"},
      {Policies({Policy("link_follow_rule", follow), Policy("hop_count", ULong(3))}), "none"},
      {Policies({Policy("use_modifiable_properties", Bool(true)),
                 Policy("use_dynamic_properties", Bool(false)),
                 Policy("use_proxy_offers", Bool(false))}),
       "none"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(kind(cases[i].policies), cases[i].expected) << "case " << i;

  // The blank makes this an illegal name; the next one is well formed but not known, which is a
  // different exception.
  EXPECT_THROW(Run("No Type", "", {}), CosTrading::IllegalServiceType);
  EXPECT_THROW(Run("Nothing", "", {}), CosTrading::UnknownServiceType);
  EXPECT_THROW(Run("Base", "Rank == 'x'", {}), CosTrading::IllegalConstraint);
  EXPECT_THROW(Run("Base", "", {}, 10, "max Host_ID"), CosTrading::Lookup::IllegalPreference);
}

// Three limits act one after another: search_card on the offers examined, match_card on those that
// satisfy the constraint, return_card on those handed out. A limit is reported when it cut
// something off or when the caller asked for more than the maximum.
TEST_F(LookupTest, CardinalitiesAreCappedAndReportedHonestly) {
  Fill("Base", 300);
  // No policies: the defaults equal the maxima (search 256, match 128, return 128).
  Result r = Run("Base", "", {});
  // Matching stops at 128 before 256 offers have been examined, so the search limit isn't
  // reported.
  EXPECT_EQ(r.offers->length(), 128u);
  EXPECT_EQ(r.limits, (std::set<std::string>{"match_card"}));

  r = Run("Base", "Rank >= 200", {});
  // The ranks examined are 0 to 255, of which 200 to 255 match.
  EXPECT_EQ(r.offers->length(), 56u);  // only 256 offers were examined
  EXPECT_EQ(r.limits, (std::set<std::string>{"search_card"}));

  r = Run("Base", "",
          Policies({Policy("return_card", ULong(1000)), Policy("match_card", ULong(10))}));
  // Asking for a return_card of 1000 is reported as limited although only ten offers were there to
  // return.
  EXPECT_EQ(r.offers->length(), 10u);
  EXPECT_EQ(r.limits, (std::set<std::string>{"return_card", "match_card"}));

  r = Run("Base", "", Policies({Policy("return_card", ULong(5))}));
  EXPECT_EQ(r.offers->length(), 5u);
  // Of 300 offers 128 are matched and five of those returned, so both limits took effect.
  EXPECT_EQ(r.limits, (std::set<std::string>{"return_card", "match_card"}));

  r = Run("Base", "Rank < 3", Policies({Policy("search_card", ULong(10))}));
  // Ranks 0, 1 and 2 are among the ten examined. The limit is reported all the same, because later
  // offers might have matched.
  EXPECT_EQ(r.offers->length(), 3u);
  EXPECT_EQ(r.limits, (std::set<std::string>{"search_card"}));

  r = Run("Base", "Rank < 3", Policies({Policy("search_card", ULong(300))}));
  EXPECT_TRUE(r.limits.count("search_card"));  // clamped to 256
}

TEST_F(LookupTest, HowManyAndIterator) {
  Fill("Base", 10);
  struct Case {
    CORBA::ULong howMany, returnCard, inSeq, inIterator;
  };
  // The return limit caps the total and how_many only splits it: with 2 and 5, two offers come in
  // the sequence, three through the iterator, and the other five of the ten not at all.
  const Case cases[] = {
      {0, 128, 0, 10}, {4, 128, 4, 6}, {10, 128, 10, 0}, {50, 128, 10, 0}, {2, 5, 2, 3}};
  for (const auto& c : cases) {
    Result r = Run("Base", "", Policies({Policy("return_card", ULong(c.returnCard))}), c.howMany);
    EXPECT_EQ(r.offers->length(), c.inSeq) << c.howMany;
    // When nothing is left over the reference is nil, not an iterator without offers, so a client
    // must test it before use.
    if (c.inIterator == 0) {
      EXPECT_TRUE(CORBA::is_nil(r.itr.in())) << c.howMany;
      continue;
    }
    ASSERT_FALSE(CORBA::is_nil(r.itr.in()));
    EXPECT_EQ(r.itr->max_left(), c.inIterator);
    CosTrading::OfferSeq_var more;
    std::vector<CORBA::Long> ranks;
    for (CORBA::ULong i = 0; i < r.offers->length(); ++i) {
      CORBA::Long v;
      // Rank was exported second, and an offer keeps the order of its properties.
      r.offers[i].properties[1].value >>= v;
      ranks.push_back(v);
    }
    bool again = true;
    while (again) {
      // The last batch arrives together with false, so it has to be collected before the loop
      // tests the flag. Six remaining offers come as four with true, then two with false.
      again = r.itr->next_n(4, more.out());
      for (CORBA::ULong i = 0; i < more->length(); ++i) {
        CORBA::Long v;
        more[i].properties[1].value >>= v;
        ranks.push_back(v);
      }
    }
    EXPECT_EQ(r.itr->max_left(), 0u);
    ASSERT_EQ(ranks.size(), c.inSeq + c.inIterator);
    // Consecutive ranks from 0 show that nothing is lost or repeated where the sequence ends and
    // the iterator begins.
    for (size_t i = 0; i < ranks.size(); ++i) EXPECT_EQ(ranks[i], static_cast<CORBA::Long>(i));
    r.itr->destroy();
    // destroy removes the servant object, so a later call on the reference must fail.
    EXPECT_THROW(r.itr->max_left(), CORBA::OBJECT_NOT_EXIST);
  }
  // Each iterator handed out was destroyed above, so none may still be counted.
  EXPECT_EQ(mTrader->core()->iteratorCount(), 0u);
}

TEST_F(LookupTest, AbandonedIteratorsAreReclaimedWithABound) {
  Fill("Base", 2);
  // With how_many at 0 both offers stay in the iterator, which forces one to be created.
  Result first = Run("Base", "", {}, 0);
  std::vector<CosTrading::OfferIterator_var> kept;
  // Ten more than the bound, none of them destroyed, so the trader has to give up the oldest to
  // stay within it.
  for (size_t i = 0; i < Trader::detail::kMaxIterators + 10; ++i)
    kept.push_back(Run("Base", "", {}, 0).itr);
  EXPECT_LE(mTrader->core()->iteratorCount(), Trader::detail::kMaxIterators);
  EXPECT_EQ(kept.back()->max_left(), 2u);                        // the most recent ones stay usable
  EXPECT_THROW(first.itr->max_left(), CORBA::OBJECT_NOT_EXIST);  // the least recently used went
}

TEST_F(LookupTest, SubtypesAndExactTypeMatch) {
  Fill("Base", 2, "base");
  Export("Derived",
         Props({Prop("Host_ID", Str("derived")), Prop("Rank", Long(7)), Prop("Extra", Str("e"))}));
  // The two Base offers plus the Derived one. The _var takes the returned sequence and frees it.
  EXPECT_EQ(CosTrading::OfferSeq_var(Query("Base", "")).in().length(), 3u);
  EXPECT_EQ(CosTrading::OfferSeq_var(Query("Derived", "")).in().length(), 1u);
  Result r = Run("Base", "", Policies({Policy("exact_type_match", Bool(true))}));
  EXPECT_EQ(r.offers->length(), 2u);
  // A property only the subtype declares is usable in a query of the base type.
  r = Run("Base", "Extra == 'e'", {});
  ASSERT_EQ(r.offers->length(), 1u);
  EXPECT_EQ(StrProp(r.offers[0].properties, "Host_ID"), "derived");
}

TEST_F(LookupTest, DesiredProperties) {
  Export("Base",
         Props({Prop("Host_ID", Str("h")), Prop("Rank", Long(1)), Prop("Other", Str("o"))}));
  CosTrading::Lookup::SpecifiedProps desired;
  CosTrading::OfferSeq_var offers;
  CosTrading::OfferIterator_var itr;
  CosTrading::PolicyNameSeq_var limits;
  // Even with no properties wanted, the offer comes back with its reference.
  desired._d(CosTrading::Lookup::none);
  mLookup->query("Base", "", "", CosTrading::PolicySeq(), desired, 10, offers.out(), itr.out(),
                 limits.out());
  ASSERT_EQ(offers->length(), 1u);
  EXPECT_EQ(offers[0].properties.length(), 0u);
  EXPECT_FALSE(CORBA::is_nil(offers[0].reference.in()));

  CosTrading::PropertyNameSeq names;
  names.length(3);
  names[0] = "Other";
  names[1] = "Host_ID";
  names[2] = "Absent";
  desired.prop_names(names);
  mLookup->query("Base", "", "", CosTrading::PolicySeq(), desired, 10, offers.out(), itr.out(),
                 limits.out());
  // Absent is a legal name that this offer doesn't have, so it is left out without an error and
  // two of the three remain.
  ASSERT_EQ(offers[0].properties.length(), 2u);
  EXPECT_STREQ(offers[0].properties[0].name.in(), "Host_ID");  // in the offer's order
  EXPECT_STREQ(offers[0].properties[1].name.in(), "Other");

  names[2] = "Other";
  // The union holds its own copy of the sequence, so a change to names takes effect only once it
  // is set again.
  desired.prop_names(names);
  EXPECT_THROW(mLookup->query("Base", "", "", CosTrading::PolicySeq(), desired, 10, offers.out(),
                              itr.out(), limits.out()),
               CosTrading::DuplicatePropertyName);
  // A blank isn't allowed in a property name, so this is refused as illegal and not passed over
  // like Absent.
  names[2] = "no good";
  desired.prop_names(names);
  EXPECT_THROW(mLookup->query("Base", "", "", CosTrading::PolicySeq(), desired, 10, offers.out(),
                              itr.out(), limits.out()),
               CosTrading::IllegalPropertyName);
}

TEST_F(LookupTest, PreferencesOrderTheResult) {
  // The ranks differ from both sorted orders, so export order can be told apart from a ranking.
  // The offer added next has no Rank and tests where undefined keys go.
  for (int rank : {3, 1, 2})
    Export("Base", Props({Prop("Host_ID", Str("h")), Prop("Rank", Long(rank))}));
  Export("Base", Props({Prop("Host_ID", Str("norank"))}));
  auto order = [&](const char* pref) {
    std::string out;
    CosTrading::OfferSeq_var offers = Query("Base", "", pref);
    for (CORBA::ULong i = 0; i < offers->length(); ++i) {
      CORBA::Long v = 0;
      // The length is tested first because the last offer has no second property to read; it shows
      // as a dash.
      out += offers[i].properties.length() > 1 && (offers[i].properties[1].value >>= v)
                 ? std::to_string(v)
                 : "-";
    }
    return out;
  };
  EXPECT_EQ(order(""), "312-");
  EXPECT_EQ(order("first"), "312-");
  // An offer without a value for the key comes last for min and max alike.
  EXPECT_EQ(order("min Rank"), "123-");
  EXPECT_EQ(order("max Rank"), "321-");
  // Splits the offers into true, false and undefined, keeping export order within each group: 1
  // and 2 satisfy the condition, then comes 3, then the dash. The next line gives 3 and 2, then 1,
  // then the dash.
  EXPECT_EQ(order("with Rank < 3"), "123-");
  EXPECT_EQ(order("with Rank >= 2"), "321-");
  std::set<std::string> seen;
  // A single draw may happen to equal export order, so fifty are taken and only more than one
  // distinct order is required.
  for (int i = 0; i < 50; ++i) seen.insert(order("random"));
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(LookupTest, HostQueryFindsEveryOfferOfItsHostAmongManyCopies) {
  // 30 hosts x 20 offers of one type: more than search_card (256) offers in the type.
  for (int h = 0; h < 30; ++h) {
    // Starting at 10 keeps the last group at two digits, from 10 to 39.
    const std::string host = "00-00-00-00-00-" + std::to_string(10 + h);
    Fill("Base", 20, host.c_str());
  }
  // Takes the first, a middle and the last host. The offers of the last are numbers 580 to 599 of
  // 600, far beyond the 256 that a scan may examine, so they are found only if the index narrows
  // the search first. No limit may be reported then.
  for (int h : {0, 17, 29}) {
    const std::string host = "00-00-00-00-00-" + std::to_string(10 + h);
    Result r = Run("Base", ("Host_ID == '" + host + "'").c_str(), {});
    EXPECT_EQ(r.offers->length(), 20u) << host;
    EXPECT_TRUE(r.limits.empty());
    for (CORBA::ULong i = 0; i < r.offers->length(); ++i)
      EXPECT_EQ(StrProp(r.offers[i].properties, "Host_ID"), host);
  }
  // The index follows withdrawals and modifications.
  mRegister->withdraw_using_constraint("Base", "Host_ID == '00-00-00-00-00-10' and Rank < 5");
  // Ranks 0 to 4 of this host were withdrawn, which leaves 15 of 20.
  EXPECT_EQ(Run("Base", "Host_ID == '00-00-00-00-00-10'", {}).offers->length(), 15u);
  CosTrading::OfferSeq_var one = Query("Base", "Host_ID == '00-00-00-00-00-11' and Rank == 0");
  ASSERT_EQ(one->length(), 1u);
  CosTrading::OfferIdSeq_var ids;
  CosTrading::OfferIdIterator_var idItr;
  // A query result carries no offer identifier, so the one to modify is found by describing the
  // listed offers.
  mAdmin->list_offers(1000, ids.out(), idItr.out());
  std::string moved;
  for (CORBA::ULong i = 0; i < ids->length() && moved.empty(); ++i) {
    CosTrading::Register::OfferInfo_var info = mRegister->describe(ids[i].in());
    // Starts at -1 so that a failed extraction can't pass for rank 0.
    CORBA::Long rank = -1;
    info->properties[1].value >>= rank;
    if (StrProp(info->properties, "Host_ID") == "00-00-00-00-00-11" && rank == 0)
      moved = ids[i].in();
  }
  ASSERT_FALSE(moved.empty());
  // Only Host_ID is given and the other properties stay. The offer must leave the old host's index
  // entry and enter the new one, hence 19 and 1 below.
  mRegister->modify(moved.c_str(), CosTrading::PropertyNameSeq(),
                    Props({Prop("Host_ID", Str("moved"))}));
  EXPECT_EQ(Run("Base", "Host_ID == '00-00-00-00-00-11'", {}).offers->length(), 19u);
  EXPECT_EQ(Run("Base", "Host_ID == 'moved'", {}).offers->length(), 1u);
}

TEST_F(LookupTest, ParallelQueriesNeverSeeHalfAnExport) {
  std::atomic<bool> stop{false};
  // Readers count their failures here, and the test thread checks the total once they have
  // finished.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        try {
          CosTrading::OfferSeq_var offers = Query("Base", "Host_ID == 'p'");
          for (CORBA::ULong i = 0; i < offers->length(); ++i) {
            // Each export for this host sets exactly two properties, so another number would mean
            // an offer seen before it was complete.
            if (offers[i].properties.length() != 2) ++bad;
          }
        } catch (...) {
          // An exception leaving a thread function would end the whole program, so it is counted
          // instead.
          ++bad;
        }
      }
    });
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(Export("Base", Props({Prop("Host_ID", Str("p")), Prop("Rank", Long(i))})));
    // Each third export withdraws the next oldest offer: i = 0 removes number 0, i = 3 number 1,
    // up to i = 297 and number 99. Since i / 3 is never above i, the offer already exists, and
    // none is withdrawn twice.
    if (i % 3 == 0) mRegister->withdraw(ids[static_cast<size_t>(i / 3)].c_str());
  }
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // 300 exports less 100 withdrawals.
  EXPECT_EQ(mTrader->core()->offerCount(), 200u);
}

}  // namespace
}  // namespace TraderTest
