// The typed layer of each group interface of the system: a table of its
// operations (argument check and dispatch, the unmarshal side) and its proxy
// servant (the marshal side), handed to the generic core as one
// tGroupInterface entry. A new operation of an interface is one row of its
// table and one override of its proxy (the compiler asks for the override);
// README.md's Contributing section lists every other place it touches.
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

// One row per operation of an interface: how a receiver walks its arguments
// without unmarshalling them (check), and how it unmarshals them and calls
// the servant (call). The interface's proxy marshals the same arguments in
// the same order.
template <class Interface>
struct tOperation {
  const char* name;  // as the IDL spells it
  bool (*check)(CCdrCheck& in);
  void (*call)(typename Interface::_ptr_type servant, cdrStream& in);
};

bool noArguments(CCdrCheck&) {
  return true;
}

// The tGroupInterface functions of Interface: its operation table
// kOperations (an array of tOperation<Interface>) and its proxy servant Proxy.
template <class Interface, const auto& kOperations, class Proxy>
struct tTableInterface {
  static bool Dispatch(CORBA::Object_ptr target, const std::string& op, cdrStream& in) {
    for (const auto& operation : kOperations) {
      if (op != operation.name) continue;
      typename Interface::_var_type servant = Interface::_unchecked_narrow(target);
      operation.call(servant.in(), in);
      return true;
    }
    return false;
  }
  // An unknown operation passes: Dispatch reports it.
  static bool Check(const std::string& op, CCdrCheck& in) {
    for (const auto& operation : kOperations)
      if (op == operation.name) return operation.check(in);
    return true;
  }
  static PortableServer::ServantBase* MakeProxy(std::unique_ptr<CGroupSender> sender) {
    return new Proxy(std::move(sender));
  }
};

//------------------------------------------------------------------ Talix::Discovery

const tOperation<Talix::Discovery> kDiscoveryOperations[] = {
    {"Ping", [](CCdrCheck& in) { return in.String() && in.ObjectReference() && in.ULongLong(); },
     [](Talix::Discovery_ptr servant, cdrStream& in) {
       CORBA::String_var hostId = in.unmarshalString();
       CosTrading::Lookup_var lookup = CosTrading::Lookup::_unmarshalObjRef(in);
       CORBA::LongLong instance;
       instance <<= in;
       servant->Ping(hostId.in(), lookup.in(), instance);
     }},
    {"RebuildDatabase", &noArguments,
     [](Talix::Discovery_ptr servant, cdrStream&) { servant->RebuildDatabase(); }},
    {"ForceShutdown", &noArguments,
     [](Talix::Discovery_ptr servant, cdrStream&) { servant->ForceShutdown(); }},
    {"GenericSimpleMethod", [](CCdrCheck& in) { return in.ULong() && in.ULong() && in.String(); },
     [](Talix::Discovery_ptr servant, cdrStream& in) {
       CORBA::Long command, value;
       command <<= in;
       value <<= in;
       CORBA::String_var text = in.unmarshalString();
       servant->GenericSimpleMethod(command, value, text.in());
     }},
    {"GenericComplexMethod",
     [](CCdrCheck& in) {
       return in.ULong() && in.ULong() && in.ULong() && in.ULong() && in.OctetSequence() &&
              in.WStringSequence() && in.PrimitiveSequence(4) && in.PrimitiveSequence(4) &&
              in.BooleanSequence();
     },
     [](Talix::Discovery_ptr servant, cdrStream& in) {
       Talix::tGenericSendData data;
       data <<= in;
       servant->GenericComplexMethod(data);
     }},
};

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

//------------------------------------------------------------------ Talix::Logger

// The seven text members of a log record.
constexpr int kLogEventTexts = 7;

const tOperation<Talix::Logger> kLoggerOperations[] = {
    {"LogMessage",
     [](CCdrCheck& in) {
       bool ok = in.ULong() && in.ULong() && in.ULong() && in.ULong();
       for (int i = 0; i < kLogEventTexts && ok; ++i) ok = in.String();
       return ok;
     },
     [](Talix::Logger_ptr servant, cdrStream& in) {
       Talix::tLogEvent event;
       event <<= in;
       servant->LogMessage(event);
     }},
};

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

using tDiscovery = tTableInterface<Talix::Discovery, kDiscoveryOperations, CDiscoveryProxy>;
using tLogger = tTableInterface<Talix::Logger, kLoggerOperations, CLoggerProxy>;

const tGroupInterface kTalixInterfaces[] = {
    {"Talix::Discovery", "IDL:ostrel.com/Talix/Discovery:1.0", &tDiscovery::Dispatch,
     &tDiscovery::Check, &tDiscovery::MakeProxy, kDiscoveryMaxMessageBytes},
    {"Talix::Logger", "IDL:ostrel.com/Talix/Logger:1.0", &tLogger::Dispatch, &tLogger::Check,
     &tLogger::MakeProxy, kLoggerMaxMessageBytes},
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
