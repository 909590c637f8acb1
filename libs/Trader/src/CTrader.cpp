#include <Trader/CTrader.h>

#include "TraderParts.h"

#include <Trader/CServiceTypeRepository.h>

#include <atomic>
#include <string>
#include <vector>

namespace Trader {

namespace detail {

CORBA::Object_ptr Activate(PortableServer::POA_ptr poa, PortableServer::ServantBase* servant,
                           const char* name, std::vector<PortableServer::ObjectId_var>& ids) {
  PortableServer::ObjectId_var id;
  try {
    id = poa->activate_object(servant);
  } catch (const PortableServer::POA::WrongPolicy&) {
    static std::atomic<unsigned long> counter{0};
    const std::string text = std::string("Trader-") + name + "-" + std::to_string(++counter);
    id = PortableServer::string_to_ObjectId(text.c_str());
    poa->activate_object_with_id(id.in(), servant);
  }
  CORBA::Object_ptr ref = poa->id_to_reference(id.in());
  ids.push_back(id._retn());
  return ref;
}

}  // namespace detail

CTrader::SupportAttributes::SupportAttributes(std::shared_ptr<detail::CTraderCore> core)
    : mCore(std::move(core)) {}

CORBA::Object_ptr CTrader::SupportAttributes::type_repos() const {
  // Borrowed: the core keeps its own reference; hand out that one.
  CORBA::Object_var ref = mCore->typeRepos();
  return ref.in();  // still held by the core
}

void CTrader::SupportAttributes::type_repos(CORBA::Object_ptr repos) {
  CORBA::Object_var old = mCore->setTypeRepos(repos);
}

CORBA::Boolean CTrader::SupportAttributes::supports_modifiable_properties() const {
  return mCore->attributes().supportsModifiable;
}
CORBA::Boolean CTrader::SupportAttributes::supports_dynamic_properties() const {
  return mCore->attributes().supportsDynamic;
}
CORBA::Boolean CTrader::SupportAttributes::supports_proxy_offers() const {
  return mCore->attributes().supportsProxy;
}

CosTrading::Lookup_ptr CTrader::TradingComponents::lookup_if() const {
  return mLookup.in();
}
CosTrading::Register_ptr CTrader::TradingComponents::register_if() const {
  return mRegister.in();
}
CosTrading::Admin_ptr CTrader::TradingComponents::admin_if() const {
  return mAdmin.in();
}
CosTrading::Link_ptr CTrader::TradingComponents::link_if() const {
  return CosTrading::Link::_nil();
}
CosTrading::Proxy_ptr CTrader::TradingComponents::proxy_if() const {
  return CosTrading::Proxy::_nil();
}

CTrader::CTrader(std::shared_ptr<detail::CTraderCore> core, PortableServer::POA_ptr poa)
    : mCore(std::move(core)),
      mPoa(PortableServer::POA::_duplicate(poa)),
      mServants(std::make_unique<Servants>()),
      mSupport(mCore) {}

CTrader::~CTrader() {
  if (!mServants) return;
  for (auto& id : mServants->ids) {
    try {
      mPoa->deactivate_object(id.in());
    } catch (...) {
      // The POA or the ORB is already gone; the servants go with our references below.
    }
  }
}

}  // namespace Trader
