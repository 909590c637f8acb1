// talix_hosts_app: the small application process of the test network. It
// runs inside one test host (its preferences are the host's) and does one job:
//
//   export <type>...   exports one offer per type into the host's trader, with
//                      notify, serving the offered object; prints
//                      "exported <type> <offer id>" per offer, then runs until
//                      SIGTERM/SIGINT, on which it withdraws its offers (with
//                      notify) and exits 0
//   follow <type>      exports one offer of <type> (with notify) into the trader
//                      named by "TradingService/IOR" and again into each new
//                      trader that the preference names later (a restarted
//                      service; through the library's CTraderFollower); prints
//                      "exported <type> <offer id>" per export;
//                      on SIGTERM/SIGINT withdraws it and exits 0
//   raw-offer <type>   exports one offer of <type> straight through the
//                      trader's Register reference, as a client without the
//                      library does (no Offer_ID stamp, no preference
//                      written); prints "exported <type> <offer id>"; on
//                      SIGUSR1 renames it (User_Assigned_Name "renamed"),
//                      on SIGTERM/SIGINT withdraws it and exits 0
//   query [<constr>]   prints "offer <type> <Host_ID> <Offer_ID> <Host>" for
//                      every offer of every type in the host's trader (that
//                      matches the constraint, default TRUE); exit 1 when the
//                      trader cannot be reached
//   call <type> <hostid>  calls (_non_existent) the object of every offer of
//                      <type> with that Host_ID in the host's trader; prints
//                      "answered <IIOP host>" or "unreachable <IIOP host>" per
//                      offer; exit 1 when the trader cannot be reached
//   ior                prints "TradingService/IOR"
//   hostid             prints the host identifier
//   pref <key> <value> writes one preference of the host
//   ready <ms>         exits 0 once the discovery barrier is lowered, 1 when
//                      it was not within <ms>
//   launch <dir>       starts <dir>/TalixDiscovery the way client applications
//                      do and exits 0 once its barrier is lowered
//   unicast-ping <address> <port> <host id>
//                      sends one Ping of the discovery group, naming this
//                      host's trader, as MIOP datagrams to a unicast address
//                      (a relay's peer port): what a stranger could send
//   control <op> [local]  sends shutdown | rebuild | log-on | log-off to the
//                      discovery group; "local": with TTL 0, so that only
//                      this host's own service receives it
#include <arpa/inet.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <KoSync.hh>
#include <Talix.hh>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "platform/CBarrier.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/AppSupport.h"
#include "support/COrbThread.h"
#include "support/CProbe.h"
#include "support/IiopHost.h"
#include "trading/CTraderFollower.h"
#include "trading/KoCORBAUtils.h"
#include "trading/TradingServiceUtils.h"

namespace {

const int kCallTimeoutMs = 2500;
const int kBarrierPollMs = 100;

const char* const kAllTypes[] = {"Talix_Workstations",   "Talix_Varos",         "KoControl_Apps",
                                 "Talix_PX512_Surfaces", "Talix_Node_Browsers", "Firmware_Updates",
                                 "Node_Observers"};

CORBA::ORB_ptr startORB() {
  int argc = 1;
  char name[] = "talix_hosts_app";
  char* argv[] = {name, nullptr};
  CORBA::ORB_ptr orb = CORBA::ORB_init(argc, argv, "omniORB4");
  KoCORBAUtils::SetORBTimeout(orb, kCallTimeoutMs);
  return orb;
}

std::string stringProperty(const CosTrading::PropertySeq& props, const char* name) {
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    if (strcmp(props[i].name.in(), name) != 0) continue;
    const char* text = nullptr;
    if (props[i].value >>= text) return text ? text : "";
  }
  return "-";
}

// The application's ORB, serving one probe object, the target of its offers.
class CAppServer {
 public:
  CAppServer() : mORB(startORB()) {
    CORBA::Object_var rootObj = mORB->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj.in());
    root->the_POAManager()->activate();
    PortableServer::Servant_var<TalixTest::CProbe> probe = new TalixTest::CProbe();
    PortableServer::ObjectId_var id = root->activate_object(probe.in());
    mObject = root->id_to_reference(id.in());
    mRunner = std::make_unique<TalixTest::COrbThread>(mORB.in());
  }
  ~CAppServer() {
    mRunner.reset();
    mORB->destroy();
  }
  CAppServer(const CAppServer&) = delete;
  CAppServer& operator=(const CAppServer&) = delete;

  CORBA::ORB_ptr ORB() const { return mORB.in(); }
  CORBA::Object_ptr Object() const { return mObject.in(); }

  // Exports one offer of type with notify; prints it. Empty on failure.
  std::string Export(CTradingServiceUtils& utils, const std::string& type) {
    CosTrading::PropertySeq props = TalixTest::HostOfferProperties("test " + type);
    CORBA::String_var offerId;
    if (utils.CreateEntry(type.c_str(), mObject.in(), props, true, &offerId) !=
        CTradingServiceUtils::kSuccess) {
      fprintf(stderr, "export of %s failed\n", type.c_str());
      return "";
    }
    printf("exported %s %s\n", type.c_str(), offerId.in());
    fflush(stdout);
    return offerId.in();
  }

 private:
  CORBA::ORB_var mORB;
  CORBA::Object_var mObject;
  std::unique_ptr<TalixTest::COrbThread> mRunner;
};

void withdraw(CTradingServiceUtils& utils, const std::string& type, const std::string& offerId) {
  const std::string constraint = "Offer_ID == " + KoCORBAUtils::QuoteConstraintString(offerId);
  utils.RemoveAllEntries(type.c_str(), constraint.c_str(), true);
}

int doExport(const std::vector<std::string>& types) {
  CAppServer server;
  std::vector<std::pair<std::string, std::string>> offers;
  {
    CTradingServiceUtils utils(server.ORB());
    for (const auto& type : types) {
      const std::string offerId = server.Export(utils, type);
      if (offerId.empty()) return 1;
      offers.emplace_back(type, offerId);
    }
  }

  const sigset_t stop = TalixTest::StopSignals();
  int sig = 0;
  sigwait(&stop, &sig);

  CTradingServiceUtils utils(server.ORB());
  for (const auto& [type, offerId] : offers) withdraw(utils, type, offerId);
  return 0;
}

// A client of the trader that does not use the library: plain CosTrading
// calls on the Register interface of the trader the preferences name.
int doRawOffer(const std::string& type) {
  CAppServer server;
  const std::string ior = CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR);
  CORBA::Object_var object = server.ORB()->string_to_object(ior.c_str());
  CosTrading::Lookup_var lookup = CosTrading::Lookup::_narrow(object.in());
  CosTrading::Register_var reg = lookup->register_if();
  CORBA::String_var id = reg->_cxx_export(server.Object(), type.c_str(),
                                          TalixTest::HostOfferProperties("raw " + type));
  printf("exported %s %s\n", type.c_str(), id.in());
  fflush(stdout);

  sigset_t signals = TalixTest::StopSignals();
  sigaddset(&signals, SIGUSR1);
  for (int sig = 0; sigwait(&signals, &sig) == 0 && sig == SIGUSR1;) {
    CosTrading::PropertySeq renamed;
    renamed.length(1);
    renamed[0].name = CORBA::string_dup("User_Assigned_Name");
    renamed[0].value <<= "renamed";
    reg->modify(id.in(), CosTrading::PropertyNameSeq(), renamed);
    printf("renamed %s\n", id.in());
    fflush(stdout);
  }
  reg->withdraw(id.in());
  return 0;
}

// Follows the service's trader with the library's helper, as applications do.
int doFollow(const std::string& type) {
  CAppServer server;
  const sigset_t stop = TalixTest::StopSignals();
  const timespec pause{CTraderFollower::kPollPeriodMs / 1000,
                       (CTraderFollower::kPollPeriodMs % 1000) * 1000000L};
  CTraderFollower follower;
  std::unique_ptr<CTradingServiceUtils> trader;
  std::string offerId;
  do {
    if ((follower.Poll() & CTraderFollower::kTraderChanged) == 0) continue;
    // The export goes into exactly the trader that this poll read, so a
    // trader changing meanwhile is seen at the next poll.
    auto next = follower.OpenTrader(server.ORB(), kCallTimeoutMs);
    if (!next) continue;
    const std::string id = server.Export(*next, type);
    if (id.empty()) continue;
    trader = std::move(next);
    offerId = id;
    follower.Acknowledge(CTraderFollower::kTraderChanged);
  } while (sigtimedwait(&stop, nullptr, &pause) < 0);

  if (trader) withdraw(*trader, type, offerId);
  return 0;
}

int doQuery(const char* constraint) {
  CORBA::ORB_var orb = startORB();
  int rc = 0;
  {
    CTradingServiceUtils utils(orb.in());
    if (!utils.IsValid()) {
      rc = 1;
    } else {
      for (const char* type : kAllTypes) {
        CosTrading::OfferSeq_var offers;
        if (utils.FindEntries(type, offers.out(), constraint) != CTradingServiceUtils::kSuccess) {
          rc = 1;
          continue;
        }
        for (CORBA::ULong i = 0; i < offers->length(); ++i) {
          const auto& props = offers[i].properties;
          printf("offer %s %s %s %s\n", type, stringProperty(props, "Host_ID").c_str(),
                 stringProperty(props, "Offer_ID").c_str(), stringProperty(props, "Host").c_str());
        }
      }
    }
  }
  orb->destroy();
  return rc;
}

int doCall(const std::string& type, const std::string& hostId) {
  CORBA::ORB_var orb = startORB();
  int rc = 0;
  {
    CTradingServiceUtils utils(orb.in());
    CosTrading::OfferSeq_var offers;
    const std::string constraint = "Host_ID == " + KoCORBAUtils::QuoteConstraintString(hostId);
    if (!utils.IsValid() || utils.FindEntries(type.c_str(), offers.out(), constraint.c_str()) !=
                                CTradingServiceUtils::kSuccess) {
      rc = 1;
    } else {
      for (CORBA::ULong i = 0; i < offers->length(); ++i) {
        CORBA::Object_ptr object = offers[i].reference.in();
        bool answered = false;
        try {
          answered = !object->_non_existent();
        } catch (const CORBA::Exception&) {
        }
        printf("%s %s\n", answered ? "answered" : "unreachable",
               TalixTest::IiopHost(object).c_str());
      }
    }
  }
  orb->destroy();
  return rc;
}

int doReady(int timeoutMs) {
  const int attempts = timeoutMs / kBarrierPollMs + 1;
  KoPorting::CBarrierWaiter waiter(KoCORBAUtils::kDiscoveryBarrierName, kBarrierPollMs, attempts);
  if (waiter.Wait() < attempts) return 0;
  // Wait() does not tell whether its last attempt found the barrier: a
  // second waiter with two attempts answers 1 exactly when it is lowered now.
  KoPorting::CBarrierWaiter again(KoCORBAUtils::kDiscoveryBarrierName, 0, 2);
  return again.Wait() == 1 ? 0 : 1;
}

// op "leave" sends a leaving notice for the host identifier text (from this
// host, whoever it names).
int doControl(const std::string& op, bool local, const std::string& text) {
  CORBA::ORB_var orb = startORB();
  const std::string url = std::string("corbaloc:miop:1.0@1.0-TalixDiscovery-1/") +
                          KoNetUtils::GetMulticastAddrDiscovery() + ":" +
                          KoNetUtils::GetMulticastAddrDiscoveryPort();
  Miop::tSendOptions options;
  options.interfaceAddress = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();
  if (local) options.ttl = 0;
  int rc = 0;
  {
    Talix::Discovery_var group =
        Miop::ResolveGroup<Talix::Discovery>(orb.in(), url.c_str(), options);
    if (op == "shutdown")
      group->ForceShutdown();
    else if (op == "rebuild")
      group->RebuildDatabase();
    else if (op == "log-on")
      group->GenericSimpleMethod(1, 0, "");
    else if (op == "log-off")
      group->GenericSimpleMethod(2, 0, "");
    else if (op == "leave" && !text.empty())
      group->GenericSimpleMethod(16, 0, text.c_str());
    else
      rc = 2;
  }
  orb->destroy();
  return rc;
}

int doUnicastPing(const char* address, int port, const char* hostId) {
  CORBA::ORB_var orb = startORB();
  int rc = 1;
  {
    const std::string url = std::string(Miop::kDiscoveryGroupUrlPrefix) +
                            KoNetUtils::GetMulticastAddrDiscovery() + ":" +
                            KoNetUtils::GetMulticastAddrDiscoveryPort();
    Miop::CRequestWriter request(Miop::ParseGroupUrl(url.c_str()), "Ping", 1);
    request.body().marshalString(hostId);
    CORBA::Object_var trader = orb->string_to_object(
        CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR).c_str());
    CORBA::Object::_marshalObjRef(trader.in(), request.body());
    CORBA::LongLong(1) >>= request.body();
    const std::vector<std::uint8_t> message = request.Finish();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (fd >= 0) {
      rc = 0;
      for (const auto& d : Miop::FragmentMessage(
               message.data(), message.size(), Miop::NextUniqueId(), Miop::kDefaultMaxDatagramSize))
        if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
          rc = 1;
      close(fd);
    }
  }
  orb->destroy();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string job = argc > 1 ? argv[1] : "";
  // Signals for the export jobs are taken by sigwait only.
  sigset_t stop = TalixTest::StopSignals();
  if (job == "raw-offer") sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    if (job == "export" && argc > 2)
      return doExport(std::vector<std::string>(argv + 2, argv + argc));
    if (job == "raw-offer" && argc == 3) return doRawOffer(argv[2]);
    if (job == "query") return doQuery(argc > 2 ? argv[2] : "TRUE");
    if (job == "follow" && argc == 3) return doFollow(argv[2]);
    if (job == "call" && argc == 4) return doCall(argv[2], argv[3]);
    if (job == "ior") {
      printf("%s\n", CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR).c_str());
      return 0;
    }
    if (job == "pref" && argc > 3)
      return CKoRegistry().AddStringEntry(argv[2], argv[3]) == 0 ? 0 : 1;
    if (job == "pref" && argc == 3) {
      printf("%s\n", CKoRegistry().FindStringEntry(argv[2], "", 0).c_str());
      return 0;
    }
    if (job == "hostid") {
      printf("%s\n", KoPorting::GetLocalHostUniqueID().c_str());
      return 0;
    }
    if (job == "ready" && argc > 2) return doReady(atoi(argv[2]));
    if (job == "unicast-ping" && argc == 5) return doUnicastPing(argv[2], atoi(argv[3]), argv[4]);
    if (job == "control" && argc > 3 && std::strcmp(argv[2], "leave") == 0)
      return doControl(argv[2], false, argv[3]);
    if (job == "control" && argc > 2)
      return doControl(argv[2], argc > 3 && std::strcmp(argv[3], "local") == 0, "");
    if (job == "launch" && argc > 2) {
      KoCORBAUtils::StartCORBAWorld(argv[2]);
      const int rc = doReady(0);
      KoCORBAUtils::StopCORBAWorld();
      return rc;
    }
  } catch (const CORBA::Exception& e) {
    fprintf(stderr, "talix_hosts_app %s: %s\n", job.c_str(), e._name());
    return 1;
  }
  fprintf(stderr,
          "usage: talix_hosts_app export <type>... | raw-offer <type> | follow <type> | "
          "query [<constraint>] | "
          "call <type> <hostid> | "
          "ior | hostid | ready <ms> | pref <key> [<value>] | launch <dir> | "
          "control shutdown|rebuild|log-on|log-off [local] | control leave <host id> | "
          "unicast-ping <address> <port> <id>\n");
  return 2;
}
