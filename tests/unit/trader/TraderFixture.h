// A real omniORB ORB for the whole test binary and a fresh trader per test.
#pragma once

#include <Trader/Trader.h>

#include "TraderCore.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace TraderTest {

using Repos = CosTradingRepos::ServiceTypeRepository;

CORBA::ORB_ptr Orb();               // borrowed; initialised on first use
PortableServer::POA_ptr RootPoa();  // borrowed; its manager is active

// A CORBA object to export: any valid reference will do.
CORBA::Object_ptr SomeObject();  // borrowed

CosTrading::Property Prop(const char* name, const CORBA::Any& value);
CORBA::Any Str(const char* s);
CORBA::Any Long(CORBA::Long v);
CORBA::Any ULong(CORBA::ULong v);
CORBA::Any Double(CORBA::Double v);
CORBA::Any Bool(bool v);
// An IDL sequence of the items, in order.
template <typename Seq, typename Item>
Seq SeqOf(std::initializer_list<Item> items) {
  Seq seq;
  seq.length(static_cast<CORBA::ULong>(items.size()));
  CORBA::ULong i = 0;
  for (const auto& item : items) seq[i++] = item;
  return seq;
}

inline CosTrading::PropertySeq Props(std::initializer_list<CosTrading::Property> props) {
  return SeqOf<CosTrading::PropertySeq>(props);
}
Repos::PropStruct Def(const char* name, CORBA::TypeCode_ptr tc,
                      Repos::PropertyMode mode = Repos::PROP_NORMAL);

// A trader made by the factory with the service's options, its repository narrowed.
class TraderFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the trader with these -TS* options (in place of the service's).
  void MakeTrader(const std::vector<std::string>& options);

  // Adds a type with the given definitions and super types.
  void AddType(const char* name, std::initializer_list<Repos::PropStruct> props,
               std::initializer_list<const char*> supers = {},
               const char* ifName = "IDL:Test/T:1.0");

  std::string Export(const char* type, const CosTrading::PropertySeq& props);

  // A query with default policies, all properties, how_many 1000; returns the offers.
  CosTrading::OfferSeq* Query(const char* type, const char* constr, const char* pref = "",
                              const CosTrading::PolicySeq& policies = CosTrading::PolicySeq());

  std::unique_ptr<Trader::CTrader> mTrader;
  CosTrading::Lookup_var mLookup;
  CosTrading::Register_var mRegister;
  CosTrading::Admin_var mAdmin;
  CosTradingRepos::ServiceTypeRepository_var mRepos;
};

// The string value of property name in props ("" when absent).
std::string StrProp(const CosTrading::PropertySeq& props, const char* name);

}  // namespace TraderTest
