// Export, withdraw, describe, modify and withdraw_using_constraint through the Register reference.
#include "TraderFixture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace TraderTest {
namespace {

// Shared ground for the tests below. Each test starts with the type Svc already declared, exports
// offers built from Good, and compares what the trader then reports through describe, Query or its
// offer count.
class RegisterTest : public TraderFixture {
 protected:
  void SetUp() override {
    TraderFixture::SetUp();
    // One property of each mode: Host must be present and may change, Rate is optional and may
    // change, Serial is optional but fixed once set, and Fixed must be present and never changes.
    // The refusal tests rely on this mix, so changing a mode here changes which exception they
    // should expect.
    AddType("Svc",
            {Def("Host", CORBA::_tc_string, Repos::PROP_MANDATORY), Def("Rate", CORBA::_tc_long),
             Def("Serial", CORBA::_tc_string, Repos::PROP_READONLY),
             Def("Fixed", CORBA::_tc_string, Repos::PROP_MANDATORY_READONLY)});
  }
  // The smallest offer that has both mandatory properties, plus a Rate of 1. The order matters:
  // tests read Rate at index 2 and put their own extra property at index 3.
  CosTrading::PropertySeq Good(const char* host) {
    return Props({Prop("Host", Str(host)), Prop("Fixed", Str("f")), Prop("Rate", Long(1))});
  }

  // Local::Find passes over a nil and a foreign reference; what it finds for own.
  template <typename Local, typename Interface>
  static auto FindOwnOnly(typename Interface::_ptr_type own) {
    EXPECT_EQ(Local::Find(Interface::_nil()), nullptr);
    // An unchecked narrow gives the reference the right static type without asking the object
    // whether it supports the interface. Find therefore has to recognise by itself that the object
    // is not one of its own.
    typename Interface::_var_type other = Interface::_unchecked_narrow(SomeObject());
    EXPECT_EQ(Local::Find(other.in()), nullptr);
    return Local::Find(own);
  }
};

TEST_F(RegisterTest, ExportRefusesBadOffersWithTheirException) {
  // Calls the operation directly because the Export helper takes no object reference, and here the
  // nil reference is the fault under test.
  EXPECT_THROW(mRegister->_cxx_export(CORBA::Object::_nil(), "Svc", Good("h")),
               CosTrading::Register::InvalidObjectRef);
  EXPECT_THROW(Export("bad type", Good("h")), CosTrading::IllegalServiceType);
  EXPECT_THROW(Export("Unknown", Good("h")), CosTrading::UnknownServiceType);
  // Host and Fixed are both supplied, so a missing mandatory property cannot be the reason for the
  // refusal. The same holds for the duplicate case that follows.
  EXPECT_THROW(Export("Svc", Props({Prop("Host", Str("h")), Prop("Fixed", Str("f")),
                                    Prop("bad name", Long(1))})),
               CosTrading::IllegalPropertyName);
  EXPECT_THROW(Export("Svc", Props({Prop("Host", Str("h")), Prop("Fixed", Str("f")),
                                    Prop("Host", Str("x"))})),
               CosTrading::DuplicatePropertyName);
  // EXPECT_THROW checks just the type of an exception. The try block is needed to look at its
  // members, and FAIL ends the test if nothing was thrown.
  try {
    Export("Svc",
           Props({Prop("Host", Str("h")), Prop("Fixed", Str("f")), Prop("Rate", Str("fast"))}));
    FAIL();
  } catch (const CosTrading::PropertyTypeMismatch& e) {
    EXPECT_STREQ(e.type.in(), "Svc");
    EXPECT_STREQ(e.prop.name.in(), "Rate");
  }
  try {
    Export("Svc", Props({Prop("Host", Str("h"))}));
    FAIL();
  } catch (const CosTrading::MissingMandatoryProperty& e) {
    EXPECT_STREQ(e.name.in(), "Fixed");  // mandatory-readonly counts as mandatory
  }
  // A refused export must leave nothing behind, so the count is still zero after all the attempts
  // above.
  EXPECT_EQ(mTrader->core()->offerCount(), 0u);
}

TEST_F(RegisterTest, OfferIdsRoundTripAndAreNeverReused) {
  const std::string first = Export("Svc", Good("h1"));
  // An id is a 16-character number followed by the type name, for example 0000000000000001Svc.
  // Cutting off the first 16 characters leaves the type.
  EXPECT_EQ(first.substr(16), "Svc");
  CosTrading::Register::OfferInfo_var info = mRegister->describe(first.c_str());
  EXPECT_STREQ(info->type.in(), "Svc");
  EXPECT_EQ(StrProp(info->properties, "Host"), "h1");
  EXPECT_TRUE(info->reference->_is_equivalent(SomeObject()));
  mRegister->withdraw(first.c_str());
  const std::string second = Export("Svc", Good("h2"));
  EXPECT_NE(first, second);  // a withdrawn id is not handed out again
  EXPECT_THROW(mRegister->describe(first.c_str()), CosTrading::UnknownOfferId);
  EXPECT_THROW(mRegister->withdraw(first.c_str()), CosTrading::UnknownOfferId);
  // Malformed ids get IllegalOfferId, unlike the well-formed but withdrawn id above, which gets
  // UnknownOfferId. The list covers an empty id, one that is too short, letters where the number
  // belongs, a number with no type after it, and a type part that contains a space.
  for (const char* bad :
       {"", "12", "abcdefghijklmnopSvc", "0000000000000001", "0000000000000001 x"})
    EXPECT_THROW(mRegister->withdraw(bad), CosTrading::IllegalOfferId) << bad;
  // Right number, wrong type part.
  std::string other = second.substr(0, 16) + "Other";
  EXPECT_THROW(mRegister->describe(other.c_str()), CosTrading::UnknownOfferId);
}

TEST_F(RegisterTest, UndeclaredPropertiesAreStoredAndUsable) {
  const std::string id = Export("Svc", Good("h1"));
  // Svc does not declare Offer_ID. The offer's own id is known only after the export, so a modify
  // has to add it.
  CosTrading::PropertySeq mod = Props({Prop("Offer_ID", Str(id.c_str()))});
  mRegister->modify(id.c_str(), CosTrading::PropertyNameSeq(), mod);
  CosTrading::OfferSeq_var hits = Query("Svc", ("Offer_ID == '" + id + "'").c_str());
  ASSERT_EQ(hits->length(), 1u);
  EXPECT_EQ(StrProp(hits[0].properties, "Offer_ID"), id);
  // Combines a declared and an undeclared property, so withdrawal by constraint must treat both
  // alike.
  mRegister->withdraw_using_constraint("Svc",
                                       ("Host == 'h1' and Offer_ID == '" + id + "'").c_str());
  EXPECT_EQ(mTrader->core()->offerCount(), 0u);
}

TEST_F(RegisterTest, ModifyIsAllOrNothing) {
  CosTrading::PropertySeq props = Good("h1");
  // Growing the sequence keeps the three properties from Good and opens index 3 for Note, an
  // undeclared property that may be deleted.
  props.length(4);
  props[3] = Prop("Note", Str("n"));
  const std::string id = Export("Svc", props);

  // exceptionTag is passed for its type alone: decltype turns it into the exception that
  // EXPECT_THROW expects, so one helper serves all the refusals.
  auto expectRefused = [&](std::vector<const char*> del, const CosTrading::PropertySeq& mod,
                           auto exceptionTag) {
    CosTrading::PropertyNameSeq names;
    names.length(static_cast<CORBA::ULong>(del.size()));
    for (CORBA::ULong i = 0; i < del.size(); ++i) names[i] = del[i];
    EXPECT_THROW(mRegister->modify(id.c_str(), names, mod), decltype(exceptionTag));
  };
  // Each request carries one good change next to the bad one.
  const CosTrading::PropertySeq rate = Props({Prop("Rate", Long(99))});
  // Deleting a mandatory property is refused, and the Rate of 99 sent along with it must not be
  // applied either. The check of Rate further down would expose it.
  expectRefused({"Host"}, rate, CosTrading::Register::MandatoryProperty());
  expectRefused({"Fixed"}, rate, CosTrading::Register::MandatoryProperty());
  expectRefused({"Absent"}, rate, CosTrading::Register::UnknownPropertyName());
  expectRefused({"Note", "Note"}, rate, CosTrading::DuplicatePropertyName());
  expectRefused({"bad-name"}, rate, CosTrading::IllegalPropertyName());
  // Rate comes first and is valid, Fixed second and read-only. An implementation that applied
  // changes as it went would have stored 99 before reaching the refusal.
  expectRefused({}, Props({Prop("Rate", Long(99)), Prop("Fixed", Str("g"))}),
                CosTrading::Register::ReadonlyProperty());
  expectRefused({}, Props({Prop("Rate", Long(99)), Prop("Rate", Long(98))}),
                CosTrading::DuplicatePropertyName());
  expectRefused({}, Props({Prop("Rate", Str("x"))}), CosTrading::PropertyTypeMismatch());
  // Naming a property both for deletion and for change in one request counts as a duplicate, not
  // as a replacement.
  expectRefused({"Note"}, Props({Prop("Note", Str("again"))}), CosTrading::DuplicatePropertyName());

  CosTrading::Register::OfferInfo_var info = mRegister->describe(id.c_str());
  // Four properties show that Note survived the refused requests that tried to delete it, and Rate
  // at index 2 must still be the exported 1.
  ASSERT_EQ(info->properties.length(), 4u);
  CORBA::Long r = 0;
  info->properties[2].value >>= r;
  EXPECT_EQ(r, 1);

  // A read-only property that is absent may be added once, then not changed.
  CosTrading::PropertyNameSeq delNote;
  delNote.length(1);
  delNote[0] = "Note";
  // One request deletes Note, adds Serial and changes Rate from 1 to 5. All three must take effect
  // together.
  mRegister->modify(id.c_str(), delNote, Props({Prop("Serial", Str("s1")), Prop("Rate", Long(5))}));
  EXPECT_THROW(mRegister->modify(id.c_str(), CosTrading::PropertyNameSeq(),
                                 Props({Prop("Serial", Str("s2"))})),
               CosTrading::Register::ReadonlyProperty);
  info = mRegister->describe(id.c_str());
  EXPECT_EQ(StrProp(info->properties, "Serial"), "s1");
  EXPECT_EQ(StrProp(info->properties, "Note"), "");
  // Looking the offer up by its new Rate shows that queries see the modified value, not just
  // describe.
  CosTrading::OfferSeq_var hits = Query("Svc", "Rate == 5");
  EXPECT_EQ(hits->length(), 1u);
}

TEST_F(RegisterTest, WithdrawUsingConstraint) {
  for (const char* h : {"a", "b", "a", "c"}) Export("Svc", Good(h));
  EXPECT_THROW(mRegister->withdraw_using_constraint("Svc", "Host == 'zzz'"),
               CosTrading::Register::NoMatchingOffers);
  EXPECT_THROW(mRegister->withdraw_using_constraint("Svc", "Host == "),
               CosTrading::IllegalConstraint);
  // Comparing the string property Host with a number is an error in the constraint. It does not
  // simply match nothing, which would give NoMatchingOffers.
  EXPECT_THROW(mRegister->withdraw_using_constraint("Svc", "Host == 1"),
               CosTrading::IllegalConstraint);
  EXPECT_THROW(mRegister->withdraw_using_constraint("Nope", "TRUE"),
               CosTrading::UnknownServiceType);
  // Removes the first and third offers in one call. The remaining b and c must keep their relative
  // order.
  mRegister->withdraw_using_constraint("Svc", "Host == 'a'");
  CosTrading::OfferSeq_var left = Query("Svc", "");
  ASSERT_EQ(left->length(), 2u);
  EXPECT_EQ(StrProp(left[0].properties, "Host"), "b");
  EXPECT_EQ(StrProp(left[1].properties, "Host"), "c");
  // An empty constraint matches every offer of the type, so this clears the last two.
  mRegister->withdraw_using_constraint("Svc", "");
  EXPECT_EQ(mTrader->core()->offerCount(), 0u);
}

// String values are stored inline up to 15 characters and on the heap past that; the offers of
// a type are kept in export order, which a modify does not change.
TEST_F(RegisterTest, StringsOfEveryLengthAndTheExportOrderSurviveModifyAndWithdraw) {
  // Lengths 0, 1, 14, 15, 16 and 33: both sides of the inline limit, the empty string and one well
  // past the limit.
  const std::vector<std::string> hosts = {"",
                                          "h",
                                          std::string(14, 'a'),
                                          std::string(15, 'b'),
                                          std::string(16, 'c'),
                                          "studio-host-with-a-long-name-0042"};
  std::vector<std::string> ids;
  for (const auto& host : hosts) ids.push_back(Export("Svc", Good(host.c_str())));
  // Changes Rate alone on the offer whose Host has exactly 15 characters. Its Host must carry over
  // to the new version, and the offer must keep its place in the order.
  mRegister->modify(ids[3].c_str(), CosTrading::PropertyNameSeq(), Props({Prop("Rate", Long(9))}));
  mRegister->withdraw(ids[1].c_str());
  std::vector<std::string> expected = hosts, expectedIds = ids;
  // Mirrors the withdrawal of index 1 in both lists, so that expected and expectedIds stay aligned
  // and index i means the same offer in each.
  expected.erase(expected.begin() + 1);
  expectedIds.erase(expectedIds.begin() + 1);

  CosTrading::OfferSeq_var left = Query("Svc", "");
  ASSERT_EQ(left->length(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(StrProp(left[static_cast<CORBA::ULong>(i)].properties, "Host"), expected[i]) << i;
    // The hosts all differ, so each equality query must find exactly one offer, including the one
    // with the empty string.
    CosTrading::OfferSeq_var one = Query("Svc", ("Host == '" + expected[i] + "'").c_str());
    EXPECT_EQ(one->length(), 1u) << expected[i];
    CosTrading::Register::OfferInfo_var info = mRegister->describe(expectedIds[i].c_str());
    EXPECT_EQ(StrProp(info->properties, "Host"), expected[i]);
  }
}

TEST_F(RegisterTest, ResolveHasNoLinksToFollow) {
  CosTrading::TraderName name;
  // A name without components is illegal in itself, while a well-formed name is merely unknown
  // because there is no link by that name.
  EXPECT_THROW(mRegister->resolve(name), CosTrading::Register::IllegalTraderName);
  name.length(1);
  name[0] = "elsewhere";
  EXPECT_THROW(mRegister->resolve(name), CosTrading::Register::UnknownTraderName);
}

// The bytes of value as it goes over the wire, TypeCode included (padding zeroed).
std::string Wire(const CORBA::Any& value) {
  // The second argument makes the stream clear its buffer. Without it, alignment gaps would hold
  // leftover bytes and equal values could compare as different.
  cdrMemoryStream stream(4096, true);
  value >>= stream;
  // The length is passed explicitly because the encoded bytes contain zeros, at which a plain C
  // string would end.
  return std::string(static_cast<const char*>(stream.bufPtr()), stream.bufSize());
}

TEST_F(RegisterTest, QueryAndDescribeGiveBackEveryValueExactlyAsExported) {
  CORBA::Any bounded, shortV, ushortV, floatV, ulonglongV, longlongV, emptyV, seqV, longSeqV;
  // A string with bound 8 has a different TypeCode from an unbounded one, so the bound must come
  // back too.
  bounded <<= CORBA::Any::from_string("b", 8);
  shortV <<= CORBA::Short(-3);
  ushortV <<= CORBA::UShort(65535);
  floatV <<= CORBA::Float(0.1f);
  ulonglongV <<= CORBA::ULongLong(18446744073709551615ULL);
  // The lowest 64-bit value is written as a subtraction because its magnitude does not fit a
  // signed literal.
  longlongV <<= CORBA::LongLong(-9223372036854775807LL - 1);
  emptyV <<= "";
  CORBA::StringSeq names;
  names.length(2);
  names[0] = "x";
  names[1] = "y";
  seqV <<= names;
  CORBA::LongSeq longs;
  // The sequence is left empty on purpose: with no elements to go by, its element type must
  // survive through the TypeCode.
  longSeqV <<= longs;
  const CosTrading::PropertySeq props =
      Props({Prop("Host", Str("rt")), Prop("Fixed", Str("f")), Prop("Rate", Long(-7)),
             Prop("Bounded", bounded), Prop("Short", shortV), Prop("UShort", ushortV),
             Prop("Float", floatV), Prop("Double", Double(2.5)), Prop("ULongLong", ulonglongV),
             Prop("LongLong", longlongV), Prop("Flag", Bool(true)), Prop("Empty", emptyV),
             Prop("Names", seqV), Prop("Longs", longSeqV), Prop("Count", ULong(4))});
  const std::string id = Export("Svc", props);

  CosTrading::OfferSeq_var offers = Query("Svc", "Host == 'rt'");
  ASSERT_EQ(offers->length(), 1u);
  CosTrading::Register::OfferInfo_var info = mRegister->describe(id.c_str());
  // Runs the same checks on the query result and on the describe result. Order counts as well,
  // since properties are compared index by index.
  for (const CosTrading::PropertySeq* got : {&offers[0].properties, &info->properties}) {
    ASSERT_EQ(got->length(), props.length());
    for (CORBA::ULong i = 0; i < props.length(); ++i) {
      EXPECT_STREQ((*got)[i].name.in(), props[i].name.in());
      CORBA::TypeCode_var gotType = (*got)[i].value.type(), sentType = props[i].value.type();
      EXPECT_TRUE(gotType->equal(sentType.in())) << props[i].name.in();
      // Complex TypeCodes carry encapsulations with unset padding: compared apart.
      if (sentType->kind() != CORBA::tk_sequence && sentType->kind() != CORBA::tk_alias) {
        EXPECT_EQ(Wire((*got)[i].value), Wire(props[i].value)) << props[i].name.in();
      }
    }
    // Names is index 12 in props. Sequences skip the byte comparison above, so its contents are
    // checked by extraction. The Any keeps ownership of what gotNames points to, so it must not be
    // freed.
    const CORBA::StringSeq* gotNames = nullptr;
    ASSERT_TRUE((*got)[12].value >>= gotNames);
    ASSERT_EQ(gotNames->length(), 2u);
    EXPECT_STREQ((*gotNames)[1].in(), "y");
  }
  // Still evaluated from the stored values.
  CosTrading::OfferSeq_var found =
      Query("Svc", "Short == -3 and UShort == 65535 and Flag and 'y' in Names and Empty == ''");
  EXPECT_EQ(found->length(), 1u);
  // A bounded string is a string to the language, through the index and through evaluation.
  for (const char* constr : {"Bounded == 'b'", "Bounded ~ 'b' and Bounded < 'c'"}) {
    CosTrading::OfferSeq_var bound = Query("Svc", constr);
    EXPECT_EQ(bound->length(), 1u) << constr;
  }
}

TEST_F(RegisterTest, LocalRegisterExportsWithItsOwnIdInOneStep) {
  const auto local = FindOwnOnly<Trader::CLocalRegister, CosTrading::Register>(mRegister.in());
  ASSERT_NE(local, nullptr);

  // The index of Offer_ID exists before the export: the stamped value must be in it.
  CosTrading::OfferSeq_var none = Query("Svc", "Offer_ID == 'x'");
  CosTrading::PropertySeq copied = Good("h1");
  copied.length(4);
  // Stands for an offer copied from another trader, which already carries that trader's id. The
  // export must overwrite this value, whereas the h2 offer below has no such property and must
  // gain one.
  copied[3] = Prop("Offer_ID", Str("the remote id"));
  const std::string replaced = local->export_with_own_id(SomeObject(), "Svc", copied, "Offer_ID");
  const std::string added = local->export_with_own_id(SomeObject(), "Svc", Good("h2"), "Offer_ID");
  EXPECT_EQ(replaced.substr(16), "Svc");
  for (const std::string& id : {replaced, added}) {
    CosTrading::OfferSeq_var offers = Query("Svc", ("Offer_ID == '" + id + "'").c_str());
    ASSERT_EQ(offers->length(), 1u) << id;
    EXPECT_EQ(StrProp(offers[0].properties, "Offer_ID"), id);
  }
  // The replaced id must not be left behind in the index either.
  CosTrading::OfferSeq_var stale = Query("Svc", "Offer_ID == 'the remote id'");
  EXPECT_EQ(stale->length(), 0u);
  CosTrading::Register::OfferInfo_var info = mRegister->describe(replaced.c_str());
  EXPECT_EQ(info->properties.length(), 4u);  // replaced in place, not added

  // Refused like an export, and an id property the type declares as other than a string.
  EXPECT_THROW(local->export_with_own_id(SomeObject(), "Unknown", Good("h"), "Offer_ID"),
               CosTrading::UnknownServiceType);
  // Rate is declared as a long, so the id string cannot be stored in it. The count of 2 below
  // shows that neither refused call left an offer.
  EXPECT_THROW(local->export_with_own_id(SomeObject(), "Svc", Good("h"), "Rate"),
               CosTrading::PropertyTypeMismatch);
  EXPECT_EQ(mTrader->core()->offerCount(), 2u);

  // Withdrawal by constraint counts, and nothing matching is no error here; remote callers
  // still get NoMatchingOffers.
  EXPECT_EQ(local->withdraw_matching("Svc", "Host == 'nobody'"), 0u);
  EXPECT_THROW(local->withdraw_matching("Svc", "Host =="), CosTrading::IllegalConstraint);
  EXPECT_EQ(local->withdraw_matching("Svc", "exist Offer_ID"), 2u);
  EXPECT_EQ(mTrader->core()->offerCount(), 0u);
  EXPECT_THROW(mRegister->withdraw_using_constraint("Svc", "exist Offer_ID"),
               CosTrading::Register::NoMatchingOffers);

  // A trader that is gone is no longer found.
  CosTrading::Register_var gone = CosTrading::Register::_duplicate(mRegister.in());
  TearDown();
  EXPECT_EQ(Trader::CLocalRegister::Find(gone.in()), nullptr);
  // The handle found earlier still accepts exports after TearDown, although Find no longer returns
  // one.
  EXPECT_NE(local->export_with_own_id(SomeObject(), "Svc", Good("h3"), "Offer_ID"), "");
}

// The observer of writes hears of every change of the offers, with who made it, and of
// nothing else: not of refused writes, not of reads.
TEST_F(RegisterTest, WriteObserverHearsEveryChangeAndItsWriter) {
  std::vector<Trader::tWriter> heard;
  // The loop below compares heard as soon as each write returns, so the observer must have been
  // called by then.
  mTrader->set_write_observer([&heard](Trader::tWriter writer) { heard.push_back(writer); });
  const auto local = Trader::CLocalRegister::Find(mRegister.in());
  ASSERT_NE(local, nullptr);
  using Trader::tWriter;
  const std::string kept = Export("Svc", Good("h1"));
  // The cases run in order and build on each other: the h2 offer from the first is removed by the
  // withdrawal by constraint, and h4 is exported and then withdrawn in-process. The withdraw case
  // expects two calls because it exports h3 first.
  const struct {
    const char* what;
    std::function<void()> write;
    std::vector<tWriter> expected;
  } cases[] = {
      {"export", [&] { Export("Svc", Good("h2")); }, {tWriter::kClient}},
      {"modify",
       [&] { mRegister->modify(kept.c_str(), {}, Props({Prop("Rate", Long(2))})); },
       {tWriter::kClient}},
      {"withdraw",
       [&] { mRegister->withdraw(Export("Svc", Good("h3")).c_str()); },
       {tWriter::kClient, tWriter::kClient}},
      {"withdraw by constraint",
       [&] { mRegister->withdraw_using_constraint("Svc", "Host == 'h2'"); },
       {tWriter::kClient}},
      {"in-process export",
       [&] { local->export_with_own_id(SomeObject(), "Svc", Good("h4"), "Offer_ID"); },
       {tWriter::kInProcess}},
      {"in-process withdrawal",
       [&] { local->withdraw_matching("Svc", "Host == 'h4'"); },
       {tWriter::kInProcess}},
      // Nothing changed: nothing heard.
      {"in-process withdrawal of nothing",
       [&] { local->withdraw_matching("Svc", "Host == 'nobody'"); },
       {}},
      {"withdrawal of nothing",
       [&] {
         EXPECT_THROW(mRegister->withdraw_using_constraint("Svc", "Host == 'nobody'"),
                      CosTrading::Register::NoMatchingOffers);
       },
       {}},
      {"refused export",
       [&] { EXPECT_THROW(Export("Unknown", Good("h")), CosTrading::UnknownServiceType); },
       {}},
      {"refused modify",
       [&] {
         EXPECT_THROW(mRegister->modify(kept.c_str(), {}, Props({Prop("Fixed", Str("g"))})),
                      CosTrading::Register::ReadonlyProperty);
       },
       {}},
      {"query", [&] { CosTrading::OfferSeq_var all = Query("Svc", "TRUE"); }, {}},
  };
  for (const auto& c : cases) {
    // Drops what earlier writes reported, including the export of kept before the loop.
    heard.clear();
    c.write();
    EXPECT_EQ(heard, c.expected) << c.what;
  }

  // Without an observer the writes go on as before.
  mTrader->set_write_observer(nullptr);
  heard.clear();
  Export("Svc", Good("h5"));
  EXPECT_TRUE(heard.empty());
}

// Setting another observer waits for a call of the previous one under way, so that the
// previous one's owner may go away as soon as it is replaced.
TEST_F(RegisterTest, ReplacingTheWriteObserverWaitsForItsCall) {
  // One mutex guards all three flags, and one condition variable carries both signals: the
  // observer has started, and it may finish.
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, release = false, replaced = false;
  mTrader->set_write_observer([&](Trader::tWriter) {
    std::unique_lock<std::mutex> guard(lock);
    inside = true;
    changed.notify_all();
    // Waiting gives up the mutex, so the test thread can read the flags while the observer is held
    // here.
    changed.wait(guard, [&] { return release; });
  });
  // The export needs a thread of its own because it cannot finish until the test lets the observer
  // go.
  std::thread writer([&] { Export("Svc", Good("h1")); });
  {
    std::unique_lock<std::mutex> guard(lock);
    // Replacement must not start before the observer is running, or there would be no call to wait
    // for. The predicate also covers a notification sent before this wait began.
    changed.wait(guard, [&] { return inside; });
  }
  std::thread replacer([&] {
    mTrader->set_write_observer(nullptr);
    std::lock_guard<std::mutex> guard(lock);
    replaced = true;
  });
  // Gives a replacement that fails to wait the time to set its flag. A slow machine cannot make
  // the test fail here, since replaced then simply stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> guard(lock);
    // EXPECT rather than ASSERT: returning early would destroy two threads that are still
    // joinable, which terminates the program.
    EXPECT_FALSE(replaced) << "replaced while the observer ran";
    release = true;
    changed.notify_all();
  }
  writer.join();
  replacer.join();
  EXPECT_TRUE(replaced);
}

// The in-process read sees every matching offer of the exact type, past the cards that bound
// what a query answers, in export order; the ids of one type rise with it.
TEST_F(RegisterTest, LocalLookupReadsEveryMatchingOfferPastTheCards) {
  const auto local = FindOwnOnly<Trader::CLocalLookup, CosTrading::Lookup>(mLookup.in());
  ASSERT_NE(local, nullptr);
  // A subtype of Svc. Its one offer also has Host h1 but must not appear in the in-process
  // results, which cover the exact type.
  AddType("SubSvc", {}, {"Svc"});

  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    char serial[8];
    std::snprintf(serial, sizeof serial, "%04d", i);
    // Indices 7, 37 and so on up to 277 get h2. That makes 10 offers with h2 and 290 with h1.
    CosTrading::PropertySeq props = Good(i % 30 == 7 ? "h2" : "h1");
    props.length(4);
    props[3] = Prop("Serial", Str(serial));
    ids.push_back(Export("Svc", props));
  }
  Export("SubSvc", Good("h1"));
  CosTrading::OfferSeq_var answered = Query("Svc", "Host == 'h1'");
  // An ordinary query stops at 128 offers although far more match.
  EXPECT_EQ(answered->length(), 128u);

  // A limit of 50 cuts the 290 matches short, while 1000 never takes effect. TRUE gives 300, not
  // 301, because the SubSvc offer is left out.
  const struct {
    const char* constraint;
    std::size_t limit, expected;
  } cases[] = {{"Host == 'h1'", 1000, 290},
               {"Host == 'h1'", 50, 50},
               {"Host != 'h2'", 1000, 290},
               {"TRUE", 1000, 300}};
  for (const auto& c : cases) {
    CosTrading::OfferSeq_var offers = local->matching_offers("Svc", c.constraint, c.limit);
    ASSERT_EQ(offers->length(), c.expected) << c.constraint << " " << c.limit;
    std::string previous;
    for (CORBA::ULong i = 0; i < offers->length(); ++i) {
      const std::string serial = StrProp(offers[i].properties, "Serial");
      // Serials are zero-padded to four digits, so comparing them as text follows export order.
      // The empty starting value sorts before 0000.
      EXPECT_LT(previous, serial) << c.constraint;
      EXPECT_EQ(offers[i].properties.length(), 4u);
      previous = serial;
    }
  }
  EXPECT_THROW(local->matching_offers("Unknown", "TRUE", 10), CosTrading::UnknownServiceType);
  EXPECT_THROW(local->matching_offers("Svc", "Host ==", 10), CosTrading::IllegalConstraint);
  // Unlike matching_offers, the count covers all types: 300 of Svc and one of SubSvc.
  EXPECT_EQ(local->offer_count(), 301u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);

  // A trader that is gone is no longer found.
  CosTrading::Lookup_var gone = CosTrading::Lookup::_duplicate(mLookup.in());
  TearDown();
  EXPECT_EQ(Trader::CLocalLookup::Find(gone.in()), nullptr);
}

}  // namespace
// Values the stored form cannot rebuild are kept as exported, and a modify that leaves them
// alone hands the same values on to the new version of the offer.
TEST_F(RegisterTest, KeptValuesSurviveAModifyOfOtherProperties) {
  CORBA::Any nested, inner, typeCode, object, shorts, doubles, flags;
  inner <<= CORBA::Long(42);
  // An Any inside an Any, to be unpacked in two steps at the end of the test.
  nested <<= inner;
  typeCode <<= CORBA::_tc_string;
  object <<= SomeObject();
  CORBA::ShortSeq s;
  s.length(2);
  s[0] = -1;
  s[1] = 7;
  shorts <<= s;
  CORBA::DoubleSeq d;
  d.length(1);
  d[0] = 0.5;
  doubles <<= d;
  CORBA::BooleanSeq b;
  b.length(1);
  b[0] = true;
  flags <<= b;
  CosTrading::PropertySeq props = Good("kv");
  const CORBA::ULong base = props.length();
  // Good supplies three properties, so base is 3 and the sequence grows to 9.
  props.length(base + 6);
  props[base] = Prop("Nested", nested);
  props[base + 1] = Prop("Code", typeCode);
  props[base + 2] = Prop("Object", object);
  props[base + 3] = Prop("Shorts", shorts);
  props[base + 4] = Prop("Doubles", doubles);
  props[base + 5] = Prop("Flags", flags);
  const std::string id = Export("Svc", props);
  // The request names Extra alone. The other nine properties have to reach the new version without
  // being sent again.
  mRegister->modify(id.c_str(), CosTrading::PropertyNameSeq(), Props({Prop("Extra", Long(1))}));

  CosTrading::OfferSeq_var offers =
      Query("Svc", "-1 in Shorts and 0.5 in Doubles and TRUE in Flags");
  ASSERT_EQ(offers->length(), 1u);
  const CosTrading::PropertySeq& got = offers[0].properties;
  // Ten properties: the nine exported plus Extra. The original nine are expected at their old
  // indices.
  ASSERT_EQ(got.length(), props.length() + 1);
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    CORBA::TypeCode_var gotType = got[i].value.type(), sentType = props[i].value.type();
    EXPECT_TRUE(gotType->equal(sentType.in())) << props[i].name.in();
  }
  const CORBA::Any* gotInner = nullptr;
  CORBA::Long innerValue = 0;
  ASSERT_TRUE(got[base].value >>= gotInner);
  EXPECT_TRUE(*gotInner >>= innerValue);
  EXPECT_EQ(innerValue, 42);
  CORBA::TypeCode_ptr gotCode = CORBA::TypeCode::_nil();
  ASSERT_TRUE(got[base + 1].value >>= gotCode);
  EXPECT_TRUE(gotCode->equal(CORBA::_tc_string));
  CORBA::Object_ptr gotObject = CORBA::Object::_nil();
  // Extraction through to_object hands the caller a reference of its own, hence the release below.
  // The pointers extracted from the other values still belong to the Any.
  ASSERT_TRUE(got[base + 2].value >>= CORBA::Any::to_object(gotObject));
  EXPECT_TRUE(gotObject->_is_equivalent(SomeObject()));
  CORBA::release(gotObject);
  const CORBA::ShortSeq* gotShorts = nullptr;
  ASSERT_TRUE(got[base + 3].value >>= gotShorts);
  ASSERT_EQ(gotShorts->length(), 2u);
  EXPECT_EQ((*gotShorts)[1], 7);
}

}  // namespace TraderTest
