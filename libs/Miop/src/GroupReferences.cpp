// Group references: a proxy servant per group, activated in a private POA of
// the ORB, whose one-way upcalls marshal the request and multicast it. A call
// on the reference is a colocated call, so the caller gets a real typed
// reference and returns as soon as the datagrams are handed to the kernel.
//
// The typed layer of each group interface lives here too: its proxy servant
// (marshal side) and its dispatch function (unmarshal side).
#include "GroupCore.h"

#include <mutex>

namespace Miop {
namespace {

const char kSenderPoaName[] = "MiopGroupReferences";
const char kKeySeparator = '|';

std::mutex sPoaMutex;  // serialises finding or creating the private POA

PortableServer::POA_ptr SenderPoa(CORBA::ORB_ptr orb) {
  std::lock_guard<std::mutex> guard(sPoaMutex);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
  try {
    return root->find_POA(kSenderPoaName, false);
  } catch (const PortableServer::POA::AdapterNonExistent&) {
  }
  CORBA::PolicyList policies;
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POA_var poa =
      root->create_POA(kSenderPoaName, PortableServer::POAManager::_nil(), policies);
  policies[0]->destroy();
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  return poa._retn();
}

[[noreturn]] void RefuseTwoWay() {
  // A group has no single peer that could reply.
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}

// What every proxy servant shares: the sender, and refusal of the two-way
// operations that every object has.
class CProxyBase {
 protected:
  explicit CProxyBase(std::unique_ptr<CGroupSender> sender) : mSender(std::move(sender)) {}
  std::unique_ptr<CGroupSender> mSender;
};

//------------------------------------------------------------------ Talix::Discovery

class CDiscoveryProxy : public POA_Talix::Discovery, private CProxyBase {
 public:
  explicit CDiscoveryProxy(std::unique_ptr<CGroupSender> sender) : CProxyBase(std::move(sender)) {}

  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override {
    CRequestWriter w(mSender->profile(), "Ping", mSender->NextRequestId());
    cdrStream& s = w.body();
    s.marshalString(hostId);
    CosTrading::Lookup::_marshalObjRef(lookup, s);
    instance >>= s;
    mSender->Send(w.Finish());
  }
  void RebuildDatabase() override { SendEmpty("RebuildDatabase"); }
  void ForceShutdown() override { SendEmpty("ForceShutdown"); }
  void GenericSimpleMethod(CORBA::Long command, CORBA::Long value, const char* text) override {
    CRequestWriter w(mSender->profile(), "GenericSimpleMethod", mSender->NextRequestId());
    cdrStream& s = w.body();
    command >>= s;
    value >>= s;
    s.marshalString(text);
    mSender->Send(w.Finish());
  }
  void GenericComplexMethod(const Talix::tGenericSendData& data) override {
    CRequestWriter w(mSender->profile(), "GenericComplexMethod", mSender->NextRequestId());
    data >>= w.body();
    mSender->Send(w.Finish());
  }
  CORBA::Boolean _non_existent() override { RefuseTwoWay(); }

 private:
  void SendEmpty(const char* operation) {
    CRequestWriter w(mSender->profile(), operation, mSender->NextRequestId());
    mSender->Send(w.Finish());
  }
};

bool DispatchDiscovery(CORBA::Object_ptr target, const std::string& op, cdrStream& in) {
  Talix::Discovery_var servant = Talix::Discovery::_unchecked_narrow(target);
  if (op == "Ping") {
    CORBA::String_var hostId = in.unmarshalString();
    CosTrading::Lookup_var lookup = CosTrading::Lookup::_unmarshalObjRef(in);
    CORBA::LongLong instance;
    instance <<= in;
    servant->Ping(hostId.in(), lookup.in(), instance);
  } else if (op == "RebuildDatabase") {
    servant->RebuildDatabase();
  } else if (op == "ForceShutdown") {
    servant->ForceShutdown();
  } else if (op == "GenericSimpleMethod") {
    CORBA::Long command, value;
    command <<= in;
    value <<= in;
    CORBA::String_var text = in.unmarshalString();
    servant->GenericSimpleMethod(command, value, text.in());
  } else if (op == "GenericComplexMethod") {
    Talix::tGenericSendData data;
    data <<= in;
    servant->GenericComplexMethod(data);
  } else {
    return false;
  }
  return true;
}

bool CheckDiscovery(const std::string& op, CCdrCheck& in) {
  if (op == "Ping") return in.String() && in.ObjectReference() && in.ULongLong();
  if (op == "GenericSimpleMethod") return in.ULong() && in.ULong() && in.String();
  if (op == "GenericComplexMethod")
    return in.ULong() && in.ULong() && in.ULong() && in.ULong() && in.OctetSequence() &&
           in.WStringSequence() && in.PrimitiveSequence(4) && in.PrimitiveSequence(4) &&
           in.BooleanSequence();
  return true;
}

PortableServer::ServantBase* MakeDiscoveryProxy(std::unique_ptr<CGroupSender> sender) {
  return new CDiscoveryProxy(std::move(sender));
}

//------------------------------------------------------------------ Talix::Logger

class CLoggerProxy : public POA_Talix::Logger, private CProxyBase {
 public:
  explicit CLoggerProxy(std::unique_ptr<CGroupSender> sender) : CProxyBase(std::move(sender)) {}

  void LogMessage(const Talix::tLogEvent& event) override {
    CRequestWriter w(mSender->profile(), "LogMessage", mSender->NextRequestId());
    event >>= w.body();
    mSender->Send(w.Finish());
  }
  CORBA::Boolean _non_existent() override { RefuseTwoWay(); }
};

bool DispatchLogger(CORBA::Object_ptr target, const std::string& op, cdrStream& in) {
  if (op != "LogMessage") return false;
  Talix::Logger_var servant = Talix::Logger::_unchecked_narrow(target);
  Talix::tLogEvent event;
  event <<= in;
  servant->LogMessage(event);
  return true;
}

bool CheckLogger(const std::string& op, CCdrCheck& in) {
  if (op != "LogMessage") return true;
  bool ok = in.ULong() && in.ULong() && in.ULong() && in.ULong();
  for (int i = 0; i < 7 && ok; ++i) ok = in.String();  // the seven text members
  return ok;
}

PortableServer::ServantBase* MakeLoggerProxy(std::unique_ptr<CGroupSender> sender) {
  return new CLoggerProxy(std::move(sender));
}

//------------------------------------------------------------------ the table

const tGroupInterface kInterfaces[] = {
    {"Talix::Discovery", "IDL:ostrel.com/Talix/Discovery:1.0", &DispatchDiscovery, &CheckDiscovery,
     &MakeDiscoveryProxy, kDiscoveryMaxMessageBytes},
    {"Talix::Logger", "IDL:ostrel.com/Talix/Logger:1.0", &DispatchLogger, &CheckLogger,
     &MakeLoggerProxy, kLoggerMaxMessageBytes},
};

std::string ProxyKey(const char* interfaceName, const tGroupUrl& url, const tSendOptions& options) {
  const char sep = kKeySeparator;
  return std::string(interfaceName) + sep + FormatGroupUrl(url) + sep + options.interfaceAddress +
         sep + std::to_string(options.ttl) + sep + (options.loopback ? "1" : "0") + sep +
         std::to_string(options.maxDatagramSize);
}

}  // namespace

const tGroupInterface* FindGroupInterface(const std::string& name) {
  for (const auto& i : kInterfaces)
    if (name == i.name) return &i;
  return nullptr;
}

bool ArgumentsWellFormed(const char* interfaceName, const std::vector<std::uint8_t>& message,
                         const tParsedRequest& request) {
  const tGroupInterface* iface = FindGroupInterface(interfaceName);
  if (iface == nullptr) return false;
  CCdrCheck in(message.data(), message.size(), request.bodyOffset, request.littleEndian,
               request.charCodeSet, request.wcharCodeSet);
  return iface->check(request.operation, in) && in.ok();
}

CORBA::Object_ptr ResolveGroupObject(CORBA::ORB_ptr orb, const char* url,
                                     const tSendOptions& options, const char* interfaceName) {
  const tGroupUrl parsed = ParseGroupUrl(url);
  const tGroupInterface* iface = FindGroupInterface(interfaceName);
  if (iface == nullptr) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  PortableServer::POA_var poa = SenderPoa(orb);
  PortableServer::ObjectId_var oid =
      PortableServer::string_to_ObjectId(ProxyKey(interfaceName, parsed, options).c_str());
  try {
    return poa->id_to_reference(oid.in());
  } catch (const PortableServer::POA::ObjectNotActive&) {
  }
  PortableServer::ServantBase_var servant =
      iface->makeProxy(std::unique_ptr<CGroupSender>(new CGroupSender(parsed, options)));
  try {
    poa->activate_object_with_id(oid.in(), servant.in());
  } catch (const PortableServer::POA::ObjectAlreadyActive&) {
    // Another thread resolved the same group at the same moment; use its proxy.
  }
  return poa->id_to_reference(oid.in());
}

bool DescribeGroupReference(CORBA::ORB_ptr orb, CORBA::Object_ptr group, tGroupUrl& url,
                            std::string& interfaceName) {
  if (CORBA::is_nil(group)) return false;
  try {
    PortableServer::POA_var poa = SenderPoa(orb);
    PortableServer::ObjectId_var oid = poa->reference_to_id(group);
    CORBA::String_var key = PortableServer::ObjectId_to_string(oid.in());
    const std::string text = key.in();
    const std::size_t first = text.find(kKeySeparator);
    const std::size_t second = text.find(kKeySeparator, first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    interfaceName = text.substr(0, first);
    url = ParseGroupUrl(text.substr(first + 1, second - first - 1).c_str());
    return FindGroupInterface(interfaceName) != nullptr;
  } catch (const CORBA::Exception&) {
    return false;
  }
}

template <>
Talix::Discovery_ptr ResolveGroup<Talix::Discovery>(CORBA::ORB_ptr orb, const char* url,
                                                    const tSendOptions& options) {
  CORBA::Object_var obj = ResolveGroupObject(orb, url, options, "Talix::Discovery");
  return Talix::Discovery::_unchecked_narrow(obj.in());
}

template <>
Talix::Logger_ptr ResolveGroup<Talix::Logger>(CORBA::ORB_ptr orb, const char* url,
                                              const tSendOptions& options) {
  CORBA::Object_var obj = ResolveGroupObject(orb, url, options, "Talix::Logger");
  return Talix::Logger::_unchecked_narrow(obj.in());
}

}  // namespace Miop
