// engine_trader_host: a "remote host" for the engine's tests. Runs a real
// trader in its own process with the system's service types, holds offers made
// on request, and serves its Lookup through a thin forwarding servant that can
// delay or count queries, or hide Host_ID from what a query returns.
//
// Start: engine_trader_host <host id> [<max search card>]
// (the trader has the service's options; the second argument overrides its
// search limit, as an older service had it)
// Prints "LOOKUP <ior>", "PROBE <ior>" (an object that offers can name) and
// "READY", then reads commands from stdin, one per line, answering one line:
//   export <type index> <count> <hostid|host>   offers naming the host id in
//                                               Host_ID and Host, or in Host only
//   plant <type index> <id> <hostid|host>       one offer labelled with another
//                                               host's id (Host_ID and Host, or Host only)
//   lie <type index>                            queries of the type ignore the
//                                               constraint and return every offer
//   withdraw <type index>                       withdraws every offer of the type
//   removetype <type index>                     the trader forgets the type
//   delay <type index> <ms>                     queries of the type sleep first
//   hold <type index>                           queries of the type wait, counted
//                                               in flight, until released (then delayed)
//   release <type index>                        held queries of the type go on
//   striphostid <type index>                    results of the type lose Host_ID
//   count <type index>                          "COUNT <queries started>"
//   maxinflight                                 "MAX <most queries at once>"
//   inflight                                    "INFLIGHT <queries running now>"
//   deactivate                                  the probe object stops existing
//   quit
// Exits when stdin closes.
#include <CosTrading.hh>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/LinkInfo.h"
#include "support/CLocalTrader.h"
#include "support/CProbe.h"
#include "support/ProgramMain.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using DiscoveryEngine::kNumServiceTypes;
using DiscoveryEngine::sServiceTypes;

struct tTypeControl {
  std::atomic<int> delayMs{0};
  std::atomic<int> queries{0};
  std::atomic<bool> stripHostID{false};
  std::atomic<bool> ignoreConstraint{false};
  bool held = false;  // guarded by CLookupFront::mHoldLock
};

// Forwards every operation to the real trader's Lookup.
class CLookupFront : public virtual POA_CosTrading::Lookup {
 public:
  explicit CLookupFront(CosTrading::Lookup_ptr real)
      : mReal(CosTrading::Lookup::_duplicate(real)) {}

  tTypeControl mTypes[kNumServiceTypes];
  std::atomic<int> mInflight{0};
  std::atomic<int> mMaxInflight{0};

  // Holds (true) or releases (false) the queries of a type; releasing every
  // type when the process ends, so that no held query outlives the ORB.
  void Hold(tTypeControl* control, bool held) {
    {
      std::lock_guard<std::mutex> guard(mHoldLock);
      if (control) {
        control->held = held;
      } else {
        for (auto& type : mTypes) type.held = held;
      }
    }
    mHoldCond.notify_all();
  }

  void query(const char* type, const char* constr, const char* pref,
             const CosTrading::PolicySeq& policies,
             const CosTrading::Lookup::SpecifiedProps& desired, CORBA::ULong howMany,
             CosTrading::OfferSeq_out offers, CosTrading::OfferIterator_out iterator,
             CosTrading::PolicyNameSeq_out limits) override {
    tTypeControl* control = nullptr;
    for (int i = 0; i < kNumServiceTypes; ++i)
      if (std::strcmp(type, sServiceTypes[i]) == 0) control = &mTypes[i];
    const int now = ++mInflight;
    int seen = mMaxInflight.load();
    while (now > seen && !mMaxInflight.compare_exchange_weak(seen, now)) {
    }
    if (control) {
      ++control->queries;
      {
        std::unique_lock<std::mutex> lock(mHoldLock);
        mHoldCond.wait(lock, [control] { return !control->held; });
      }
      if (control->delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(control->delayMs.load()));
    }
    struct tLeave {
      std::atomic<int>& n;
      ~tLeave() { --n; }
    } leave{mInflight};
    const bool lie = control && control->ignoreConstraint;
    mReal->query(type, lie ? "TRUE" : constr, pref, policies, desired, howMany, offers, iterator,
                 limits);
    if (control && control->stripHostID) {
      CosTrading::OfferSeq& seq = *offers.ptr();
      for (CORBA::ULong o = 0; o < seq.length(); ++o) {
        CosTrading::PropertySeq kept;
        for (CORBA::ULong p = 0; p < seq[o].properties.length(); ++p) {
          if (std::strcmp(seq[o].properties[p].name.in(), "Host_ID") == 0) continue;
          kept.length(kept.length() + 1);
          kept[kept.length() - 1] = seq[o].properties[p];
        }
        seq[o].properties = kept;
      }
    }
  }

  CosTrading::Lookup_ptr lookup_if() override { return mReal->lookup_if(); }
  CosTrading::Register_ptr register_if() override { return mReal->register_if(); }
  CosTrading::Link_ptr link_if() override { return mReal->link_if(); }
  CosTrading::Proxy_ptr proxy_if() override { return mReal->proxy_if(); }
  CosTrading::Admin_ptr admin_if() override { return mReal->admin_if(); }
  CORBA::Boolean supports_modifiable_properties() override {
    return mReal->supports_modifiable_properties();
  }
  CORBA::Boolean supports_dynamic_properties() override {
    return mReal->supports_dynamic_properties();
  }
  CORBA::Boolean supports_proxy_offers() override { return mReal->supports_proxy_offers(); }
  CORBA::Object_ptr type_repos() override { return mReal->type_repos(); }
  CORBA::ULong def_search_card() override { return mReal->def_search_card(); }
  CORBA::ULong max_search_card() override { return mReal->max_search_card(); }
  CORBA::ULong def_match_card() override { return mReal->def_match_card(); }
  CORBA::ULong max_match_card() override { return mReal->max_match_card(); }
  CORBA::ULong def_return_card() override { return mReal->def_return_card(); }
  CORBA::ULong max_return_card() override { return mReal->max_return_card(); }
  CORBA::ULong max_list() override { return mReal->max_list(); }
  CORBA::ULong def_hop_count() override { return mReal->def_hop_count(); }
  CORBA::ULong max_hop_count() override { return mReal->max_hop_count(); }
  CosTrading::FollowOption def_follow_policy() override { return mReal->def_follow_policy(); }
  CosTrading::FollowOption max_follow_policy() override { return mReal->max_follow_policy(); }

 private:
  CosTrading::Lookup_var mReal;
  std::mutex mHoldLock;
  std::condition_variable mHoldCond;
};

CosTrading::PropertySeq offerProperties(const std::string& hostID, bool withHostID, int serial) {
  CosTrading::PropertySeq props;
  auto add = [&props](const char* name, const std::string& value) {
    props.length(props.length() + 1);
    props[props.length() - 1].name = CORBA::string_dup(name);
    props[props.length() - 1].value <<= value.c_str();
  };
  add("Host", hostID);
  add("IP_Address", "10.77.0." + std::to_string(serial % 250));
  add("Registration_Time", "serial-" + std::to_string(serial));
  if (withHostID) add("Host_ID", hostID);
  return props;
}

int typeIndex(std::istream& in) {
  int index = -1;
  in >> index;
  return index >= 0 && index < kNumServiceTypes ? index : -1;
}

// The host's trader with the service's options (and an older service's
// search limit when given), its Lookup behind the front, and the probe in a
// POA of its own so that it can stop existing alone.
class CTraderHost {
 public:
  CTraderHost(CORBA::ORB_ptr orb, std::string hostID, const char* maxSearchCard)
      : mOrb(CORBA::ORB::_duplicate(orb)), mHostID(std::move(hostID)) {
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = root->the_POAManager();
    CORBA::PolicyList none;
    mProbePOA = root->create_POA("Probe", manager, none);

    std::vector<const char*> options(
        KoCORBAUtils::kDiscoveryTraderOptions,
        KoCORBAUtils::kDiscoveryTraderOptions + KoCORBAUtils::kDiscoveryTraderOptionCount);
    if (maxSearchCard) options.insert(options.end(), {"-TSmax_search_card", maxSearchCard});
    mTrader = std::make_unique<TalixTest::CLocalTrader>(orb, root, static_cast<int>(options.size()),
                                                        options.data());
    manager->activate();
    KoCORBAUtils::RegisterServiceTypes(mTrader->Lookup(), mTrader->Register());
    mUtils = std::make_unique<CTradingServiceUtils>(mTrader->Lookup(), mTrader->Register());

    mFront = new CLookupFront(mTrader->Lookup());
    PortableServer::ObjectId_var frontID = root->activate_object(mFront.in());
    mFrontRef = root->id_to_reference(frontID);
    mProbe = new TalixTest::CProbe();
    mProbeID = mProbePOA->activate_object(mProbe.in());
    mProbeRef = mProbePOA->id_to_reference(mProbeID);
  }

  // No held query outlives the ORB; the trader goes before the ORB is destroyed.
  ~CTraderHost() {
    mFront->Hold(nullptr, false);
    mOrb->shutdown(true);
  }
  CTraderHost(const CTraderHost&) = delete;
  CTraderHost& operator=(const CTraderHost&) = delete;

  // Prints the references and READY, then answers each command line of in
  // with one line, until in closes or says quit.
  void Serve(std::istream& in, std::ostream& out) {
    CORBA::String_var frontIOR = mOrb->object_to_string(mFrontRef);
    CORBA::String_var probeIOR = mOrb->object_to_string(mProbeRef);
    out << "LOOKUP " << frontIOR.in() << "\nPROBE " << probeIOR.in() << "\nREADY" << std::endl;
    const auto commands = Commands();
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream args(line);
      std::string command;
      args >> command;
      if (command == "quit") break;
      const auto found = commands.find(command);
      out << (found == commands.end() ? "UNKNOWN" : found->second(args)) << std::endl;
    }
  }

 private:
  using tCommand = std::function<std::string(std::istream&)>;

  // Every command but quit: its arguments in, its reply out.
  std::map<std::string, tCommand> Commands() {
    // A command on the controls of the type that its first argument names.
    const auto onType = [this](std::function<void(tTypeControl&, std::istream&)> act) {
      return [this, act](std::istream& args) {
        const int index = typeIndex(args);
        if (index >= 0) act(mFront->mTypes[index], args);
        return std::string("OK");
      };
    };
    return {
        {"export",
         [this](std::istream& args) {
           const int index = typeIndex(args);
           int count = 0;
           std::string form;
           args >> count >> form;
           bool ok = true;
           for (int i = 0; index >= 0 && i < count; ++i)
             ok = Offer(index, mHostID, form != "host") && ok;
           return Reply(ok);
         }},
        {"plant",
         [this](std::istream& args) {
           const int index = typeIndex(args);
           std::string id, form;
           args >> id >> form;
           return Reply(index >= 0 && Offer(index, id, form != "host"));
         }},
        {"withdraw",
         [this](std::istream& args) {
           const int index = typeIndex(args);
           return Reply(index >= 0 &&
                        mUtils->RemoveAllEntries(sServiceTypes[index], "TRUE", false) == 0);
         }},
        {"removetype",
         [this](std::istream& args) {
           const int index = typeIndex(args);
           try {
             if (index >= 0) mTrader->Repository().remove_type(sServiceTypes[index]);
           } catch (...) {
             return Reply(false);
           }
           return Reply(true);
         }},
        {"hold", [this](std::istream& args) { return HoldType(args, true); }},
        {"release", [this](std::istream& args) { return HoldType(args, false); }},
        {"lie", onType([](tTypeControl& type, std::istream&) { type.ignoreConstraint = true; })},
        {"striphostid", onType([](tTypeControl& type, std::istream&) { type.stripHostID = true; })},
        {"delay", onType([](tTypeControl& type, std::istream& args) {
           int ms = 0;
           args >> ms;
           type.delayMs = ms;
         })},
        {"count",
         [this](std::istream& args) {
           const int index = typeIndex(args);
           return "COUNT " + std::to_string(index >= 0 ? mFront->mTypes[index].queries.load() : -1);
         }},
        {"maxinflight",
         [this](std::istream&) { return "MAX " + std::to_string(mFront->mMaxInflight.load()); }},
        {"inflight",
         [this](std::istream&) { return "INFLIGHT " + std::to_string(mFront->mInflight.load()); }},
        {"deactivate",
         [this](std::istream&) {
           mProbePOA->deactivate_object(mProbeID);
           return std::string("OK");
         }},
    };
  }

  static std::string Reply(bool ok) { return ok ? "OK" : "FAIL"; }

  // One offer of the type naming the probe, labelled with hostID.
  bool Offer(int index, const std::string& hostID, bool withHostID) {
    CosTrading::PropertySeq props = offerProperties(hostID, withHostID, ++mSerial);
    return mUtils->CreateEntry(sServiceTypes[index], mProbeRef, props, false) == 0;
  }

  std::string HoldType(std::istream& args, bool held) {
    const int index = typeIndex(args);
    if (index >= 0) mFront->Hold(&mFront->mTypes[index], held);
    return Reply(index >= 0);
  }

  CORBA::ORB_var mOrb;
  const std::string mHostID;
  PortableServer::POA_var mProbePOA;
  std::unique_ptr<TalixTest::CLocalTrader> mTrader;
  std::unique_ptr<CTradingServiceUtils> mUtils;
  PortableServer::Servant_var<CLookupFront> mFront;
  PortableServer::Servant_var<TalixTest::CProbe> mProbe;
  PortableServer::ObjectId_var mProbeID;
  CORBA::Object_var mFrontRef;
  CORBA::Object_var mProbeRef;
  int mSerial = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: engine_trader_host <host id> [<max search card>]\n";
    return 2;
  }
  return TalixTest::RunReportingErrors("engine_trader_host", [&] {
    int orbArgc = 1;
    char* orbArgv[] = {argv[0], nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv);
    {
      CTraderHost host(orb, argv[1], argc > 2 ? argv[2] : nullptr);
      host.Serve(std::cin, std::cout);
    }
    orb->destroy();
    return 0;
  });
}
