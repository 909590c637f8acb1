// The Admin interface: attributes, set_* rules, list_offers.
#include "TraderFixture.h"

namespace TraderTest {
namespace {

using AdminTest = TraderFixture;

TEST_F(AdminTest, AttributesFollowTheOptions) {
  EXPECT_EQ(mAdmin->max_search_card(), 256u);
  EXPECT_EQ(mAdmin->def_search_card(), 256u);
  EXPECT_EQ(mAdmin->max_match_card(), 128u);
  EXPECT_EQ(mAdmin->def_match_card(), 128u);
  EXPECT_EQ(mAdmin->max_return_card(), 128u);
  EXPECT_EQ(mAdmin->def_return_card(), 128u);
  EXPECT_EQ(mAdmin->def_follow_policy(), CosTrading::local_only);
  EXPECT_EQ(mAdmin->max_follow_policy(), CosTrading::local_only);
  EXPECT_TRUE(mAdmin->supports_modifiable_properties());
  EXPECT_FALSE(mAdmin->supports_proxy_offers());
  // The _var takes over the returned reference and releases it. Nil tells a client that this
  // trader offers no links, and the next check does the same for proxies.
  EXPECT_TRUE(CORBA::is_nil(CosTrading::Link_var(mAdmin->link_if()).in()));
  EXPECT_TRUE(CORBA::is_nil(CosTrading::Proxy_var(mAdmin->proxy_if()).in()));
  CosTrading::Lookup_var lookup = mAdmin->lookup_if();
  // Two references to one object needn't be equal pointers, so they are compared with
  // _is_equivalent.
  EXPECT_TRUE(lookup->_is_equivalent(mLookup.in()));
  CosTrading::Register_var reg = mLookup->register_if();
  EXPECT_TRUE(reg->_is_equivalent(mRegister.in()));
  CosTrading::Admin::OctetSeq_var stem = mAdmin->request_id_stem();
  // The content of the stem is not fixed, only that there is one.
  EXPECT_GT(stem->length(), 0u);
}

TEST_F(AdminTest, SettersReturnThePreviousValueAndKeepDefaultsBelowMaxima) {
  // The return value is the old setting, not the one stored: 1000 is cut to the maximum of 256.
  EXPECT_EQ(mAdmin->set_def_search_card(1000), 256u);
  EXPECT_EQ(mAdmin->def_search_card(), 256u);  // clamped to the maximum
  // Lowering a maximum pulls down a default above it, here from 256 to 50.
  EXPECT_EQ(mAdmin->set_max_search_card(50), 256u);
  EXPECT_EQ(mAdmin->def_search_card(), 50u);  // lowered with it
  // The call raises nothing, yet the policy stays within its maximum, local_only.
  EXPECT_EQ(mAdmin->set_def_follow_policy(CosTrading::always), CosTrading::local_only);
  EXPECT_EQ(mAdmin->def_follow_policy(), CosTrading::local_only);
  EXPECT_TRUE(mAdmin->set_supports_modifiable_properties(false));
  AddType("T", {});
  const std::string id = Export("T", Props({}));
  // With modification switched off even an empty change is refused.
  EXPECT_THROW(mRegister->modify(id.c_str(), CosTrading::PropertyNameSeq(), Props({})),
               CosTrading::NotImplemented);
  EXPECT_THROW(
      {
        CosTrading::OfferIdSeq_var ids;
        CosTrading::OfferIdIterator_var itr;
        mAdmin->list_proxies(1, ids.out(), itr.out());
      },
      CosTrading::NotImplemented);
}

TEST_F(AdminTest, ListOffersWithIterator) {
  AddType("T", {});
  AddType("U", {});
  std::vector<std::string> exported;  // in export order, the two types interleaved
  // Gives T U T U T U T, so a listing grouped by type would fail the comparison below.
  for (int i = 0; i < 7; ++i) exported.push_back(Export(i % 2 ? "U" : "T", Props({})));
  CosTrading::OfferIdSeq_var ids;
  CosTrading::OfferIdIterator_var itr;
  // Three of the seven identifiers come back directly and four wait in the iterator.
  mAdmin->list_offers(3, ids.out(), itr.out());
  ASSERT_EQ(ids->length(), 3u);
  ASSERT_FALSE(CORBA::is_nil(itr.in()));
  EXPECT_EQ(itr->max_left(), 4u);
  std::vector<std::string> all;
  for (CORBA::ULong i = 0; i < ids->length(); ++i) all.emplace_back(ids[i].in());
  CosTrading::OfferIdSeq_var more;
  // True means that more remain: two of the four are taken here. The next call asks for ten, gets
  // the last two and returns false.
  EXPECT_TRUE(itr->next_n(2, more.out()));
  for (CORBA::ULong i = 0; i < more->length(); ++i) all.emplace_back(more[i].in());
  EXPECT_FALSE(itr->next_n(10, more.out()));
  for (CORBA::ULong i = 0; i < more->length(); ++i) all.emplace_back(more[i].in());
  EXPECT_EQ(all, exported);
  itr->destroy();

  // The list maximum caps the whole answer and not just its first part: five of seven identifiers
  // come back, and no iterator holds the other two.
  mAdmin->set_max_list(5);
  mAdmin->list_offers(100, ids.out(), itr.out());
  EXPECT_EQ(ids->length(), 5u);
  EXPECT_TRUE(CORBA::is_nil(itr.in()));
}

}  // namespace
}  // namespace TraderTest
