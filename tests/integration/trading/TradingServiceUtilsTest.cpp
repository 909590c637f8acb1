// CTradingServiceUtils and the service type catalogue against the project's
// trader, in this process.
#include "TradingTestSupport.h"
#include "support/PrivateConfig.h"

#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

#include <Trader/Trader.h>
#include <KoSync.hh>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using TradingTest::CLogCapture;

constexpr int kOK = CTradingServiceUtils::kSuccess;
constexpr int kFail = CTradingServiceUtils::kFailure;
// The service type under which nearly all offers here are made. "KoControl_Apps" and
// "Toolkit_Readonly" stand in only where a test needs a definition that treats Offer_ID
// differently.
constexpr const char* kVaros = "Talix_Varos";

// An object that the trader accepts as an offer of any catalogue type: the
// trader asks the offered object whether it implements the type's interface.
class COfferedObject : public POA_KoSync::KoORBSync {
 public:
  void Sync() override {}
  // With a start position of 0, rfind can match only at index 0, so this is a "starts with" test.
  // Both "IDL:ostrel.com/KoSync/KoORBSync:1.0" and "IDL:ostrel.com/Other/Other:1.0" pass, while an
  // id such as that of CosTrading::Lookup goes to the base class and is denied.
  // GetLocalLookupIFReportsWhatTheIorGives needs that denial.
  CORBA::Boolean _is_a(const char* id) override {
    return std::string(id).rfind("IDL:ostrel.com/", 0) == 0 || POA_KoSync::KoORBSync::_is_a(id);
  }
};

std::string instanceText() {
  CKoRegistry registry;
  return registry.FindStringEntry(KoPrefKeys::kDiscoveryInstance);
}

// Tests plant "before" through this and then look for a change. A notified change writes a decimal
// number, so the planted word can't be mistaken for a generated text.
void setInstanceText(const std::string& text) {
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kDiscoveryInstance, text);
}

// Looks a property up by name, since its position in the sequence is not fixed. The two bracketed
// markers keep a missing property and one of another type apart from a property that holds an
// empty string, which QuotedIdentifiersSelectExactlyTheirOffers relies on.
std::string stringProperty(const CosTrading::Offer& offer, const char* name) {
  for (CORBA::ULong i = 0; i < offer.properties.length(); ++i) {
    if (std::string(offer.properties[i].name.in()) == name) {
      // The extracted pointer still belongs to the Any, so it is not freed here. Returning it as a
      // std::string copies the text before the offer can go away.
      const char* value = nullptr;
      if (offer.properties[i].value >>= value) return value;
      return "<not a string>";
    }
  }
  return "<absent>";
}

// Builds string properties only; a test that needs another value type fills its sequence by hand.
// The map rules out duplicate names and yields them in sorted order.
CosTrading::PropertySeq makeProperties(const std::map<std::string, std::string>& values) {
  CosTrading::PropertySeq properties;
  // The length has to be set first, because indexing a CORBA sequence does not grow it.
  properties.length(static_cast<CORBA::ULong>(values.size()));
  CORBA::ULong i = 0;
  for (const auto& [name, value] : values) {
    // The name member takes over the string_dup copy and frees it later, whereas inserting a const
    // char* into the Any makes a copy of its own.
    properties[i].name = CORBA::string_dup(name.c_str());
    properties[i].value <<= value.c_str();
    ++i;
  }
  return properties;
}

class TradingServiceUtilsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TalixTest::UsePrivateConfig(TalixTest::kConfigHome); }

  // Gives each test a new trader with the catalogue registered and no offers in it. The
  // preferences are not reset here, so a test that compares the instance text must set or read it
  // first.
  void SetUp() override {
    mTrader = Trader::CTraderFactory::create_trader(TradingTest::ORB(), TradingTest::RootPOA(),
                                                    KoCORBAUtils::kDiscoveryTraderOptionCount,
                                                    KoCORBAUtils::kDiscoveryTraderOptions);
    // The _var releases what it holds, so it is handed a reference of its own rather than the one
    // the trader's components keep.
    mLookup = CosTrading::Lookup::_duplicate(mTrader->trading_components().lookup_if());
    mRegister = CosTrading::Register::_duplicate(mTrader->trading_components().register_if());
    // Capturing has to begin before the catalogue is registered, because the first test counts the
    // seven success messages of that registration.
    mLog.Start();
    KoCORBAUtils::RegisterServiceTypes(mLookup, mRegister);
    mUtils = std::make_unique<CTradingServiceUtils>(mLookup, mRegister);
    // The Servant_var takes over the reference count that new starts with, and activation adds the
    // one held by the POA. The servant therefore lives until it has been deactivated and the
    // fixture has let go of it.
    mObjectServant = new COfferedObject;
    PortableServer::ObjectId_var id = TradingTest::RootPOA()->activate_object(mObjectServant);
    mObject = TradingTest::RootPOA()->id_to_reference(id);
  }

  // The utilities go before the trader they talk to. The POA is shared with the other tests in
  // this process, so the servant must be deactivated explicitly or it would stay active there
  // after the test.
  void TearDown() override {
    mUtils.reset();
    // The object id was not kept by SetUp. The servant is active under a single id, so the POA can
    // give it back.
    PortableServer::ObjectId_var id = TradingTest::RootPOA()->servant_to_id(mObjectServant);
    TradingTest::RootPOA()->deactivate_object(id);
    mTrader.reset();
  }

  // Exports an offer of type with the given properties; returns its id.
  std::string create(const char* type, const std::map<std::string, std::string>& values,
                     bool notify = false) {
    CosTrading::PropertySeq properties = makeProperties(values);
    CORBA::String_var id;
    // A failed expectation in this helper marks the test as failed but does not stop it. The id is
    // then still null and the caller receives an empty string.
    EXPECT_EQ(mUtils->CreateEntry(type, mObject, properties, notify, &id), kOK);
    return id.in() ? id.in() : "";
  }

  CosTrading::OfferSeq_var find(const char* type, const std::string& constraint) {
    CosTrading::OfferSeq_var offers;
    EXPECT_EQ(mUtils->FindEntries(type, offers.out(), constraint.c_str()), kOK) << constraint;
    return offers;
  }

  std::unique_ptr<Trader::CTrader> mTrader;
  CosTrading::Lookup_var mLookup;
  CosTrading::Register_var mRegister;
  CLogCapture mLog;
  std::unique_ptr<CTradingServiceUtils> mUtils;
  PortableServer::Servant_var<COfferedObject> mObjectServant;
  CORBA::Object_var mObject;
};

TEST_F(TradingServiceUtilsTest, CatalogueIsRegisteredOnceAndKeptOnSecondRegistration) {
  // The leftover entry shows that GetTypes replaces the vector's contents: if it appended, the
  // size would be one more than the catalogue's.
  std::vector<std::string> types{"stale"};
  mUtils->GetTypes(types);
  std::size_t count = 0;
  const KoCORBAUtils::tServiceTypeDef* catalogue = KoCORBAUtils::GetServiceTypeCatalogue(count);
  ASSERT_EQ(types.size(), count);
  const std::set<std::string> names(types.begin(), types.end());
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(names.count(catalogue[i].name), 1u);
  EXPECT_EQ(mLog.WaitFor("Successfully registered service: ", 7), 7);

  // A second registration, and one of Talix_Varos with other properties,
  // leave every type as it was.
  KoCORBAUtils::RegisterServiceTypes(mLookup, mRegister);
  CosTradingRepos::ServiceTypeRepository::PropStructSeq other;
  other.length(1);
  other[0].name = CORBA::string_dup("Something_Else");
  other[0].value_type = CORBA::TypeCode::_duplicate(CORBA::_tc_long);
  other[0].mode = CosTradingRepos::ServiceTypeRepository::PROP_MANDATORY;
  // The name is already taken, while the interface and the property list both differ from the
  // registered ones. The checks on describe_type below would expose either of them if it had
  // replaced the definition.
  mUtils->RegisterServiceType(kVaros, "IDL:ostrel.com/Other/Other:1.0", other);
  // Seven refusals come from registering the whole catalogue again and the eighth from the single
  // call above. Talix_Varos is in both, hence its count of two on the next line.
  EXPECT_EQ(mLog.WaitFor(", but already registered", 8), 8);
  EXPECT_EQ(mLog.Count("Attempt to register service: Talix_Varos , but already registered"), 2);

  CORBA::Object_var object = mLookup->type_repos();
  CosTradingRepos::ServiceTypeRepository_var repository =
      CosTradingRepos::ServiceTypeRepository::_narrow(object);
  for (std::size_t t = 0; t < count; ++t) {
    SCOPED_TRACE(catalogue[t].name);
    CosTradingRepos::ServiceTypeRepository::TypeStruct_var type =
        repository->describe_type(catalogue[t].name);
    EXPECT_STREQ(type->if_name.in(), catalogue[t].interfaceRepositoryId);
    EXPECT_EQ(type->super_types.length(), 0u);
    // This one is an ASSERT because the loop below indexes the catalogue with the same p and must
    // not run past its property count.
    ASSERT_EQ(type->props.length(), catalogue[t].propertyCount);
    for (CORBA::ULong p = 0; p < type->props.length(); ++p) {
      EXPECT_STREQ(type->props[p].name.in(), catalogue[t].properties[p].name);
      EXPECT_EQ(type->props[p].mode, CosTradingRepos::ServiceTypeRepository::PROP_NORMAL);
      // The _tc_ constants belong to the ORB library, so they are held as a plain pointer and not
      // released.
      CORBA::TypeCode_ptr expected =
          catalogue[t].properties[p].wide ? CORBA::_tc_wstring : CORBA::_tc_string;
      EXPECT_TRUE(type->props[p].value_type->equal(expected)) << type->props[p].name.in();
    }
  }
}

// Offer_ID must name the offer that carries it, so a value copied from another offer may not
// survive the export. The test passes such a value and then looks each stamped id up in the
// register.
TEST_F(TradingServiceUtilsTest, CreateEntryStampsTheNewOfferIdOverAnyCopiedOne) {
  const std::string first = create(kVaros, {{"Host", "h1"}, {"Offer_ID", "copied-42"}});
  ASSERT_FALSE(first.empty());
  CosTrading::PropertySeq properties = makeProperties({{"Host", "h2"}});
  // No id wanted back.
  EXPECT_EQ(mUtils->CreateEntry(kVaros, mObject, properties, false, nullptr), kOK);

  CosTrading::OfferSeq_var offers = find(kVaros, "TRUE");
  ASSERT_EQ(offers->length(), 2u);
  std::set<std::string> stamped;
  for (CORBA::ULong i = 0; i < offers->length(); ++i) {
    const std::string id = stringProperty(offers[i], "Offer_ID");
    EXPECT_NE(id, "copied-42");
    // describe raises an exception for an id without a live offer, so getting past this line
    // already proves that the stamp is a real offer id.
    CosTrading::Register::OfferInfo_var info = mRegister->describe(id.c_str());
    EXPECT_EQ(std::string(info->type.in()), kVaros);
    stamped.insert(id);
    // The order of the returned offers is not assumed; the one whose id came back from create is
    // recognised by its host.
    if (stringProperty(offers[i], "Host") == "h1") {
      EXPECT_EQ(id, first);
    }
  }
  EXPECT_EQ(stamped.size(), 2u);
  // A type without Offer_ID in its definition still gets the stamp.
  const std::string app = create("KoControl_Apps", {{"Host", "h3"}});
  CosTrading::OfferSeq_var apps = find("KoControl_Apps", "TRUE");
  ASSERT_EQ(apps->length(), 1u);
  EXPECT_EQ(stringProperty(apps[0], "Offer_ID"), app);
}

// The third constructor argument replaces the export call. This one writes the id during the
// export itself, so CreateEntry has no reason to follow up with a second, modifying call.
TEST_F(TradingServiceUtilsTest, CreateEntryWithAStampedExportMakesOneCallOnly) {
  // Find leads from the register reference to the trader object in this process. It must succeed
  // here because SetUp created that trader locally.
  const auto local = Trader::CLocalRegister::Find(mRegister.in());
  ASSERT_NE(local, nullptr);
  int calls = 0;
  CTradingServiceUtils stamped(
      mLookup, mRegister,
      [&](CORBA::Object_ptr object, const char* type, const CosTrading::PropertySeq& props) {
        ++calls;
        return local->export_with_own_id(object, type, props, "Offer_ID");
      });
  CosTrading::PropertySeq properties = makeProperties({{"Host", "h1"}, {"Offer_ID", "copied"}});
  CORBA::String_var id;
  EXPECT_EQ(stamped.CreateEntry(kVaros, mObject, properties, false, &id), kOK);
  EXPECT_EQ(calls, 1);
  CosTrading::OfferSeq_var offers = find(kVaros, "TRUE");
  ASSERT_EQ(offers->length(), 1u);
  // The id handed back to the caller and the one stored in the offer have to agree, although the
  // replacement function and not CreateEntry did the stamping.
  EXPECT_EQ(stringProperty(offers[0], "Offer_ID"), std::string(id.in()));

  // Its failures are reported as the export's.
  EXPECT_EQ(stamped.CreateEntry("No_Such_Type", mObject, properties, false), kFail);
  EXPECT_EQ(mLog.WaitFor("CORBA exception: UnknownServiceType (No_Such_Type), during CreateEntry"),
            1);
}

TEST_F(TradingServiceUtilsTest, NotifyRewritesTheInstanceTextOnlyWhenAsked) {
  setInstanceText("before");
  create(kVaros, {{"Host", "h1"}}, false);
  EXPECT_EQ(instanceText(), "before");
  const std::string id = create(kVaros, {{"Host", "h2"}}, true);
  const std::string afterCreate = instanceText();
  EXPECT_NE(afterCreate, "before");
  // A signed decimal that fits 32 bits.
  std::size_t used = 0;
  // Parsing into a wider type lets an oversized number fail the range checks instead of the
  // conversion. Comparing used with the length rejects trailing characters: "-12x" would give 3
  // against a length of 4.
  const long long value = std::stoll(afterCreate, &used);
  EXPECT_EQ(used, afterCreate.size());
  EXPECT_GE(value, INT32_MIN);
  EXPECT_LE(value, INT32_MAX);

  setInstanceText("before");
  EXPECT_EQ(mUtils->ModifyStringEntry(id.c_str(), "Host", "h2b", false), kOK);
  EXPECT_EQ(instanceText(), "before");
  // The text is still "before" from the unnotified change above, so any difference found next is
  // due to this call alone.
  EXPECT_EQ(mUtils->ModifyStringEntry(id.c_str(), "Host", "h2c", true), kOK);
  EXPECT_NE(instanceText(), "before");

  // Nothing matches: success, and the text stays even with notify.
  setInstanceText("before");
  EXPECT_EQ(mUtils->RemoveAllEntries(kVaros, "Host == 'nobody'", true), kOK);
  EXPECT_EQ(instanceText(), "before");
  EXPECT_EQ(mLog.Count("during RemoveAllEntries"), 0);
  EXPECT_EQ(mUtils->RemoveAllEntries(kVaros, "Host == 'h1'", false), kOK);
  EXPECT_EQ(instanceText(), "before");
  // Selecting by "h2c" also confirms that the second modification took effect. With h1 already
  // withdrawn, this empties the type.
  EXPECT_EQ(mUtils->RemoveAllEntries(kVaros, "Host == 'h2c'", true), kOK);
  EXPECT_NE(instanceText(), "before");
  EXPECT_EQ(find(kVaros, "TRUE")->length(), 0u);
}

// The service's own trader withdraws in-process; it must keep what the remote
// path does: nothing withdrawn leaves the instance text, failures are logged.
TEST_F(TradingServiceUtilsTest, LocalWithdrawalNotifiesOnlyWhenItRemovedOffers) {
  const auto local = Trader::CLocalRegister::Find(mRegister.in());
  ASSERT_NE(local, nullptr);
  // The null third argument supplies no export function; the fourth replaces the withdrawal. The
  // offer below is made through mUtils, which works on the same trader.
  CTradingServiceUtils utils(mLookup, mRegister, nullptr,
                             [local](const char* type, const char* constraint) {
                               return local->withdraw_matching(type, constraint);
                             });
  create(kVaros, {{"Host", "h1"}}, false);

  setInstanceText("before");
  EXPECT_EQ(utils.RemoveAllEntries(kVaros, "Host == 'nobody'", true), kOK);
  EXPECT_EQ(instanceText(), "before");
  EXPECT_EQ(utils.RemoveAllEntries(kVaros, "Host == 'h1'", true), kOK);
  EXPECT_NE(instanceText(), "before");
  EXPECT_EQ(find(kVaros, "TRUE")->length(), 0u);

  // The constraint lacks its right-hand operand. The exception raised by the local call must come
  // out as kFailure with the same log text that RemoteFailuresAreLoggedAndReported expects of the
  // remote path.
  EXPECT_EQ(utils.RemoveAllEntries(kVaros, "Host ==", false), kFail);
  EXPECT_EQ(
      mLog.WaitFor("CORBA exception: IllegalConstraint (Talix_Varos), during RemoveAllEntries"), 1);
  EXPECT_EQ(utils.RemoveAllEntries("No_Such_Type", "TRUE", false), kFail);
  EXPECT_EQ(
      mLog.WaitFor("CORBA exception: UnknownServiceType (No_Such_Type), during RemoveAllEntries"),
      1);
}

// Two programs that export within the same second, each with rand() unseeded
// (as every fresh process is): each export must still change the text, or the
// service would announce only the first of them.
TEST_F(TradingServiceUtilsTest, EveryNotifiedChangeChangesTheInstanceText) {
  std::string last = instanceText();
  // Each round is compared with the one before it, so the test demands that consecutive texts
  // differ, not that all of them do.
  for (int program = 0; program < 4; ++program) {
    std::srand(1);  // the state of a process that never seeded rand()
    create(kVaros, {{"Host", "h" + std::to_string(program)}}, true);
    const std::string now = instanceText();
    EXPECT_NE(now, last) << "export " << program;
    last = now;
  }
}

TEST_F(TradingServiceUtilsTest, OfferStaysUnstampedWhenTheStampIsRefused) {
  // A type whose Offer_ID may not be changed once present.
  CosTradingRepos::ServiceTypeRepository::PropStructSeq props;
  props.length(1);
  props[0].name = CORBA::string_dup("Offer_ID");
  props[0].value_type = CORBA::TypeCode::_duplicate(CORBA::_tc_string);
  // A read-only property may be given at export but not modified afterwards. Since the offer below
  // already carries Offer_ID, the export succeeds and the stamping step that follows is refused.
  props[0].mode = CosTradingRepos::ServiceTypeRepository::PROP_READONLY;
  mUtils->RegisterServiceType("Toolkit_Readonly", "IDL:ostrel.com/KoSync/KoORBSync:1.0", props);

  setInstanceText("before");
  CosTrading::PropertySeq properties = makeProperties({{"Offer_ID", "fixed"}});
  CORBA::String_var id;
  // Failure here does not mean that nothing was exported: the offer remains with its original
  // Offer_ID. The caller gets no id, and the instance text is left alone even though notify is
  // true.
  EXPECT_EQ(mUtils->CreateEntry("Toolkit_Readonly", mObject, properties, true, &id), kFail);
  EXPECT_EQ(id.in(), nullptr);
  EXPECT_EQ(instanceText(), "before");
  EXPECT_EQ(
      mLog.WaitFor("CORBA exception: ReadonlyProperty (Toolkit_Readonly), during CreateEntry"), 1);
  CosTrading::OfferSeq_var offers = find("Toolkit_Readonly", "TRUE");
  ASSERT_EQ(offers->length(), 1u);
  EXPECT_EQ(stringProperty(offers[0], "Offer_ID"), "fixed");
}

TEST_F(TradingServiceUtilsTest, ModifyStringEntryChangesOneStringProperty) {
  const std::string id = create(kVaros, {{"Host", "h1"}, {"User_Assigned_Name", "old"}});
  ASSERT_EQ(mUtils->ModifyStringEntry(id.c_str(), "User_Assigned_Name", "new name", false), kOK);
  // A property the offer did not have is added.
  ASSERT_EQ(mUtils->ModifyStringEntry(id.c_str(), "IP_Address", "10.77.0.1", false), kOK);
  CosTrading::OfferSeq_var offers = find(kVaros, "TRUE");
  ASSERT_EQ(offers->length(), 1u);
  EXPECT_EQ(stringProperty(offers[0], "User_Assigned_Name"), "new name");
  EXPECT_EQ(stringProperty(offers[0], "IP_Address"), "10.77.0.1");
  EXPECT_EQ(stringProperty(offers[0], "Host"), "h1");
  // Changing other properties must leave the stamp intact, as later modifications address the
  // offer by that id.
  EXPECT_EQ(stringProperty(offers[0], "Offer_ID"), id);
}

// Identifiers with a quote or a backslash select, and withdraw, exactly the
// offers they name.
TEST_F(TradingServiceUtilsTest, QuotedIdentifiersSelectExactlyTheirOffers) {
  // After C++ unescaping, the third entry is O\'Brien, and the two "back" entries hold one and two
  // backslashes. Put between plain quotes, "x' or TRUE or 'x" would close the literal early and
  // turn the constraint into one that matches every offer.
  const std::vector<std::string> ids = {
      "00-1b-21-3a-4f-5c", "O'Brien",    "O\\'Brien", "back\\slash", "back\\\\slash",
      "x' or TRUE or 'x",  "trailing\\", "'",         "\\",          ""};
  for (const std::string& id : ids) create(kVaros, {{"Host_ID", id}, {"Host", "h"}});
  // This offer has no Host_ID at all. It must not be selected by the empty identifier, and it is
  // the one that remains at the end.
  create(kVaros, {{"Host", "no host id"}});

  for (const std::string& id : ids) {
    const std::string constraint = "Host_ID == " + KoCORBAUtils::QuoteConstraintString(id);
    CosTrading::OfferSeq_var offers = find(kVaros, constraint);
    ASSERT_EQ(offers->length(), 1u) << constraint;
    EXPECT_EQ(stringProperty(offers[0], "Host_ID"), id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string constraint = "Host_ID == " + KoCORBAUtils::QuoteConstraintString(ids[i]);
    ASSERT_EQ(mUtils->RemoveAllEntries(kVaros, constraint.c_str(), false), kOK) << constraint;
    // Ten identifiers and the offer without one make eleven offers. After the first removal (i =
    // 0) ten are left, and after the last (i = 9) one is, which equals ids.size() - i each time.
    EXPECT_EQ(find(kVaros, "TRUE")->length(), ids.size() - i);
    EXPECT_EQ(find(kVaros, constraint)->length(), 0u);
  }
}

// The parentheses in the log text hold the service type, except for ModifyStringEntry, which is
// given an offer id and reports the property name instead.
TEST_F(TradingServiceUtilsTest, RemoteFailuresAreLoggedAndReported) {
  CosTrading::OfferSeq_var offers;
  EXPECT_EQ(mUtils->FindEntries("No_Such_Type", offers.out(), "TRUE"), kFail);
  EXPECT_EQ(mLog.WaitFor("CORBA exception: UnknownServiceType (No_Such_Type), during FindEntries"),
            1);
  EXPECT_EQ(mUtils->RemoveAllEntries(kVaros, "Host ==", false), kFail);
  EXPECT_EQ(
      mLog.WaitFor("CORBA exception: IllegalConstraint (Talix_Varos), during RemoveAllEntries"), 1);
  EXPECT_EQ(mUtils->ModifyStringEntry("0000000000000099Talix_Varos", "Host", "x", true), kFail);
  mLog.WaitFor("(Host), during ModifyStringEntry");
  // Whether the trader calls this id unknown or malformed is left open. The sum requires exactly
  // one of the two messages.
  EXPECT_EQ(mLog.Count("CORBA exception: UnknownOfferId (Host), during ModifyStringEntry") +
                mLog.Count("CORBA exception: IllegalOfferId (Host), during ModifyStringEntry"),
            1);
  CosTrading::PropertySeq properties = makeProperties({{"Host", "h"}});
  CORBA::String_var id;
  EXPECT_EQ(mUtils->CreateEntry("No_Such_Type", mObject, properties, true, &id), kFail);
  EXPECT_EQ(id.in(), nullptr);
  EXPECT_EQ(mLog.WaitFor("CORBA exception: UnknownServiceType (No_Such_Type), during CreateEntry"),
            1);
  // A wrongly typed property value.
  CosTrading::PropertySeq wrong;
  wrong.length(1);
  wrong[0].name = CORBA::string_dup("Host");
  // Talix_Varos defines Host as a string, so a CORBA long makes the trader refuse the export
  // itself and no offer appears.
  wrong[0].value <<= static_cast<CORBA::Long>(7);
  EXPECT_EQ(mUtils->CreateEntry(kVaros, mObject, wrong, false), kFail);
  EXPECT_EQ(mLog.WaitFor("CORBA exception: PropertyTypeMismatch (Talix_Varos), during CreateEntry"),
            1);
}

// Both interfaces are needed for IsValid, so each is also left out on its own. Every operation on
// the nil object must return normally and log its reason rather than raise an exception.
TEST_F(TradingServiceUtilsTest, NilInterfacesFailWithTheirOwnMessages) {
  CTradingServiceUtils nil(CosTrading::Lookup::_nil(), CosTrading::Register::_nil());
  EXPECT_FALSE(nil.IsValid());
  EXPECT_FALSE(CTradingServiceUtils(mLookup, CosTrading::Register::_nil()).IsValid());
  EXPECT_FALSE(CTradingServiceUtils(CosTrading::Lookup::_nil(), mRegister).IsValid());
  EXPECT_TRUE(mUtils->IsValid());

  mLog.Clear();
  CosTrading::OfferSeq_var offers;
  EXPECT_EQ(nil.FindEntries(kVaros, offers.out(), "TRUE"), kFail);
  CosTrading::PropertySeq properties;
  EXPECT_EQ(nil.CreateEntry(kVaros, mObject, properties, true), kFail);
  EXPECT_EQ(nil.ModifyStringEntry("id", "Host", "x", true), kFail);
  EXPECT_EQ(nil.RemoveAllEntries(kVaros, "TRUE", true), kFail);
  std::vector<std::string> types{"stale"};
  nil.GetTypes(types);
  // GetTypes has no result code, so an emptied vector is how its caller sees the failure; old
  // entries must not remain.
  EXPECT_TRUE(types.empty());
  CosTradingRepos::ServiceTypeRepository::PropStructSeq none;
  nil.RegisterServiceType("T", "IDL:T:1.0", none);

  // The six calls above produce six messages in all: two about the lookup interface and four about
  // the register.
  EXPECT_EQ(mLog.WaitFor("Couldn't remove entries due to NULL lookup interface.", 2), 2);
  EXPECT_EQ(mLog.WaitFor("Couldn't create entry due to NULL register interface.", 3), 3);
  EXPECT_EQ(mLog.WaitFor("Couldn't remove entries due to NULL register interface."), 1);
}

TEST_F(TradingServiceUtilsTest, OrbConstructorsFindTheTraderThroughThePreferences) {
  CORBA::String_var ior = TradingTest::ORB()->object_to_string(mLookup);
  CKoRegistry registry;
  // The constructors that take only an ORB find the trader through this entry, so it must be
  // written before they run.
  registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, ior.in());

  CTradingServiceUtils fromOrb(TradingTest::ORB());
  ASSERT_TRUE(fromOrb.IsValid());
  CTradingServiceUtils withTimeout(TradingTest::ORB(), 2500);
  ASSERT_TRUE(withTimeout.IsValid());
  std::vector<std::string> types;
  withTimeout.GetTypes(types);
  EXPECT_EQ(types.size(), 7u);
  CosTrading::PropertySeq properties = makeProperties({{"Host", "via prefs"}});
  EXPECT_EQ(fromOrb.CreateEntry(kVaros, mObject, properties, false), kOK);
  // The offer is exported through one object and found through the fixture's own, which proves
  // that the stored reference leads to this very trader.
  EXPECT_EQ(find(kVaros, "Host == 'via prefs'")->length(), 1u);

  // The ORB form of the catalogue registration goes the same way.
  KoCORBAUtils::RegisterServiceTypes(TradingTest::ORB());
  EXPECT_EQ(mLog.WaitFor(", but already registered", 7), 7);
  EXPECT_EQ(mLog.Count("Could not get TRADING SERVICE interface(s)"), 0);
}

TEST_F(TradingServiceUtilsTest, OrbConstructorGivesUpAfterTenAttempts) {
  // No trader published.
  const auto start = std::chrono::steady_clock::now();
  // The constructor blocks while it retries, so this test takes at least five seconds. It returns
  // with nil interfaces instead of throwing.
  CTradingServiceUtils fromOrb(TradingTest::ORB(), 2500);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(fromOrb.IsValid());
  // Ten pauses of 500 ms, the last one after the last failure.
  EXPECT_GE(elapsed, std::chrono::milliseconds(10 * 500));
  EXPECT_EQ(mLog.WaitFor("Could not get TRADING SERVICE interface(s)"), 1);
  CosTrading::OfferSeq_var offers;
  EXPECT_EQ(fromOrb.FindEntries(kVaros, offers.out(), "TRUE"), kFail);
  EXPECT_EQ(mLog.WaitFor("Couldn't remove entries due to NULL lookup interface."), 1);
  // The count is still one after FindEntries: a later call fails at once on the nil lookup and
  // does not start another round of attempts.
  EXPECT_EQ(mLog.Count("Could not get TRADING SERVICE interface(s)"), 1);
}

TEST_F(TradingServiceUtilsTest, GetLocalLookupIFReportsWhatTheIorGives) {
  CKoRegistry registry;
  // Nothing stored: the ORB's own exception passes through.
  EXPECT_THROW(CosTrading::Lookup_var(KoCORBAUtils::GetLocalLookupIF(TradingTest::ORB())),
               CORBA::BAD_PARAM);
  // A nil reference.
  CORBA::String_var nilIor = TradingTest::ORB()->object_to_string(CORBA::Object::_nil());
  registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, nilIor.in());
  EXPECT_THROW(CosTrading::Lookup_var(KoCORBAUtils::GetLocalLookupIF(TradingTest::ORB())),
               CORBA::BAD_OPERATION);
  // Something that is not a trader.
  CORBA::String_var notLookup = TradingTest::ORB()->object_to_string(mObject);
  // The reference is valid and its object answers, but COfferedObject denies being a
  // CosTrading::Lookup. It therefore ends in the same exception as the nil reference.
  registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, notLookup.in());
  EXPECT_THROW(CosTrading::Lookup_var(KoCORBAUtils::GetLocalLookupIF(TradingTest::ORB())),
               CORBA::BAD_OPERATION);
  // The trader.
  CORBA::String_var ior = TradingTest::ORB()->object_to_string(mLookup);
  registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, ior.in());
  CosTrading::Lookup_var lookup = KoCORBAUtils::GetLocalLookupIF(TradingTest::ORB());
  // The lookup obtained from the text is a separate reference, so the two are compared by the
  // object they denote and not by pointer.
  EXPECT_TRUE(lookup->_is_equivalent(mLookup));
}

TEST_F(TradingServiceUtilsTest, LogOfferInfoSendsOneLinePerOfferAndProperty) {
  CosTrading::OfferSeq_var none = new CosTrading::OfferSeq;
  KoCORBAUtils::LogOfferInfo("TradingTest", "Empty_Type", none);
  EXPECT_EQ(mLog.WaitFor("offers for type Empty_Type:"), 1);
  // An empty sequence still gets its heading, but no offer line.
  EXPECT_EQ(mLog.Count("offer 0 properties:"), 0);

  create(kVaros, {{"Host", "h1"}, {"User_Assigned_Name", "Desk A"}});
  CosTrading::OfferSeq_var offers = find(kVaros, "TRUE");
  KoCORBAUtils::LogOfferInfo("TradingTest", kVaros, offers);
  EXPECT_EQ(mLog.WaitFor("offers for type Talix_Varos:"), 1);
  EXPECT_EQ(mLog.WaitFor("   offer 0 properties:"), 1);
  EXPECT_EQ(mLog.WaitFor("Host = h1"), 1);
  EXPECT_EQ(mLog.WaitFor("User_Assigned_Name = Desk A"), 1);
  // Only the start of this line is matched, as the trader chooses the id. The property was not
  // passed to create; it comes from the stamp.
  EXPECT_EQ(mLog.WaitFor("Offer_ID = "), 1);
}

TEST_F(TradingServiceUtilsTest, LocalAddressComesFromThePreferences) {
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, "");
  EXPECT_EQ(KoCORBAUtils::GetLocalIPAddressOnTalixSubNet(), "");
  // The old content shows that an empty preference overwrites the caller's string rather than
  // leaving it untouched.
  std::wstring wide = L"stale";
  KoPorting::GetLocalHostIPAddress(wide);
  EXPECT_EQ(wide, L"");
  registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, "10.77.0.3");
  EXPECT_EQ(KoCORBAUtils::GetLocalIPAddressOnTalixSubNet(), "10.77.0.3");
  KoPorting::GetLocalHostIPAddress(wide);
  EXPECT_EQ(wide, L"10.77.0.3");
}

}  // namespace
