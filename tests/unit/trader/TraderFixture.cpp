/*
 * Starts one ORB for the whole process and builds a new trader for each test. Orb, RootPoa and
 * SomeObject each run Init first, so whichever is called first brings up the ORB, the root POA and
 * the shared dummy object. SetUp calls MakeTrader, which stores the trader and the references that
 * AddType, Export and Query work through. TearDown lets go of the trader first and then of those
 * references, while the ORB stays up for the next test.
 */
#include "TraderFixture.h"

#include <mutex>

namespace TraderTest {
namespace {

// Set once by Init and kept until the process ends. The accessors return them without duplicating,
// so callers must not release what they get.
CORBA::ORB_var sOrb;
PortableServer::POA_var sRoot;
CORBA::Object_var sObject;

// A servant behind the reference every test exports.
class CDummy : public POA_CosTrading::OfferIdIterator {
 public:
  CORBA::ULong max_left() override { return 0; }
  CORBA::Boolean next_n(CORBA::ULong, CosTrading::OfferIdSeq_out ids) override {
    // A variable-length out sequence must be set even when there is nothing to return; a null one
    // is not a legal result.
    ids = new CosTrading::OfferIdSeq;
    return false;
  }
  void destroy() override {}
};

void Init() {
  static std::once_flag once;
  // Later calls, from whatever thread, wait for the first to finish and then skip the block.
  std::call_once(once, [] {
    int argc = 1;
    char arg0[] = "trader_tests";
    char* argv[] = {arg0, nullptr};
    sOrb = CORBA::ORB_init(argc, argv, "omniORB4");
    CORBA::Object_var obj = sOrb->resolve_initial_references("RootPOA");
    sRoot = PortableServer::POA::_narrow(obj.in());
    PortableServer::POAManager_var mgr = sRoot->the_POAManager();
    // A POA manager starts out holding requests; until it is activated, calls to objects in this
    // POA would not be dispatched.
    mgr->activate();
    auto* dummy = new CDummy;
    PortableServer::ObjectId_var id = sRoot->activate_object(dummy);
    // The POA took its own reference on activation, so dropping the creator's leaves the POA as
    // sole owner.
    dummy->_remove_ref();
    sObject = sRoot->id_to_reference(id.in());
  });
}

}  // namespace

CORBA::ORB_ptr Orb() {
  Init();
  return sOrb.in();
}

PortableServer::POA_ptr RootPoa() {
  Init();
  return sRoot.in();
}

CORBA::Object_ptr SomeObject() {
  Init();
  return sObject.in();
}

CosTrading::Property Prop(const char* name, const CORBA::Any& value) {
  CosTrading::Property p;
  p.name = name;
  p.value = value;
  return p;
}

namespace {

// The argument type picks the Any insertion operator, so Long and ULong values get different type
// codes.
template <class T>
CORBA::Any AnyOf(T v) {
  CORBA::Any a;
  a <<= v;
  return a;
}

}  // namespace

CORBA::Any Str(const char* s) {
  return AnyOf(s);
}
CORBA::Any Long(CORBA::Long v) {
  return AnyOf(v);
}
CORBA::Any ULong(CORBA::ULong v) {
  return AnyOf(v);
}
CORBA::Any Double(CORBA::Double v) {
  return AnyOf(v);
}
CORBA::Any Bool(bool v) {
  CORBA::Any a;
  // Booleans need this wrapper, because the C++ mapping does not guarantee them a type distinct
  // from other small types.
  a <<= CORBA::Any::from_boolean(v);
  return a;
}

Repos::PropStruct Def(const char* name, CORBA::TypeCode_ptr tc, Repos::PropertyMode mode) {
  Repos::PropStruct ps;
  ps.name = name;
  // The struct member releases its type code when destroyed, while tc is only borrowed, so it
  // needs a reference of its own.
  ps.value_type = CORBA::TypeCode::_duplicate(tc);
  ps.mode = mode;
  return ps;
}

std::string StrProp(const CosTrading::PropertySeq& props, const char* name) {
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    const char* s = nullptr;
    // The extracted pointer belongs to the Any and is copied into the returned string. A property
    // of the right name holding another type does not match, so the search goes on and may end in
    // "".
    if (std::string(props[i].name.in()) == name && (props[i].value >>= s)) return s;
  }
  return "";
}

void TraderFixture::SetUp() {
  MakeTrader({"-TSthreadsafe", "-TSconformance", "standalone", "-TSdef_follow_policy", "local_only",
              "-TSmax_follow_policy", "local_only", "-TSmax_return_card", "128",
              "-TSmax_search_card", "256", "-TSmax_match_card", "128"});
}

void TraderFixture::TearDown() {
  mTrader.reset();
  mLookup = CosTrading::Lookup::_nil();
  mRegister = CosTrading::Register::_nil();
  mAdmin = CosTrading::Admin::_nil();
  mRepos = CosTradingRepos::ServiceTypeRepository::_nil();
}

void TraderFixture::MakeTrader(const std::vector<std::string>& options) {
  // The first entry stands in for the program name. The others point into options, which outlives
  // the call.
  std::vector<const char*> argv{"dummy"};
  for (const auto& o : options) argv.push_back(o.c_str());
  mTrader = Trader::CTraderFactory::create_trader(Orb(), RootPoa(), static_cast<int>(argv.size()),
                                                  argv.data());
  // The component accessors lend their references, while the _var members release theirs; hence
  // the duplicates.
  mLookup = CosTrading::Lookup::_duplicate(mTrader->trading_components().lookup_if());
  mRegister = CosTrading::Register::_duplicate(mTrader->trading_components().register_if());
  mAdmin = CosTrading::Admin::_duplicate(mTrader->trading_components().admin_if());
  // The attribute is typed as a plain object, so it has to be narrowed before repository calls can
  // be made.
  CORBA::Object_var repos = mLookup->type_repos();
  mRepos = CosTradingRepos::ServiceTypeRepository::_narrow(repos.in());
}

void TraderFixture::AddType(const char* name, std::initializer_list<Repos::PropStruct> props,
                            std::initializer_list<const char*> supers, const char* ifName) {
  mRepos->add_type(name, ifName, SeqOf<Repos::PropStructSeq>(props),
                   SeqOf<Repos::ServiceTypeNameSeq>(supers));
}

std::string TraderFixture::Export(const char* type, const CosTrading::PropertySeq& props) {
  // The prefix is the C++ mapping's way round the keyword export. Every offer names the same dummy
  // object, so tests tell offers apart by type and properties.
  CORBA::String_var id = mRegister->_cxx_export(SomeObject(), type, props);
  return id.in();
}

CosTrading::OfferSeq* TraderFixture::Query(const char* type, const char* constr, const char* pref,
                                           const CosTrading::PolicySeq& policies) {
  CosTrading::Lookup::SpecifiedProps desired;
  desired._d(CosTrading::Lookup::all);
  CosTrading::OfferSeq_var offers;
  CosTrading::OfferIterator_var itr;
  CosTrading::PolicyNameSeq_var limits;
  mLookup->query(type, constr, pref, policies, desired, 1000, offers.out(), itr.out(),
                 limits.out());
  // Gives up ownership to the caller, who should hold the result in an OfferSeq_var.
  return offers._retn();
}

}  // namespace TraderTest
