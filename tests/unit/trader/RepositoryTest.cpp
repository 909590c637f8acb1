// The service type repository through its object reference.
#include "TraderFixture.h"

namespace TraderTest {
namespace {

using RepositoryTest = TraderFixture;

// The fixed element type lets Seq({}) compile: SeqOf alone cannot deduce its item type from an
// empty braced list.
Repos::PropStructSeq Seq(std::initializer_list<Repos::PropStruct> props) {
  return SeqOf<Repos::PropStructSeq>(props);
}

// Takes plain literals and gives an IDL string sequence; as with Seq, the fixed element type is
// what allows Names({}).
Repos::ServiceTypeNameSeq Names(std::initializer_list<const char*> names) {
  return SeqOf<Repos::ServiceTypeNameSeq>(names);
}

TEST_F(RepositoryTest, AddTypeRefusesBadDefinitions) {
  // Base feeds the inheritance cases below: Host is mandatory and Rate has the default mode, so a
  // redefinition can clash by type or by mode.
  AddType("Base",
          {Def("Host", CORBA::_tc_string, Repos::PROP_MANDATORY), Def("Rate", CORBA::_tc_long)});
  const char* ifName = "IDL:Test/T:1.0";
  EXPECT_THROW(mRepos->add_type("9bad", ifName, Seq({}), Names({})),
               CosTrading::IllegalServiceType);
  // The name ends in a scope separator with nothing after it, so its last component is empty.
  EXPECT_THROW(mRepos->add_type("a::", ifName, Seq({}), Names({})), CosTrading::IllegalServiceType);
  EXPECT_THROW(mRepos->add_type("Base", ifName, Seq({}), Names({})), Repos::ServiceTypeExists);
  EXPECT_THROW(mRepos->add_type("T1", ifName, Seq({Def("bad-name", CORBA::_tc_long)}), Names({})),
               CosTrading::IllegalPropertyName);
  EXPECT_THROW(
      mRepos->add_type("T1", ifName, Seq({Def("A", CORBA::_tc_long), Def("A", CORBA::_tc_long)}),
                       Names({})),
      CosTrading::DuplicatePropertyName);
  EXPECT_THROW(mRepos->add_type("T1", ifName, Seq({}), Names({"Nowhere"})),
               CosTrading::UnknownServiceType);
  EXPECT_THROW(mRepos->add_type("T1", ifName, Seq({}), Names({"Base", "Base"})),
               Repos::DuplicateServiceTypeName);
  // Base was added with the fixture's default interface name, so an empty one on a subtype does
  // not match it.
  EXPECT_THROW(mRepos->add_type("T1", "", Seq({}), Names({"Base"})), Repos::InterfaceTypeMismatch);
  // Redefinitions: another value type, or a mode that drops a guarantee.
  EXPECT_THROW(
      mRepos->add_type("T1", ifName, Seq({Def("Rate", CORBA::_tc_string)}), Names({"Base"})),
      Repos::ValueTypeRedefinition);
  // Same value type as in Base, but Def's default mode drops the mandatory part. The expected
  // exception is the one used for a changed value type.
  EXPECT_THROW(
      mRepos->add_type("T1", ifName, Seq({Def("Host", CORBA::_tc_string)}), Names({"Base"})),
      Repos::ValueTypeRedefinition);
  // Strengthening is allowed; nothing of the failed attempts was added.
  EXPECT_NO_THROW(mRepos->add_type(
      "T1", ifName, Seq({Def("Rate", CORBA::_tc_long, Repos::PROP_READONLY)}), Names({"Base"})));
  // Only the discriminator is set, as the "all" choice needs no value. The two types are Base and
  // T1; had a refused T1 been stored, the successful add above would have thrown
  // ServiceTypeExists.
  Repos::SpecifiedServiceTypes all;
  all._d(Repos::all);
  Repos::ServiceTypeNameSeq_var types = mRepos->list_types(all);
  EXPECT_EQ(types->length(), 2u);
}

TEST_F(RepositoryTest, DescribesInheritanceAndIncarnations) {
  // Read before the adds, because the first type added is expected to carry exactly this number: A
  // gets before.low and B gets before.low + 1.
  const Repos::IncarnationNumber before = mRepos->incarnation();
  AddType("A", {Def("P", CORBA::_tc_string)});
  AddType("B", {Def("Q", CORBA::_tc_long)}, {"A"});
  // A chain of three with one property each keeps own and inherited counts apart: C alone has 1
  // property and 1 super type, fully described it has 3 (P, Q, R) and 2 (A, B).
  AddType("C", {Def("R", CORBA::_tc_double)}, {"B"});

  Repos::TypeStruct_var own = mRepos->describe_type("C");
  EXPECT_EQ(own->props.length(), 1u);
  ASSERT_EQ(own->super_types.length(), 1u);
  EXPECT_STREQ(own->super_types[0].in(), "B");

  Repos::TypeStruct_var full = mRepos->fully_describe_type("C");
  EXPECT_EQ(full->props.length(), 3u);
  EXPECT_EQ(full->super_types.length(), 2u);
  EXPECT_STREQ(full->if_name.in(), "IDL:Test/T:1.0");

  Repos::TypeStruct_var a = mRepos->describe_type("A");
  Repos::TypeStruct_var b = mRepos->describe_type("B");
  EXPECT_EQ(a->incarnation.low, before.low);
  EXPECT_EQ(b->incarnation.low, before.low + 1);

  // since N lists the types added at incarnation N or later.
  Repos::SpecifiedServiceTypes since;
  // Setting the member also selects the "since" branch of the union. B's own number is the bound,
  // so B is listed, C follows it and A, one lower, is left out.
  since.incarnation(b->incarnation);
  Repos::ServiceTypeNameSeq_var later = mRepos->list_types(since);
  // Stops the test on a wrong length, since the next lines index both elements.
  ASSERT_EQ(later->length(), 2u);
  EXPECT_STREQ(later[0].in(), "B");
  EXPECT_STREQ(later[1].in(), "C");

  EXPECT_THROW(mRepos->describe_type("Nope"), CosTrading::UnknownServiceType);
  // A malformed name is reported as illegal, not as unknown, although no such type exists either.
  EXPECT_THROW(mRepos->fully_describe_type("1x"), CosTrading::IllegalServiceType);
}

TEST_F(RepositoryTest, RemoveRefusesTypesWithSubtypes) {
  AddType("A", {});
  AddType("B", {}, {"A"});
  try {
    mRepos->remove_type("A");
    // Reached only if the removal did not throw; without it the test would pass with neither
    // exception field checked.
    FAIL() << "removed a type with a subtype";
  } catch (const Repos::HasSubTypes& e) {
    EXPECT_STREQ(e.the_type.in(), "A");
    EXPECT_STREQ(e.sub_type.in(), "B");
  }
  // Removal goes from the leaf upwards: once B is gone A has no subtype left and can go, and a
  // second removal finds nothing.
  mRepos->remove_type("B");
  mRepos->remove_type("A");
  EXPECT_THROW(mRepos->remove_type("A"), CosTrading::UnknownServiceType);
}

TEST_F(RepositoryTest, MaskedTypesRefuseExportsButStayQueryable) {
  AddType("M", {Def("Host", CORBA::_tc_string)});
  // Exported before masking, so there is an offer whose visibility under the mask can be checked.
  Export("M", Props({Prop("Host", Str("h1"))}));
  mRepos->mask_type("M");
  EXPECT_THROW(mRepos->mask_type("M"), Repos::AlreadyMasked);
  Repos::TypeStruct_var t = mRepos->describe_type("M");
  EXPECT_TRUE(t->masked);
  // Exporters see the same exception as for a type that does not exist. The query then finds one
  // offer, h1, which shows both that the mask hides nothing and that h2 was not stored.
  EXPECT_THROW(Export("M", Props({Prop("Host", Str("h2"))})), CosTrading::UnknownServiceType);
  CosTrading::OfferSeq_var offers = Query("M", "");
  EXPECT_EQ(offers->length(), 1u);
  mRepos->unmask_type("M");
  EXPECT_THROW(mRepos->unmask_type("M"), Repos::NotMasked);
  EXPECT_NO_THROW(Export("M", Props({Prop("Host", Str("h2"))})));
}

TEST_F(RepositoryTest, SeparateRepositoryCanBeSetAsTheTradersOwn) {
  // As the service does: a repository made apart, activated with _this(), then handed over.
  Trader::CServiceTypeRepository repository;
  // Activates the servant implicitly, which gives the POA its own reference to it next to the one
  // the local variable started with.
  CosTradingRepos::ServiceTypeRepository_var ref = repository._this();
  mTrader->support_attributes().type_repos(ref.in());
  CORBA::Object_var now = mLookup->type_repos();
  EXPECT_TRUE(now->_is_equivalent(ref.in()));
  // Added through the separate repository only; the export that follows succeeds just when the
  // trader looks types up there.
  ref->add_type("Outside", "IDL:Test/T:1.0", Seq({}), Names({}));
  EXPECT_NO_THROW(Export("Outside", Props({})));
  EXPECT_EQ(repository._refcount_value(), 2u);  // ours and the POA's
  // The shared dummy is an offer id iterator, a valid reference of the wrong interface.
  EXPECT_THROW(mTrader->support_attributes().type_repos(SomeObject()), CORBA::BAD_PARAM);
  // The servant is a local variable, so it must be out of the POA before the function ends;
  // otherwise the POA would keep a pointer to a destroyed object.
  PortableServer::ObjectId_var id = RootPoa()->reference_to_id(ref.in());
  RootPoa()->deactivate_object(id.in());
}

}  // namespace
}  // namespace TraderTest
