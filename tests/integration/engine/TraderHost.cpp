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
#include <Trader/Trader.h>
#include <CosTrading.hh>
#include <KoSync.hh>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/LinkInfo.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using DiscoveryEngine::kNumServiceTypes;
using DiscoveryEngine::sServiceTypes;

class CProbe : public virtual POA_KoSync::KoORBSync {
 public:
  void Sync() override {}
};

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: engine_trader_host <host id> [<max search card>]\n";
    return 2;
  }
  const std::string hostID = argv[1];
  try {
    int orbArgc = 1;
    char* orbArgv[] = {argv[0], nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv);
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = root->the_POAManager();

    // The probe lives in a POA of its own so that it can stop existing alone.
    CORBA::PolicyList none;
    PortableServer::POA_var probePOA = root->create_POA("Probe", manager, none);

    // The service's own trader options; an older service's search limit when given.
    std::vector<const char*> options(
        KoCORBAUtils::kDiscoveryTraderOptions,
        KoCORBAUtils::kDiscoveryTraderOptions + KoCORBAUtils::kDiscoveryTraderOptionCount);
    if (argc > 2) {
      options.push_back("-TSmax_search_card");
      options.push_back(argv[2]);
    }
    std::unique_ptr<Trader::CTrader> trader = Trader::CTraderFactory::create_trader(
        orb, root, static_cast<int>(options.size()), options.data());
    auto repository = std::make_unique<Trader::CServiceTypeRepository>();
    PortableServer::ObjectId_var repoID = root->activate_object(repository.get());
    CORBA::Object_var repoRef = root->id_to_reference(repoID);
    trader->support_attributes().type_repos(repoRef);
    CosTrading::Lookup_var lookup =
        CosTrading::Lookup::_duplicate(trader->trading_components().lookup_if());
    CosTrading::Register_var reg =
        CosTrading::Register::_duplicate(trader->trading_components().register_if());
    manager->activate();
    KoCORBAUtils::RegisterServiceTypes(lookup, reg);
    CTradingServiceUtils utils(lookup, reg);

    auto front = std::make_unique<CLookupFront>(lookup);
    PortableServer::ObjectId_var frontID = root->activate_object(front.get());
    CORBA::Object_var frontRef = root->id_to_reference(frontID);
    auto probe = std::make_unique<CProbe>();
    PortableServer::ObjectId_var probeID = probePOA->activate_object(probe.get());
    CORBA::Object_var probeRef = probePOA->id_to_reference(probeID);

    CORBA::String_var frontIOR = orb->object_to_string(frontRef);
    CORBA::String_var probeIOR = orb->object_to_string(probeRef);
    std::cout << "LOOKUP " << frontIOR.in() << "\nPROBE " << probeIOR.in() << "\nREADY"
              << std::endl;

    int serial = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      std::string reply = "OK";
      if (command == "export") {
        const int index = typeIndex(in);
        int count = 0;
        std::string form;
        in >> count >> form;
        for (int i = 0; index >= 0 && i < count; ++i) {
          CosTrading::PropertySeq props = offerProperties(hostID, form != "host", ++serial);
          if (utils.CreateEntry(sServiceTypes[index], probeRef, props, false) != 0) reply = "FAIL";
        }
      } else if (command == "plant") {
        const int index = typeIndex(in);
        std::string id, form;
        in >> id >> form;
        CosTrading::PropertySeq props = offerProperties(id, form != "host", ++serial);
        if (index < 0 || utils.CreateEntry(sServiceTypes[index], probeRef, props, false) != 0)
          reply = "FAIL";
      } else if (command == "lie") {
        const int index = typeIndex(in);
        if (index >= 0) front->mTypes[index].ignoreConstraint = true;
      } else if (command == "withdraw") {
        const int index = typeIndex(in);
        if (index < 0 || utils.RemoveAllEntries(sServiceTypes[index], "TRUE", false) != 0)
          reply = "FAIL";
      } else if (command == "removetype") {
        const int index = typeIndex(in);
        try {
          if (index >= 0) repository->remove_type(sServiceTypes[index]);
        } catch (...) {
          reply = "FAIL";
        }
      } else if (command == "delay") {
        const int index = typeIndex(in);
        int ms = 0;
        in >> ms;
        if (index >= 0) front->mTypes[index].delayMs = ms;
      } else if (command == "hold" || command == "release") {
        const int index = typeIndex(in);
        if (index >= 0)
          front->Hold(&front->mTypes[index], command == "hold");
        else
          reply = "FAIL";
      } else if (command == "striphostid") {
        const int index = typeIndex(in);
        if (index >= 0) front->mTypes[index].stripHostID = true;
      } else if (command == "count") {
        const int index = typeIndex(in);
        reply = "COUNT " + std::to_string(index >= 0 ? front->mTypes[index].queries.load() : -1);
      } else if (command == "maxinflight") {
        reply = "MAX " + std::to_string(front->mMaxInflight.load());
      } else if (command == "inflight") {
        reply = "INFLIGHT " + std::to_string(front->mInflight.load());
      } else if (command == "deactivate") {
        probePOA->deactivate_object(probeID);
      } else if (command == "quit") {
        break;
      } else {
        reply = "UNKNOWN";
      }
      std::cout << reply << std::endl;
    }
    front->Hold(nullptr, false);
    orb->shutdown(true);
    trader.reset();
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::cerr << "engine_trader_host: CORBA exception " << e._name() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "engine_trader_host: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
