// The typed layer of each group interface of the system: its proxy servant
// (marshal side), its argument check and its dispatch function (unmarshal
// side), handed to the generic core as one tGroupInterface entry.
#include <Miop/MiopTalix.h>

#include <cstring>

#include "GroupCore.h"

namespace Miop {
namespace {

[[noreturn]] void refuseTwoWay() {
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
  CORBA::Boolean _non_existent() override { refuseTwoWay(); }

 private:
  void SendEmpty(const char* operation) {
    CRequestWriter w(mSender->profile(), operation, mSender->NextRequestId());
    mSender->Send(w.Finish());
  }
};

bool dispatchDiscovery(CORBA::Object_ptr target, const std::string& op, cdrStream& in) {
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

bool checkDiscovery(const std::string& op, CCdrCheck& in) {
  if (op == "Ping") return in.String() && in.ObjectReference() && in.ULongLong();
  if (op == "GenericSimpleMethod") return in.ULong() && in.ULong() && in.String();
  if (op == "GenericComplexMethod")
    return in.ULong() && in.ULong() && in.ULong() && in.ULong() && in.OctetSequence() &&
           in.WStringSequence() && in.PrimitiveSequence(4) && in.PrimitiveSequence(4) &&
           in.BooleanSequence();
  return true;
}

PortableServer::ServantBase* makeDiscoveryProxy(std::unique_ptr<CGroupSender> sender) {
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
  CORBA::Boolean _non_existent() override { refuseTwoWay(); }
};

bool dispatchLogger(CORBA::Object_ptr target, const std::string& op, cdrStream& in) {
  if (op != "LogMessage") return false;
  Talix::Logger_var servant = Talix::Logger::_unchecked_narrow(target);
  Talix::tLogEvent event;
  event <<= in;
  servant->LogMessage(event);
  return true;
}

bool checkLogger(const std::string& op, CCdrCheck& in) {
  if (op != "LogMessage") return true;
  bool ok = in.ULong() && in.ULong() && in.ULong() && in.ULong();
  for (int i = 0; i < 7 && ok; ++i) ok = in.String();  // the seven text members
  return ok;
}

PortableServer::ServantBase* makeLoggerProxy(std::unique_ptr<CGroupSender> sender) {
  return new CLoggerProxy(std::move(sender));
}

const tGroupInterface kTalixInterfaces[] = {
    {"Talix::Discovery", "IDL:ostrel.com/Talix/Discovery:1.0", &dispatchDiscovery, &checkDiscovery,
     &makeDiscoveryProxy, kDiscoveryMaxMessageBytes},
    {"Talix::Logger", "IDL:ostrel.com/Talix/Logger:1.0", &dispatchLogger, &checkLogger,
     &makeLoggerProxy, kLoggerMaxMessageBytes},
};

const tGroupInterface* findTalixInterface(const char* name) {
  for (const auto& i : kTalixInterfaces)
    if (std::strcmp(name, i.name) == 0) return &i;
  return nullptr;
}

}  // namespace

bool ArgumentsWellFormed(const char* interfaceName, const std::vector<std::uint8_t>& message,
                         const tParsedRequest& request) {
  const tGroupInterface* iface = findTalixInterface(interfaceName);
  return iface != nullptr && ArgumentsWellFormed(*iface, message, request);
}

template <>
Talix::Discovery_ptr ResolveGroup<Talix::Discovery>(CORBA::ORB_ptr orb, const char* url,
                                                    const tSendOptions& options) {
  CORBA::Object_var obj = ResolveGroupObject(orb, url, options, kTalixInterfaces[0]);
  return Talix::Discovery::_unchecked_narrow(obj.in());
}

template <>
Talix::Logger_ptr ResolveGroup<Talix::Logger>(CORBA::ORB_ptr orb, const char* url,
                                              const tSendOptions& options) {
  CORBA::Object_var obj = ResolveGroupObject(orb, url, options, kTalixInterfaces[1]);
  return Talix::Logger::_unchecked_narrow(obj.in());
}

}  // namespace Miop
